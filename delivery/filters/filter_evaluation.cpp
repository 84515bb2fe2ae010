// filter_evaluation.cpp - content-filter conditions and their combination.
#include "delivery/filters/filter_evaluation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/codecs/base64.h"
#include "base/date_time.h"
#include "base/expressions/regex.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"
#include "base/text/xml.h"
#include "delivery/content_checks.h"
#include "delivery/executables.h"
#include "delivery/filter_plugins.h"
#include "delivery/filters/block_lists.h"
#include "delivery/filters/list_file_conditions.h"
#include "delivery/filters/part_scan.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "store/accounts/account_file.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/quotas.h"
#include "store/config/config_text.h"
#include "store/config/locks.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace delivery {

namespace {

ProgramConditionCalls& DefaultCalls() {
  static ProgramConditionCalls calls;
  return calls;
}

std::atomic<ProgramConditionCalls*>& InstalledCalls() {
  static std::atomic<ProgramConditionCalls*> calls{nullptr};
  return calls;
}

// The virus status bits tested against a mask: false for a message that
// was not scanned; true for mask 0; else true when the mask and the status
// share one of the bits infected, password-protected, clean.
bool VirusStatusMatches(const Connection& conn, uint8_t mask) {
  if ((conn.virus.status & kVirusScanned) == 0) return false;
  if (mask == 0) return true;
  return (mask & conn.virus.status & (kVirusInfected | kVirusPasswordProtected | kVirusClean)) != 0;
}

std::string WithoutFinalSemicolon(std::string s) {
  if (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

bool StartsWith(std::string_view v, std::string_view p) { return !p.empty() && v.substr(0, p.size()) == p; }
bool EndsWith(std::string_view v, std::string_view p) {
  return !p.empty() && v.size() >= p.size() && v.substr(v.size() - p.size()) == p;
}
bool Contains(std::string_view v, std::string_view p) { return !p.empty() && v.find(p) != std::string_view::npos; }

// The list file of operators 12 and 13: a name without a folder lies in
// the configuration folder. `expanded`: the name came out of the template
// expander, so a message value may have shaped it; then it must stay
// inside the configuration folder unless the administrator wrote an
// absolute name, and never holds "..".
std::string ListFilePath(std::string_view name, bool expanded, bool written_absolute) {
  if (name.empty()) return {};
  const bool absolute = name.front() == '/' || name.find(':') != std::string_view::npos;
  if (expanded) {
    if (name.find("..") != std::string_view::npos) return {};
    if (absolute && !written_absolute) return {};
  }
  if (absolute) return base::NativePath(name);
  base::Result<std::string> path = store::ConfigFilePath(name);
  if (!path) return {};
  return base::NativePath(*path);
}

// The test of operator `op` on value `v` with pattern `p`.
bool ApplyOperator(uint8_t op, std::string_view v, std::string_view p, uint8_t flags, bool expanded,
                   bool written_absolute) {
  switch (op) {
    case kListFileLine:
    case kNoListFileLine: {
      const std::string path = ListFilePath(p, expanded, written_absolute);
      const int found = path.empty() ? 0 : ListFileOccurs(path, v, (flags & 1) != 0);
      if (found < 0) return false;  // an unusable list: neither operator holds
      return op == kListFileLine ? found == 1 : found == 0;
    }
    default: return TestContainType(op, v, p, flags);
  }
}

// The open regex budget of this thread.
struct RegexBudgetState {
  std::string label;
  std::chrono::steady_clock::duration spent{};
  bool logged = false;
};
thread_local RegexBudgetState* open_budget = nullptr;

}  // namespace

MessageRegexBudget::MessageRegexBudget(std::string_view label) : list_files_(label) {
  if (open_budget != nullptr) return;
  open_budget = new RegexBudgetState{std::string(label), {}, false};
  outer_ = true;
}

MessageRegexBudget::~MessageRegexBudget() {
  if (!outer_) return;
  delete open_budget;
  open_budget = nullptr;
}

int ContentRegexSearch(const base::RegexPattern* pattern, std::string_view text) {
  RegexBudgetState* budget = open_budget;
  if (budget == nullptr) return base::RegExecute(pattern, text);
  if (budget->spent >= kRegexTimePerMessage) {
    if (!budget->logged) {
      budget->logged = true;
      store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
                      "Expression conditions of message " + HeaderSafe(budget->label) +
                          " took their whole time; the remaining ones do not hold",
                      1);
    }
    return base::kRegexErrorMatchLimit;
  }
  const auto started = std::chrono::steady_clock::now();
  const int rc = base::RegExecute(pattern, text);
  budget->spent += std::chrono::steady_clock::now() - started;
  return rc;
}

bool TestContainType(uint8_t op, std::string_view v, std::string_view p, uint8_t flags) {
  switch (op) {
    case kEquals: return v == p;
    case kDiffers: return v != p;
    case kBeginsWith: return StartsWith(v, p);
    case kEndsWith: return EndsWith(v, p);
    case kContains: return Contains(v, p);
    case kNotContains: return !Contains(v, p);
    case kNotBeginsWith: return !StartsWith(v, p);
    case kNotEndsWith: return !EndsWith(v, p);
    case kContainsListItem: return store::MatchesList(p, v, true);
    case kContainsNoListItem: return !store::MatchesList(p, v, true);
    case kRegexMatches:
    case kRegexNotMatches: {
      const int rflags = base::kRegexBase | ((flags & 1) != 0 ? 0 : base::kRegexCaseless);
      base::RegexPattern* compiled = base::RegComp(p, rflags);
      // A pattern that does not compile matches nothing; a search that
      // fails on its limit or the message's budget makes neither operator
      // hold.
      const int rc = compiled != nullptr ? ContentRegexSearch(compiled, v) : 0;
      base::RegFreePattern(compiled);
      if (rc < 0) return false;
      return (rc == 1) == (op == kRegexMatches);
    }
    default: return false;  // list files (12, 13) need their name's origin: ApplyOperator
  }
}

namespace {

// The command line of a program condition; nullopt when nothing may run
// (a message value would name the program or brings a logon part).
std::optional<std::string> ProgramCommandLine(Connection& conn, std::string_view command) {
  if (command.find('%') != std::string_view::npos) return ExpandCommandLine(conn, "", command, false);
  const size_t bar = command.find('|');
  if (bar != std::string_view::npos) return base::Trim(command.substr(0, bar));
  return std::string(command) + " \"" + base::NativePath(conn.message_file) + "\"";
}

bool CompareThreshold(int64_t value, const ContentFilterCondition& c) {
  return c.MessageSizeSmaller != 0 ? value < c.Threshold : value > c.Threshold;
}

bool AddressCondition(Connection& conn, int32_t f) {
  if ((f & 1) == 0) {
    const bool local = store::IsLocalDomain(store::AddressDomainPart(conn.sender));
    if ((f & 2) != 0) return !local;
    if (local && (f & 4) != 0) return LocalUserCondition(conn.sender, f);
    return local;
  }
  if ((f & 2) != 0) return !store::IsLocalAddressList(conn.recipients, conn.recipient_count, true);
  const bool all = store::IsLocalAddressList(conn.recipients, conn.recipient_count, false);
  if (all && (f & 4) != 0) return LocalUserCondition(store::FirstItem(conn.recipients), f);
  return all;
}

}  // namespace

bool IsNegativeOperator(uint8_t c) {
  return c == kDiffers || c == kNotContains || c == kNotBeginsWith || c == kNotEndsWith || c == kContainsNoListItem ||
         c == kRegexNotMatches || c == kNoListFileLine;
}

bool ProgramConditionCalls::CallFilterDll(Connection& conn, std::string_view library, bool c_convention) {
  bool accepted = false;
  (void)delivery::CallFilterDll(conn, library, c_convention, accepted);
  return accepted;
}

bool ProgramConditionCalls::CallAccountURL(Connection& conn, std::string_view url) {
  return delivery::CallAccountURL(conn, url);
}

bool ProgramConditionCalls::RunProgram(std::string_view command_line, int32_t& exit_code) {
  return RunLoggedProgram(command_line, exit_code);
}

ProgramConditionCalls& TheProgramConditionCalls() {
  ProgramConditionCalls* c = InstalledCalls().load(std::memory_order_acquire);
  return c != nullptr ? *c : DefaultCalls();
}

ProgramConditionCalls* SetProgramConditionCalls(ProgramConditionCalls* calls) {
  return InstalledCalls().exchange(calls, std::memory_order_acq_rel);
}

bool EvaluateFilter(Connection& conn, const ContentFilterConditions& conditions, ContentFilterRecord& rec) {
  MessageRegexBudget budget(conn.message_id.empty() ? conn.message_file : conn.message_id);
  rec.ConditionList = &conditions;
  bool result = false;
  bool not_first = false;
  bool brackets = false;
  std::string terms;
  for (const ContentFilterCondition& c : conditions) {
    bool v;
    // Strictly left to right: a condition that cannot change the running
    // value is not evaluated; its stand-in value leaves the value (and the
    // flag terms) as an evaluation would.
    if (not_first && !brackets && c.JoinAnd != 0 && !result) {
      v = false;
    } else if (not_first && !brackets && c.JoinAnd == 0 && result) {
      v = true;
    } else {
      v = EvaluateCondition(conn, c, rec);
      if (c.LogicalNot != 0) v = !v;
    }
    if (c.BracketsLeft > 0) brackets = true;
    if (!not_first) {
      result = v;
    } else {
      result = c.JoinAnd != 0 ? (result && v) : (result || v);
    }
    terms += store::BuildFlagTerm(v ? '\1' : '\0', c.JoinAnd != 0, c.BracketsLeft, not_first, c.BracketsRight);
    not_first = true;
  }
  if (brackets) result = store::EvaluateFlagExpression(terms) == '\1';
  return result;
}

bool EvaluateCondition(Connection& conn, const ContentFilterCondition& c, ContentFilterRecord& rec) {
  store::GateGuard gate(store::kGateContentFilter);
  MessageRegexBudget budget(conn.message_id.empty() ? conn.message_file : conn.message_id);
  switch (c.Expression) {
    case kConditionText:
      switch (c.HeaderType) {
        case kHeaderBody:
        case kHeaderAttachmentName:
        case kHeaderAnyLine:
        case kHeaderHasAttachment:
        case kHeaderRemoveAttachment:
        case kHeaderReplaceAttachment:
        case kHeaderWords:
          return MatchPartCondition(conn, c.HeaderType, c.ContainType, rec, c.Contain, c.CaseFlags);
        case kHeaderVirusStatus:
          return VirusStatusMatches(conn, c.CaseFlags);
        default:
          return MatchHeaderCondition(conn, c.HeaderType, c.ContainType, c.Contain, {}, c.CaseFlags);
      }
    case kConditionNever: return false;
    case kConditionSize: return CompareThreshold(conn.message_size, c);
    case kConditionAlways: return true;
    case kConditionProgram:
      return RunProgramCondition(conn, static_cast<uint8_t>(c.Threshold & 0xFF), c.Contain);
    case kConditionBlockList: {
      const std::string peer = GetPeerAddress(conn);
      if (peer.empty()) return false;
      std::string response;
      return !CheckBlockLists(peer, response, c.DummyString);
    }
    case kConditionLocalAddress: return AddressCondition(conn, c.Threshold);
    case kConditionFileDefects: return CheckMessageFile(conn.message_file, c.CaseFlags);
    case kConditionBayes: return CompareThreshold(conn.spam.bayes_value / 100, c);
    case kConditionSpamScore: return CompareThreshold(conn.spam.score, c);
    case kConditionTimeWindow: return TimeWindowCondition(c.Contain);
    default: return false;
  }
}

bool MatchHeaderCondition(Connection& conn, uint8_t header_type, uint8_t contain_type, std::string_view pattern,
                          std::string_view line, uint8_t flags) {
  std::string p(base::Utf8Cut(pattern, kConditionTextCapacity));
  const bool negative = IsNegativeOperator(contain_type);
  std::string field;
  std::string v;
  switch (header_type) {
    case kHeaderFrom: field = "From: "; break;
    case kHeaderTo: field = "To: "; break;
    case kHeaderSubject: field = "Subject: "; break;
    case kHeaderCc: field = "Cc: "; break;
    case kHeaderDate: field = "Date: "; break;
    case kHeaderReplyTo: field = "Reply-To: "; break;
    case kHeaderRecipientsField: field = std::string(base::Utf8Cut(conn.recipients, 255)); break;
    case kHeaderNamedField: {
      const size_t colon = p.find(':');
      if (colon == std::string::npos) {
        p = p.size() > 1 ? base::Trim(std::string_view(p).substr(1)) : std::string();
      } else {
        field = p.substr(0, colon + 1) + " ";
        p = colon + 2 < p.size() ? base::Trim(std::string_view(p).substr(colon + 2)) : std::string();
      }
      break;
    }
    case kHeaderHasAttachment:
    case kHeaderAlways: return true;
    case kHeaderIsSpam: return conn.spam.is_spam != negative;
    case kHeaderAuthenticated: return conn.authenticated != negative;
    case kHeaderTrustedIP: return conn.trusted_ip != negative;
    case kHeaderAtMostBytes:
      return (static_cast<uint32_t>(base::StrToNum(p)) >= static_cast<uint32_t>(conn.message_size)) != negative;
    case kHeaderAtLeastBytes:
      return (static_cast<uint32_t>(conn.message_size) >= static_cast<uint32_t>(base::StrToNum(p))) != negative;
    case kHeaderCharset: v = base::GetMessageCharset(conn.message_file); break;
    default: break;
  }
  switch (header_type) {
    case kHeaderFrom:
    case kHeaderTo:
    case kHeaderSubject:
    case kHeaderCc:
    case kHeaderRecipientsField:
    case kHeaderDate:
    case kHeaderReplyTo:
    case kHeaderNamedField:
      if (!base::Trim(field).empty()) v = base::DecodeHeader(base::GetFileHeader(conn.message_file, field));
      break;
    case kHeaderBody:
    case kHeaderAttachmentName:
    case kHeaderAnyLine:
    case kHeaderRemoveAttachment:
    case kHeaderReplaceAttachment: v = std::string(line); break;
    case kHeaderEnvelopeRecipients: v = WithoutFinalSemicolon(conn.recipients + conn.list_check_address); break;
    case kHeaderEnvelopeSender: v = WithoutFinalSemicolon(conn.sender); break;
    case kHeaderWholeHeader: {
      base::Result<base::LineReader> in = base::LineReader::Open(conn.message_file);
      if (in) v = base::ParseMimePartHeaders(*in).header;
      break;
    }
    case kHeaderPeerAddress: v = GetPeerAddress(conn); break;
    case kHeaderHeloName: v = conn.helo_name; break;
    case kHeaderPeerName: {
      const std::string a = GetPeerAddress(conn);
      if (!a.empty()) (void)ReverseLookupName(a, v);
      break;
    }
    default: break;
  }
  const bool written_absolute = !p.empty() && (p.front() == '/' || p.find(':') != std::string::npos);
  bool expanded = false;
  if (p.find("%%") != std::string::npos) {
    // A condition only reads the message: its pattern never runs or reads
    // anything (no "%%Exec", no includes), whoever wrote the rule.
    p = ExpandVariables(conn, p, /*no_includes=*/true, false);
    expanded = true;
  }
  if ((flags & 2) != 0 && v.find('<') != std::string::npos) v = base::StripHTMLTags(v);
  // The notice of type 18 is a text for people: it is split off before
  // the pattern is lower-cased, so it keeps its letter case.
  std::string notice;
  if (header_type == kHeaderReplaceAttachment) {
    const size_t semi = p.find(';');
    notice = base::Trim(std::string_view(p).substr(0, semi));
    p = semi == std::string::npos ? std::string() : base::Trim(std::string_view(p).substr(semi + 1));
  }
  if ((flags & 1) == 0 && contain_type != kRegexMatches && contain_type != kRegexNotMatches) {
    // The pattern of a list-file test is a file name, opened as written
    // (file names hold capitals); the list's lines are lower-cased as they
    // are read.
    if (contain_type != kListFileLine && contain_type != kNoListFileLine) p = base::LowerAscii(p);
    v = base::LowerAscii(v);
  }
  const bool result = ApplyOperator(contain_type, v, p, flags, expanded, written_absolute);
  if (result && (header_type == kHeaderRemoveAttachment || header_type == kHeaderReplaceAttachment)) {
    (void)StripMessageParts(conn, base::Utf8Cut(line, 255), notice);
  }
  return result;
}

bool RunProgramCondition(Connection& conn, uint8_t kind, std::string_view command) {
  ProgramConditionCalls& calls = TheProgramConditionCalls();
  switch (kind) {
    case 0:
    case 1: return calls.CallFilterDll(conn, command, kind == 1);
    case 2: {
      const std::optional<std::string> line = ProgramCommandLine(conn, command);
      if (!line) {
        LogExecutableOutcome(command, false, 0);
        return false;
      }
      int32_t exit_code = -1;
      return calls.RunProgram(*line, exit_code) && exit_code != 0;
    }
    case 3: return calls.CallAccountURL(conn, command);
    default: return false;
  }
}

bool LocalUserCondition(std::string_view address, int32_t flags) {
  const bool user = store::IsLocalUser(address);
  return (flags & 8) != 0 ? user : !user;
}

void CodeTimeWindow(std::string& coded, TimeWindow& w, bool decode) {
  unsigned char r[kTimeWindowBytes] = {};
  if (decode) {
    const std::string bytes = base::DecodeBase64(coded);
    std::memcpy(r, bytes.data(), std::min(bytes.size(), sizeof r));
    w.weekdays_on = r[0] != 0;
    std::memcpy(w.weekdays, r + 1, 7);
    w.time_on = r[8] != 0;
    std::memcpy(&w.start, r + 9, 8);
    std::memcpy(&w.end, r + 17, 8);
    w.dates_on = r[25] != 0;
    std::memcpy(&w.first_day, r + 26, 8);
    std::memcpy(&w.last_day, r + 34, 8);
    return;
  }
  r[0] = w.weekdays_on ? 1 : 0;
  std::memcpy(r + 1, w.weekdays, 7);
  r[8] = w.time_on ? 1 : 0;
  std::memcpy(r + 9, &w.start, 8);
  std::memcpy(r + 17, &w.end, 8);
  r[25] = w.dates_on ? 1 : 0;
  std::memcpy(r + 26, &w.first_day, 8);
  std::memcpy(r + 34, &w.last_day, 8);
  coded = base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(r), sizeof r));
}

