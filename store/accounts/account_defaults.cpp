// account_defaults.cpp - "default.ini" applied to account and domain records.
#include "store/accounts/account_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <span>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "store/config/config.h"
#include "store/config/config_text.h"

namespace store {
namespace {

// What one key does to its field.
enum class Effect : uint8_t {
  kU8,             // := number (low 8 bits)
  kU16,            // := number (low 16 bits)
  kI32,            // := number
  kText,           // := value, cut to `size` bytes
  kFlag,           // := 1 when the number is 1, else 0
  kSpamFilter,     // 16-bit := 2 when the number is 1, else unchanged
  kMailboxType,    // 0 -> 0, 1 -> 2, 2 -> 1, other numbers unchanged
  kBitWhenOne,     // bit `bit` set when the number is 1, else unchanged
  kBitWhenNotOne,  // bit `bit` set (the service off) when the number is not 1, else unchanged
  kSendLimit,      // high and low 16-bit halves at 1018 and 1024
  kHighWord,       // 32-bit := number * 65536
  kExpiresInDays,  // date := today + number days; the Boolean at `flag` := 1
};

// One table row ties a key to its target field. ApplyLines upper-cases the key from the file and
// then tests for plain equality, so a row spelled with a lower-case letter could not match;
// KeysFit rejects such a row at compile time.
struct DefaultKey {
  std::string_view key;  // upper case, without the "="
  Effect effect;
  // Counted from the first byte of the record. For kSendLimit, ApplyKey passes no offset on, so
  // there it serves only the KeysFit check.
  uint32_t offset;
  // Excludes the length byte in front of the text: a size of 255 takes 256 bytes of the record.
  uint32_t size = 0;  // text capacity
  // A mask that ApplyKey ORs in as it stands, such as 0x04, not a bit number.
  uint8_t bit = 0;
  uint32_t flag = 0;  // kExpiresInDays: the Boolean that goes with the date
};

namespace uo = user_offset;

// The account keys, in the order the lookups test them.
constexpr DefaultKey kAccountKeys[] = {
    {"ANTISPAMINDEX", Effect::kU16, uo::kAntiSpamIndex},
    {"IMAP4", Effect::kU8, uo::kMailboxType},
    {"RESPONDWITH", Effect::kU8, uo::kRespondWith},
    {"VALIDITYWARNINGFILE", Effect::kText, uo::kValidityWarningFile, 255},
    {"SPAMFILTER", Effect::kSpamFilter, uo::kAntiSpamIndex},
    {"FORWARDTO", Effect::kText, uo::kForwardTo, 255},
    {"MAILBOXTYPE", Effect::kMailboxType, uo::kMailboxType},
    {"LIMITMAILBOXSIZE", Effect::kFlag, uo::kLimitMailboxSize},
    {"LIMITMAILBOXSIZEVALUE", Effect::kI32, uo::kLimitMailboxSizeValue},
    {"MEGABYTESENDLIMIT", Effect::kU16, uo::kMegabyteSendLimit},
    {"NUMBERSENDLIMIT", Effect::kSendLimit, uo::kNumberSendLimitHigh},
    {"MAXMESSAGESIZE", Effect::kI32, uo::kMaxMessageSize},
    {"LOCALMAILONLY", Effect::kBitWhenOne, uo::kServicesAccess, 0, 0x01},
    {"DELETEMAILOLDER", Effect::kFlag, uo::kDeleteMailOlder},
    {"DELETEMAILOLDERVALUE", Effect::kI32, uo::kDeleteMailOlderValue},
    {"INCOMINGCOPY", Effect::kText, uo::kIncomingCopy, 127},
    {"OUTGOINGCOPY", Effect::kText, uo::kOutgoingCopy, 127},
    {"RESPONDER", Effect::kU8, uo::kRespondWith},
    {"RESPONDWITHFILE", Effect::kText, uo::kRespondWithFile, 127},
    {"EXPIRESIFINACTIVE", Effect::kHighWord, uo::kExpiresIfInactive},
    {"DELETEACCOUNTWHENEXPIRED", Effect::kFlag, uo::kDeleteAccountWhenExpired},
    {"EXPIRESINDAYS", Effect::kExpiresInDays, uo::kExpirationDate, 0, 0, uo::kAccountExpires},
    {"XENVELOPETO", Effect::kFlag, uo::kXEnvelopeTo},
    {"NOMAILINGLIST", Effect::kFlag, uo::kNoMailingList},
    {"AUTHMODE", Effect::kU8, uo::kAuthMode},
    {"AUTHMODEVALUE", Effect::kText, uo::kAuthModeValue, 116},
    {"SERVICESACCESSSMTP", Effect::kBitWhenNotOne, uo::kServicesAccess, 0, 0x02},
    {"SERVICESACCESSPOP3IMAP", Effect::kBitWhenNotOne, uo::kServicesAccess, 0, 0x04},
    {"SERVICESACCESSIM", Effect::kBitWhenNotOne, uo::kServicesAccess, 0, 0x08},
    {"SERVICESACCESSAV", Effect::kFlag, uo::kServicesAccessAV},
    {"SERVICESACCESSINSTANTANTISPAM", Effect::kBitWhenNotOne, uo::kServicesAccess, 0, 0x20},
    {"SERVICESACCESSCALENDAR", Effect::kBitWhenNotOne, uo::kServicesAccess, 0, 0x40},
    {"SERVICESACCESSWEBMAIL", Effect::kBitWhenNotOne, uo::kServicesAccess, 0, 0x10},
    {"SERVICESACCESSCHALLENGERESPONSE", Effect::kBitWhenNotOne, uo::kServicesAccess, 0, 0x80},
    {"SPAMFOLDERMODE", Effect::kU8, uo::kSpamFolderMode},
};

// The domain keys; offsets are those of the 913-byte domain record.
constexpr DefaultKey kDomainKeys[] = {
    {"ADMINISTRATORALIAS", Effect::kText, 128, 255},
    {"ADMINISTRATOREMAIL", Effect::kText, 384, 255},
    {"INFOTOADMIN", Effect::kFlag, 897},
    {"FORWARDUNKNOWN", Effect::kU8, 640},
    {"FORWARDUNKNOWNTO", Effect::kText, 641, 234},
    {"DOMAINADMINLIMIT", Effect::kU16, 62},
    {"DOMAINDISKQUOTA", Effect::kI32, 57},
    {"DOMAINMAILBOXSIZE", Effect::kI32, 881},
    {"DOMAINMBLIMIT", Effect::kI32, 885},
    {"DOMAINNUMBERLIMIT", Effect::kI32, 889},
    {"DOMAINMAXMESSAGESIZE", Effect::kI32, 893},
    {"DOMAINMIAS", Effect::kFlag, 879},
    {"DOMAINAV", Effect::kFlag, 61},
    {"DOMAINGW", Effect::kFlag, 877},
    {"DOMAINIM", Effect::kFlag, 876},
    {"DOMAINCHALLENGERESPONSE", Effect::kFlag, 878},
    {"DOMAINEXPIRESINDAYS", Effect::kExpiresInDays, domain_offset::kExpirationDate, 0, 0, domain_offset::kExpires},
    {"DELETEDOMAINWHENEXPIRED", Effect::kFlag, 912},
    {"DOMAINNOTIFYBEFOREEXPIRATION", Effect::kFlag, 907},
    {"DOMAINNOTIFYBEFOREEXPIRATIONVALUE", Effect::kI32, 908},
};

// The bytes a key's effect writes, from its offset.
constexpr uint32_t WrittenBytes(const DefaultKey& k) {
  // The compile-time checks trust these widths, so they must stay in step with what ApplyKey
  // stores for the same effect.
  switch (k.effect) {
    case Effect::kU8:
    case Effect::kFlag:
    case Effect::kMailboxType:
    case Effect::kBitWhenOne:
    case Effect::kBitWhenNotOne: return 1;
    case Effect::kU16:
    case Effect::kSpamFilter: return 2;
    case Effect::kI32:
    case Effect::kHighWord: return 4;
    // The length byte plus the capacity. FORWARDUNKNOWNTO at 641 with 234 takes 235 bytes, 641 to
    // 875, and DOMAINIM follows at 876.
    case Effect::kText: return k.size + 1;
    case Effect::kSendLimit: return 8;  // 1018..1025
    // The date only; its Boolean lies elsewhere and KeysFit tests it through `flag`.
    case Effect::kExpiresInDays: return 8;
  }
  // Reached only by an effect without a case above. A width of 0 would let KeysFit pass a row on
  // its offset alone, so a new effect needs its own case.
  return 0;
}

// Every key writes inside its record and names its key in upper case.
template <size_t N>
constexpr bool KeysFit(const DefaultKey (&table)[N], size_t record_size) {
  for (const DefaultKey& k : table) {
    // The sum is the first byte behind the field, so equality is allowed: DELETEDOMAINWHENEXPIRED
    // gives 912 + 1 = 913 in the 913-byte domain record.
    if (k.offset + WrittenBytes(k) > record_size) return false;
    if (k.effect == Effect::kExpiresInDays && k.flag >= record_size) return false;
    // The length is held in one byte, which caps a text at 255; a size of 0 means that the row was
    // written without its capacity.
    if (k.effect == Effect::kText && (k.size == 0 || k.size > 255)) return false;
    for (char c : k.key) {
      if (c >= 'a' && c <= 'z') return false;
    }
  }
  return true;
}
// A wrong offset or width thus stops the build instead of overwriting memory behind a record at
// run time.
static_assert(KeysFit(kAccountKeys, kUserRecordSize));
static_assert(KeysFit(kDomainKeys, kDomainRecordSize));

// Each domain key writes exactly one field of the domain table (same offset,
// same width), apart from the date, whose Boolean is checked by its own row.
constexpr bool DomainKeysMatchFields() {
  for (const DefaultKey& k : kDomainKeys) {
    bool found = false;
    for (const base::FieldDef& f : kDomainFields) {
      // The width must agree as well as the offset: a 16-bit effect on a 32-bit field would leave
      // its upper half with old bytes. The inner loop runs on after a hit, so the last field at
      // that offset decides.
      if (f.offset == k.offset) found = base::FieldSize(f) == WrittenBytes(k);
    }
    if (!found) return false;
  }
  return true;
}
static_assert(DomainKeysMatchFields(), "a default.ini key does not match the domain record's field");

// Expects a trimmed, non-empty value, which ApplyLines ensures. Bounds rest on the table checks,
// since the row alone decides where the bytes go.
void ApplyKey(const DefaultKey& k, std::string_view value, std::span<std::byte> rec) {
  if (k.effect == Effect::kText) {
    base::StoreShortText(rec, k.offset, k.size, value);
    return;
  }
  const int32_t n = base::StrToNum(value);
  // The conversion wraps modulo 2^32, so -5 becomes 0xFFFFFFFB. The narrower stores then keep its
  // low bits: 70000 ends up as 4464 in 16 bits.
  const auto u = static_cast<uint32_t>(n);
  switch (k.effect) {
    case Effect::kU8: base::StoreLE<uint8_t>(rec, k.offset, static_cast<uint8_t>(u)); break;
    case Effect::kU16: base::StoreLE<uint16_t>(rec, k.offset, static_cast<uint16_t>(u)); break;
    case Effect::kI32: base::StoreLE<int32_t>(rec, k.offset, n); break;
    // Every other number writes 0, so this effect can also switch a field off, unlike the bit
    // effects below.
    case Effect::kFlag: base::StoreLE<uint8_t>(rec, k.offset, n == 1 ? 1 : 0); break;
    case Effect::kSpamFilter:
      if (n == 1) base::StoreLE<uint16_t>(rec, k.offset, 2);
      break;
    case Effect::kMailboxType:
      // The range test guards the array index as well as leaving the field alone for other
      // numbers.
      if (n >= 0 && n <= 2) {
        constexpr uint8_t kStored[] = {0, 2, 1};
        base::StoreLE<uint8_t>(rec, k.offset, kStored[n]);
      }
      break;
    case Effect::kBitWhenOne:
    case Effect::kBitWhenNotOne:
      // Both bit effects in one test: the bit is set when "the number is 1" agrees with what the
      // effect waits for. SERVICESACCESSSMTP=0 gives false == false and sets 0x02; with 1 nothing
      // is written, so a bit that was already set stays set.
      if ((n == 1) == (k.effect == Effect::kBitWhenOne)) {
        // Nine keys share this byte, so it is read and ORed; a plain store would drop the bits set
        // by earlier lines.
        base::StoreLE<uint8_t>(rec, k.offset, static_cast<uint8_t>(base::LoadLE<uint8_t>(rec, k.offset) | k.bit));
      }
      break;
    // 70000 is 1 * 65536 + 4464, so the high half gets 1 and the low half 4464.
    case Effect::kSendLimit: NumberSendLimitField(rec, u, true); break;
    // 30 becomes 0x001E0000. Bits above the low 16 of the number are shifted out.
    case Effect::kHighWord: base::StoreLE<uint32_t>(rec, k.offset, u << 16); break;
    case Effect::kExpiresInDays: {
      // Dates are day counts with the time of day as the fraction, so rounding down gives midnight
      // and whole days can be added.
      const double today = std::floor(base::LocalNow());
      base::StoreLE<double>(rec, k.offset, today + static_cast<double>(n));
      // Set for any number, also 0 or a negative one, which gives a date of today or earlier.
      base::StoreLE<uint8_t>(rec, k.flag, 1);
      break;
    }
    case Effect::kText: break;
  }
}

// Taking the table as an array reference carries its length along, so the same code serves both
// record kinds.
template <size_t N>
void ApplyLines(std::string_view text, const DefaultKey (&table)[N], std::span<std::byte> rec) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  for (const std::string& raw : base::SplitTextLines(text)) {
    // Comments go first, so an "=" inside a comment cannot make the line look like a setting.
    const std::string line = StripComment(raw);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string value = base::Trim(std::string_view(line).substr(eq + 1));
    // Without this, a bare "ForwardTo=" would be applied as an empty text instead of leaving the
    // field alone.
    if (value.empty()) continue;
    const std::string key = base::UpperAscii(base::Trim(std::string_view(line).substr(0, eq)));
    for (const DefaultKey& k : table) {
      // The whole key must be equal, so LIMITMAILBOXSIZEVALUE does not hit the row of
      // LIMITMAILBOXSIZE.
      if (k.key == key) {
        ApplyKey(k, value, rec);
        break;
      }
    }
  }
}

// The whole file, or nothing when it is missing, not a regular file, larger
// than the limit or unreadable.
std::optional<std::string> ReadDefaultsFile(const std::string& native) {
  if (native.empty()) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // turns such a file away.
  base::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Asked of the open descriptor, so the answer concerns the very file that is read, even if the
  // path is replaced meanwhile. A folder can be opened for reading and is refused here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kMaxDefaultsFileBytes) return std::nullopt;
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (text.size() > kMaxDefaultsFileBytes) return std::nullopt;  // grew while read
  }
  return text;
}

