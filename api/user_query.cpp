#include "api/user_query.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/account_exports.h"
#include "api/library.h"
#include "api/property_names.h"
#include "base/ascii.h"
#include "base/expressions/expression.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/accounts/account_file.h"

namespace api {

namespace {

namespace uo = store::user_offset;

constexpr size_t kQueryMax = 255;
constexpr size_t kDomainMax = 255;
constexpr int32_t kValueBuffer = 256;
// The name each "u_" token is replaced by in the compiled text. A user's
// own "u__N" is itself a token (and no property), so it never reaches the
// identifier function.
constexpr std::string_view kSlotPrefix = "U__";

bool IsNameChar(char c) { return base::IsAsciiLetter(c) || base::IsAsciiDigit(c) || c == '_'; }

// One "u_" token of the query: the property it names and, for LIKE, the
// pattern.
struct Slot {
  int32_t id = 0;
  PropertyType type = PropertyType::kString;
  bool like = false;
  std::string pattern;
};

// The position just past the quoted text that starts at `open` (quotes
// doubled inside); npos when it is not closed.
size_t PastQuoted(std::string_view q, size_t open) {
  for (size_t i = open + 1; i < q.size(); ++i) {
    if (q[i] != '\'') continue;
    if (i + 1 < q.size() && q[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

// The next token start at or after `from`: "u_" outside quoted texts and
// not inside a longer name. npos when there is none.
size_t NextToken(std::string_view q, size_t from) {
  size_t i = from;
  while (i + 1 < q.size()) {
    if (q[i] == '\'') {
      const size_t past = PastQuoted(q, i);
      if (past == std::string_view::npos) return std::string_view::npos;
      i = past;
      continue;
    }
    if (q[i] == 'u' && q[i + 1] == '_' && (i == 0 || !IsNameChar(q[i - 1]))) return i;
    ++i;
  }
  return std::string_view::npos;
}

std::string Unquote(std::string_view quoted_inner) {
  std::string out;
  for (size_t i = 0; i < quoted_inner.size(); ++i) {
    out += quoted_inner[i];
    if (quoted_inner[i] == '\'' && i + 1 < quoted_inner.size() && quoted_inner[i + 1] == '\'') ++i;
  }
  return out;
}

// The account's value of a slot's property, as the query compares it.
std::string SlotValue(const store::UserRecord& record, const Slot& slot) {
  std::array<uint8_t, kValueBuffer> buf{};
  const int32_t n = GetUserSettingImpl(record.data(), kAccountRecordLength, slot.id, buf.data(), kValueBuffer);
  const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  if (slot.type == PropertyType::kInteger) {
    uint32_t v = 0;
    for (size_t i = 0; i < got && i < 4; ++i) v |= static_cast<uint32_t>(buf[i]) << (8 * i);
    return std::to_string(static_cast<int32_t>(v));
  }
  return base::LowerAscii(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
}

// The value of a slot for the record being tested (a String).
class SlotText final : public base::IValue {
 public:
  SlotText(const std::vector<std::string>& values, size_t slot) : values_(values), slot_(slot) {}
  base::ValueKind Kind() const override { return base::ValueKind::kString; }
  std::string AsString() const override { return values_[slot_]; }
  std::string ClassName() const override { return "TStringLiteral"; }

 private:
  const std::vector<std::string>& values_;
  size_t slot_;
};

// A LIKE test of a slot's value (a Boolean).
class SlotLike final : public base::IValue {
 public:
  SlotLike(const std::vector<std::string>& values, size_t slot, std::string pattern)
      : values_(values), slot_(slot), pattern_(std::move(pattern)) {}
  base::ValueKind Kind() const override { return base::ValueKind::kBoolean; }
  bool AsBoolean() const override { return LikeMatch(values_[slot_], pattern_); }
  std::string ClassName() const override { return "TBooleanLiteral"; }

 private:
  const std::vector<std::string>& values_;
  size_t slot_;
  std::string pattern_;
};

// Length of the UTF-8 character at `s[i]` (1 for a byte that starts none).
size_t CharLength(std::string_view s, size_t i) {
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80 &&
         (static_cast<unsigned char>(s[i]) & 0xC0) == 0xC0 && n < 4) {
    ++n;
  }
  return n;
}

// True when the word `word` (lower case) stands alone in `q` at
// `at`: no name character on either side.
bool WordAt(std::string_view q, size_t at, std::string_view word) {
  if (q.compare(at, word.size(), word) != 0) return false;
  if (at > 0 && IsNameChar(q[at - 1])) return false;
  const size_t end = at + word.size();
  return end >= q.size() || !IsNameChar(q[end]);
}

// One nesting level of the compiled text while it is bracketed: what is
// done of it and the comparison (or other operand) being read.
struct Level {
  std::string done;
  std::string operand;
  bool comparison = false;  // the operand holds a relational operator
};

// Ends the operand of `level`: a comparison goes into brackets of its own,
// after any NOT in front of it ("not a = b" is "not (a = b)").
void EndOperand(Level& level) {
  std::string_view rest = level.operand;
  size_t keep = 0;
  if (level.comparison) {
    while (true) {
      size_t i = keep;
      while (i < rest.size() && static_cast<unsigned char>(rest[i]) <= ' ') ++i;
      if (!WordAt(rest, i, "not")) break;
      keep = i + 3;
    }
  }
  level.done.append(rest.substr(0, keep));
  if (level.comparison) {
    level.done += '(';
    level.done.append(rest.substr(keep));
    level.done += ')';
  } else {
    level.done.append(rest.substr(keep));
  }
  level.operand.clear();
  level.comparison = false;
}

// The query text with every comparison in brackets of its own, so that the
// connectives AND, OR and XOR join whole comparisons as in SQL: the
// evaluator's grammar (shared with the message and spam rules) binds them
// tighter than "=". Operands end at those words, at "," and at the brackets
// around them; quoted texts are copied whole. Text that is not a valid
// expression stays invalid.
std::string BracketComparisons(std::string_view q) {
  std::vector<Level> levels(1);
  size_t i = 0;
  while (i < q.size()) {
    Level& top = levels.back();
    const char c = q[i];
    if (c == '\'') {
      const size_t past = PastQuoted(q, i);
      const size_t end = past == std::string_view::npos ? q.size() : past;
      top.operand.append(q.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '(') {
      levels.emplace_back();
      ++i;
      continue;
    }
    if (c == ')' && levels.size() > 1) {
      EndOperand(top);
      const std::string inner = "(" + top.done + ")";
      levels.pop_back();
      levels.back().operand += inner;
      ++i;
      continue;
    }
    if (c == ',') {
      EndOperand(top);
      top.done += c;
      ++i;
      continue;
    }
    if (IsNameChar(c) && (i == 0 || !IsNameChar(q[i - 1]))) {
      size_t end = i;
      while (end < q.size() && IsNameChar(q[end])) ++end;
      const std::string_view word = q.substr(i, end - i);
      if (word == "and" || word == "or" || word == "xor") {
        EndOperand(top);
        top.done.append(word);
      } else {
        top.operand.append(word);
      }
      i = end;
      continue;
    }
    if (c == '=' || c == '<' || c == '>') top.comparison = true;
    top.operand += c;
    ++i;
  }
  // Brackets left open stay open: the parse fails on them as before.
  while (levels.size() > 1) {
    EndOperand(levels.back());
    const std::string inner = "(" + levels.back().done;
    levels.pop_back();
    levels.back().operand += inner;
  }
  EndOperand(levels.back());
  return levels.back().done;
}

// The open enumerations, by the pointer the host holds.
struct UserEnumeration {
  store::UserEnumHandle walk;
  std::unique_ptr<UserQuery> query;
  ~UserEnumeration() { store::EnumUsersEnd(walk); }
};

std::mutex g_open_mutex;
// Never destroyed while the process runs: a walk still open when the
// process exits is not ended by an exit handler that could run after the
// store's own state is gone (Done ends them all in order). When dlclose
// unloads the library, walks left open end with it.
std::unordered_map<void*, std::shared_ptr<UserEnumeration>>& OpenEnumerations() {
  static auto* open = base::FreedAtUnload(new std::unordered_map<void*, std::shared_ptr<UserEnumeration>>());
  return *open;
}

std::shared_ptr<UserEnumeration> FindOpen(void* handle) {
  const std::lock_guard<std::mutex> lock(g_open_mutex);
  auto& open = OpenEnumerations();
  const auto it = open.find(handle);
  return it == open.end() ? nullptr : it->second;
}

}  // namespace

struct UserQuery::Compiled {
  bool never = false;     // matches no record
  std::string problem;    // why it never matches
  bool always = false;    // the empty query
  std::vector<Slot> slots;
  std::vector<std::string> values;  // per record, one per slot
  base::ValuePtr root;
};

UserQuery::UserQuery(std::string_view query) : c_(std::make_unique<Compiled>()) {
  const std::string q = base::LowerAscii(base::Utf8Cut(query, kQueryMax));
  if (q.empty()) {
    c_->always = true;
    return;
  }
  std::string text;  // the query with every token replaced by its slot's name
  size_t pos = 0;
  while (true) {
    const size_t a = NextToken(q, pos);
    if (a == std::string::npos) break;
    size_t b = a;
    while (b < q.size() && IsNameChar(q[b])) ++b;
    if (b == q.size()) break;  // a name that runs to the end stays as it is (and fails to parse)
    const std::string name = q.substr(a, b - a);
    const size_t quote = q.find('\'', b);
    const std::string op =
        quote == std::string::npos ? std::string() : base::Trim(std::string_view(q).substr(b, quote - b));
    Slot slot;
    if (base::Status found = ResolveProperty(name, std::nullopt, PropertyValueKind::kNone, slot.id, slot.type);
        !found) {
      c_->never = true;
      c_->problem = found.error().message;
      return;
    }
    text.append(q, pos, a - pos);
    text += kSlotPrefix;
    text += std::to_string(c_->slots.size());
    if (op == "like") {
      const size_t past = PastQuoted(q, quote);
      if (past == std::string::npos) {
        c_->never = true;
        c_->problem = "the pattern after LIKE has no closing quote";
        return;
      }
      slot.like = true;
      slot.pattern = Unquote(std::string_view(q).substr(quote + 1, past - quote - 2));
      pos = past;
    } else {
      pos = b;
    }
    c_->slots.push_back(std::move(slot));
  }
  text.append(q, pos);
  c_->values.resize(c_->slots.size());
  Compiled& c = *c_;
  const base::IdentifierFunction slots = [&c](const std::string& id,
                                              std::optional<base::ParameterList>& params) -> base::ValuePtr {
    if (params || id.rfind(kSlotPrefix, 0) != 0) return nullptr;
    size_t k = 0;
    for (size_t i = kSlotPrefix.size(); i < id.size(); ++i) {
      if (!base::IsAsciiDigit(id[i]) || k > c.slots.size()) return nullptr;
      k = k * 10 + static_cast<size_t>(id[i] - '0');
    }
    if (id.size() == kSlotPrefix.size() || k >= c.slots.size()) return nullptr;
    if (c.slots[k].like) return std::make_shared<SlotLike>(c.values, k, c.slots[k].pattern);
    return std::make_shared<SlotText>(c.values, k);
  };
  base::ExpressionLimits limits;
  limits.text_ends_at_nul = false;  // a NUL in the query is a character like any other: the parse fails on it
  try {
    c_->root = base::CreateExpression(BracketComparisons(text), slots, limits);
  } catch (const base::EExpression& e) {
    c_->never = true;
    c_->problem = "the query cannot be read: " + e.message();
  }
}

UserQuery::~UserQuery() = default;

const std::string& UserQuery::Problem() const { return c_->problem; }

bool UserQuery::Matches(const store::UserRecord& record) {
  if (c_->always) return true;
  if (c_->never) return false;
  for (size_t i = 0; i < c_->slots.size(); ++i) c_->values[i] = SlotValue(record, c_->slots[i]);
  return base::ExpressionHolds(*c_->root);
}

bool LikeMatch(std::string_view value, std::string_view pattern) {
  size_t v = 0, p = 0;
  // The last '%' seen and the value position it was tried at, for
  // backtracking: the classic greedy matcher, linear without '%' runs.
  size_t star = std::string_view::npos, star_v = 0;
  while (v < value.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star = ++p;
      star_v = v;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '_') {
      v += CharLength(value, v);
      ++p;
      continue;
    }
    if (p < pattern.size() && pattern[p] == value[v]) {
      ++p;
      ++v;
      continue;
    }
    if (star == std::string_view::npos) return false;
    p = star;
    star_v += CharLength(value, star_v);
    v = star_v;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

bool InitUsersQueryImpl(void** handle, const char* domain, const char* query) {
  if (!IsInitialised() || handle == nullptr) return false;
  *handle = nullptr;
  if (domain == nullptr) return false;
  auto e = std::make_shared<UserEnumeration>();
  if (query != nullptr) e->query = std::make_unique<UserQuery>(query);
  // The store gets no query text: the filter runs here, in both stores.
  if (!store::EnumUsersBegin(base::Utf8Cut(domain, kDomainMax), e->walk, "", 0, 0)) return false;
  void* key = e.get();
  {
    const std::lock_guard<std::mutex> lock(g_open_mutex);
    OpenEnumerations().emplace(key, std::move(e));
  }
  *handle = key;
  return true;
}

bool NextUserImpl(void* handle, void* buffer, int32_t length) {
  if (!IsInitialised() || handle == nullptr) return false;
  const std::shared_ptr<UserEnumeration> e = FindOpen(handle);
  if (!e) return false;
  while (true) {
    if (store::EnumUsersNext(e->walk)) return false;
    if (!e->query || e->query->Matches(e->walk.record)) break;
  }
  if (buffer == nullptr || length < kAccountRecordLength) return false;
  store::UserRecord out = e->walk.record;
  if (out.Kind() == store::kMailingList && out.GetByte(uo::kListServer) != 0) {
    out.SetByte(uo::kAccountType, store::kListServer);
  }
  std::memcpy(buffer, out.data(), store::kUserRecordSize);
  return true;
}

bool InitUsersQueryExport(void** handle, const char* domain, const char* query) {
  if (!InitUsersQueryImpl(handle, domain, query)) return false;
  TellAccountPositions(base::Utf8Cut(domain, kDomainMax));
  return true;
}

bool NextUserExport(void* handle, void* buffer, int32_t length) {
  if (!NextUserImpl(handle, buffer, length)) return false;
  int32_t index = -1;
  std::string domain;
  if (EnumerationPosition(handle, index, domain)) MarkHandedOutAccount(domain, buffer);
  return true;
}

void DoneUsersImpl(void* handle) {
  if (!IsInitialised() || handle == nullptr) return;
  std::shared_ptr<UserEnumeration> gone;
  {
    const std::lock_guard<std::mutex> lock(g_open_mutex);
    auto& open = OpenEnumerations();
    const auto it = open.find(handle);
    if (it == open.end()) return;
    gone = std::move(it->second);
    open.erase(it);
  }
  // The walk ends here, outside the lock (or with a caller still inside
  // NextUserImpl on another thread, when that one lets go).
}

bool EnumerationPosition(void* handle, int32_t& index, std::string& domain) {
  const std::shared_ptr<UserEnumeration> e = FindOpen(handle);
  if (!e) return false;
  index = e->walk.index;
  domain = e->walk.domain;
  return true;
}

size_t FreeAllEnumerations() {
  std::unordered_map<void*, std::shared_ptr<UserEnumeration>> gone;
  {
    const std::lock_guard<std::mutex> lock(g_open_mutex);
    gone.swap(OpenEnumerations());
  }
  return gone.size();
}

size_t OpenEnumerationCount() {
  const std::lock_guard<std::mutex> lock(g_open_mutex);
  return OpenEnumerations().size();
}

}  // namespace api