bool TimeWindowCondition(std::string_view coded) {
  std::string text(coded);
  TimeWindow w;
  CodeTimeWindow(text, w, true);
  const base::DateTime now = base::LocalNow();
  const double today = static_cast<double>(static_cast<int64_t>(now >= 0 ? now : now - 1));
  bool result = true;
  if (w.weekdays_on) {
    const base::DateParts parts = base::DecodeDateTime(now);
    result = w.weekdays[(parts.day_of_week + 6) % 7] != 0;
  }
  if (result && w.time_on) {
    // Compared in whole milliseconds of the day: a window that starts at
    // 22:00 holds at 22:00, whatever the rounding of the day fractions.
    auto ms = [](double fraction) {
      return std::isfinite(fraction) ? std::llround(fraction * base::kMsPerDay) : int64_t{-1};
    };
    const int64_t t = ms(now - today), start = ms(w.start), end = ms(w.end);
    result = start < end ? (start <= t && t <= end) : (t >= start || t <= end);
  }
  if (result && w.dates_on) result = w.first_day <= today && today <= w.last_day;
  return result;
}

bool CheckMessageFile(std::string_view file_name, uint8_t flags) {
  if (flags == 0) return false;
  const base::UniqueFd fd(open(base::NativePath(file_name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  static constexpr char kInnerDot[] = "\r\n.\r\n";
  uint64_t cr = 0;
  uint64_t lf = 0;
  bool nul = false;
  bool ctrl_z = false;
  bool inner_dot = false;
  // `window` holds the last four bytes of earlier blocks and the current
  // block; a sequence counts only when a byte of the file follows it.
  std::string window;
  char block[2048];
  bool pending_end = false;  // an inner dot sequence ends the data read so far
  for (;;) {
    const ssize_t got = read(fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (pending_end) inner_dot = true;
    const std::string_view b(block, static_cast<size_t>(got));
    for (char ch : b) {
      if (ch == '\r') ++cr;
      else if (ch == '\n') ++lf;
      else if (ch == '\0') nul = true;
      else if (ch == 26) ctrl_z = true;
    }
    window += b;
    // Every complete sequence followed by at least one more byte counts.
    size_t at = window.find(kInnerDot);
    while (!inner_dot && at != std::string::npos) {
      if (at + 5 < window.size()) inner_dot = true;
      else pending_end = true;  // decided by whether more data follows
      at = window.find(kInnerDot, at + 1);
    }
    if (window.size() > 4) window.erase(0, window.size() - 4);
    // A block ending in CR may have its LF in the next block.
    const bool split_pair = b.back() == '\r';
    bool result = false;
    if ((flags & 1) != 0 && cr != lf && !split_pair) result = true;
    if ((flags & 2) != 0 && inner_dot) result = true;
    if ((flags & 4) != 0 && ctrl_z) result = true;
    if ((flags & 8) != 0 && nul) result = true;
    if (result) return true;
  }
  // The end of the file: a CR left at the very end counts as it stands.
  return (flags & 1) != 0 && cr != lf;
}

bool RouteConditionHolds(Connection& conn, const store::UserRecord& account) {
  // Route fields of the account record.
  constexpr uint32_t kFilterFile = store::user_offset::kRouteFilterFile;  // text 255
  constexpr uint32_t kConditionKind = 1029;
  constexpr uint32_t kProgram = 1030;  // text 255
  constexpr uint32_t kProgramKind = 1543;
  switch (account.GetByte(kConditionKind)) {
    case 0: {
      const std::string name = account.GetText(kFilterFile, 255);
      base::Result<std::string> path = store::ResolveRelativePath(ConfigFolder(), name);
      // A name that leaves the configuration folder names no file we read;
      // like a missing file it does not stop the route.
      if (name.empty() || !path) return true;
      const std::string native = base::NativePath(*path);
      ContentFilters filters;
      if (LoadContentFilters(native, filters)) {
        ContentFilterRecord rec;
        if (EvaluateFilter(conn, filters[0].Conditions, rec)) return true;
      }
      struct stat st;
      return stat(native.c_str(), &st) != 0 || st.st_size == 0;
    }
    case 1:
      return RunProgramCondition(conn, account.GetByte(kProgramKind), account.GetText(kProgram, 255));
    default: return true;
  }
}

}  // namespace delivery