// The record type picks the ApplyDefaultsText overload, and with it the key table.
template <typename Record>
void ApplyFile(std::string_view domain, Record& record, std::string_view path, bool exact_path) {
  std::optional<std::string> text = ReadDefaultsFile(DefaultsFilePath(domain, path, exact_path));
  if (text) ApplyDefaultsText(*text, record);
}

}  // namespace

std::string DefaultsFilePath(std::string_view domain, std::string_view path, bool exact_path) {
  if (exact_path) return base::NativePath(path);
  // Three steps of rising priority: the global file, a given `path` in its place, then the
  // domain's own file over either of them.
  std::string file =
      path.empty() ? base::NativePath(TheConfig().GetFolders().config + "default.ini") : base::NativePath(path);
  if (!domain.empty()) {
    // Lower-cased because folder names may be case-sensitive. A refused name yields no folder, and
    // the file chosen above stays in force.
    base::Result<std::string> folder = DomainConfigFolder(base::LowerAscii(domain));
    if (folder && base::FileExists(*folder + "/default.ini")) file = *folder + "/default.ini";
  }
  return file;
}

void ApplyDefaultsText(std::string_view text, UserRecord& record) { ApplyLines(text, kAccountKeys, record.span()); }

void ApplyDefaultsText(std::string_view text, DomainRecord& record) { ApplyLines(text, kDomainKeys, record); }

void ApplyDefaultsFile(std::string_view domain, UserRecord& record, std::string_view path, bool exact_path) {
  ApplyFile(domain, record, path, exact_path);
}

void ApplyDefaultsFile(std::string_view domain, DomainRecord& record, std::string_view path, bool exact_path) {
  ApplyFile(domain, record, path, exact_path);
}

}  // namespace store
