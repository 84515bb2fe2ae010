#include "store/config/settings_record.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "store/config/scramble.h"

namespace store {

namespace {

// The named offsets must start the row of that name: a slip in either the
// table or the constants fails the build here.
struct NamedOffset {
  uint32_t offset;
  std::string_view name;
};

namespace so = settings_offset;

constexpr NamedOffset kNamedOffsets[] = {
    {so::kServerName, "ServerName"},
    {so::kNoDatabaseLock, "NoDatabaseLock"},
    {so::kPreferIPv6, "PreferIPv6"},
    {so::kSetting184, "Setting184"},
    {so::kSetting189, "Setting189"},
    {so::kSetting222, "Setting222"},
    {so::kPort225, "Port225"},
    {so::kPort226, "Port226"},
    {so::kAccountCacheSize, "AccountCacheSize"},
    {so::kUseDNSCache, "UseDNSCache"},
    {so::kNetworkTimeout, "NetworkTimeout"},
    {so::kLDAPSPort, "LDAPSPort"},
    {so::kLDAPPort, "LDAPPort"},
    {so::kPort19, "Port19"},
    {so::kDatabaseAllowed, "DatabaseAllowed"},
    {so::kTempFolder, "TempFolder"},
    {so::kMailFolder, "MailFolder"},
    {so::kLogFolder, "LogFolder"},
    {so::kPOP3Port, "POP3Port"},
    {so::kPOP3SPort, "POP3SPort"},
    {so::kSMTPPort, "SMTPPort"},
    {so::kIMAPSPort, "IMAPSPort"},
    {so::kControlHTTPPort, "ControlHTTPPort"},
    {so::kIMAPPort, "IMAPPort"},
    {so::kHTTPSPort, "HTTPSPort"},
    {so::kSetting38, "Setting38"},
    {so::kHostNames, "HostNames"},
    {so::kDNSServers, "DNSServers"},
    {so::kByte1444, "Byte1444"},
    {so::kSetting57, "Setting57"},
    {so::kSetting59, "Setting59"},
    {so::kSetting61, "Setting61"},
    {so::kDNSTimeout, "DNSTimeout"},
    {so::kNoticeSenderAlias, "NoticeSenderAlias"},
    {so::kNoticeSenderName, "NoticeSenderName"},
    {so::kSingleProcessor, "SingleProcessor"},
    {so::kSetting78, "Setting78"},
    {so::kSetting79, "Setting79"},
    {so::kSetting80, "Setting80"},
    {so::kSetting81, "Setting81"},
    {so::kSetting82, "Setting82"},
    {so::kSetting83, "Setting83"},
    {so::kSetting84, "Setting84"},
    {so::kDatabaseConnection, "DatabaseConnection"},
    {so::kLogBufferSize, "LogBufferSize"},
    {so::kDatabaseLogging, "DatabaseLogging"},
    {so::kSetting154, "Setting154"},
    {so::kChoice126B, "Choice126B"},
    {so::kAccountStorage, "AccountStorage"},
    {so::kSetting124, "Setting124"},
    {so::kChoice126A, "Choice126A"},
    {so::kLocalNetworks, "LocalNetworks"},
    {so::kBlock148, "Block148"},
    {so::kDomainTableLayout, "DomainTableLayout"},
    {so::kSetting144, "Setting144"},
    {so::kSetting146, "Setting146"},
    {so::kSetting147, "Setting147"},
    {so::kDomainEntryCount, "DomainEntryCount"},
    {so::kLegacyDomainList, "LegacyDomainList"},
    {so::kSetting298, "Setting298"},
    {so::kFTPPort, "FTPPort"},
    {so::kFTPSPort, "FTPSPort"},
    {so::kAVGateLimit, "AVGateLimit"},
    {so::kSetting274, "Setting274"},
    {so::kSetting281, "Setting281"},
    {so::kSetting285, "Setting285"},
    {so::kPathDelimiter, "PathDelimiter"},
    {so::kPlatform, "Platform"},
    {so::kSetting299, "Setting299"},
    {so::kSetting300, "Setting300"},
    {so::kDNSAttempts, "DNSAttempts"},
    {so::kDNSCacheSize, "DNSCacheSize"},
    {so::kSetting312, "Setting312"},
    {so::kFilterGateLimit, "FilterGateLimit"},
    {so::kPort316, "Port316"},
    {so::kSetting315, "Setting315"},
    {so::kSetting325, "Setting325"},
    {so::kFourthGateLimit, "FourthGateLimit"},
    {so::kSetting365, "Setting365"},
    {so::kLookupSeparator, "LookupSeparator"},
    {so::kWord24755, "Word24755"},
};

// The index of the row that starts at `offset`, or -1. Indexes rather than
// pointers: GCC's UndefinedBehaviorSanitizer makes pointer tests
// non-constant, and these checks must hold in every build.
constexpr int RowAtOffset(uint32_t offset) {
  for (size_t i = 0; i < std::size(kSettingsFields); ++i) {
    if (kSettingsFields[i].offset == offset) return static_cast<int>(i);
  }
  return -1;
}

constexpr bool NamedOffsetsMatchTable() {
  for (const NamedOffset& n : kNamedOffsets) {
    int row = RowAtOffset(n.offset);
    if (row < 0 || kSettingsFields[row].name != n.name) return false;
  }
  return true;
}
static_assert(NamedOffsetsMatchTable(), "a settings_offset constant does not start its row");
static_assert(kLegacyDomainEntrySize * kLegacyDomainEntries ==
              base::FieldSize(kSettingsFields[RowAtOffset(so::kLegacyDomainList)]));

// The built-in content: a number for number fields, a text for text fields.
struct InitialValue {
  uint32_t offset;
  int64_t number;
  std::string_view text;
};

constexpr InitialValue kInitialValues[] = {
    {so::kServerName, 0, kPlaceholderServerName},
    {196, 1, {}},  // id 253
    {237, 1, {}},  // id 159
    {so::kUseDNSCache, 1, {}},
    {246, 1, {}},  // id 15
    {247, 1, {}},  // no id
    {254, 1, {}},  // no id
    {so::kDatabaseAllowed, 1, {}},
    {so::kTempFolder, 0, "temp\\"},
    {so::kMailFolder, 0, "mail\\"},
    {so::kLogFolder, 0, "logs\\"},
    {1032, 60, {}},  // id 29, tarpit minutes
    {1047, 1, {}},   // id 37
    {1432, 1, {}},   // id 41
    {1448, 7, {}},   // id 52
    {so::kSetting61, 1, {}},
    {1472, 1, {}},  // id 150
    {so::kNoticeSenderAlias, 0, "MAILER-DAEMON"},
    {so::kNoticeSenderName, 0, "Mail Delivery Subsystem"},
    // SingleProcessor (id 76) is 0: a new installation leaves the host's
    // processes on the processors the operator gave them; an administrator
    // who wants them on one switches it on.
    {so::kSingleProcessor, 0, {}},
    {2869, 3, {}},  // id 100, log kind 0 writes both message classes
    {so::kAccountStorage, 1, {}},
    {3634, 1, {}},  // id 118
    {3635, 2, {}},  // id 151
    {4576, 1, {}},  // id 131
    {so::kLocalNetworks, 0, "127.0.0.1;192.168.*.*;10.*.*.*;172.16-31.*.*"},
    {6888, 1, {}},  // id 135
    {6890, 1, {}},  // id 137
    {so::kDomainTableLayout, 1, {}},
    {7004, 45, {}},   // id 140
    {7005, 1, {}},    // id 141
    {20436, 5, {}},   // id 244, lockout attempts
    {20440, 10, {}},  // id 245, lockout minutes
};

constexpr bool InitialValuesStartRows() {
  for (const InitialValue& v : kInitialValues) {
    int row = RowAtOffset(v.offset);
    if (row < 0) return false;
    const base::FieldDef& f = kSettingsFields[row];
    bool is_text = f.kind == base::FieldKind::kShortText;
    if (is_text != !v.text.empty()) return false;
    if (is_text && v.text.size() > f.capacity) return false;
  }
  return true;
}
static_assert(InitialValuesStartRows(), "an initial value does not fit its row");

}  // namespace

SettingsRecord::Bytes SettingsRecord::StoredImage() const {
  Bytes image = bytes_;
  ScrambleBuffer(image, 0);
  return image;
}

size_t SettingsRecord::LoadStored(std::span<const std::byte> stored) {
  size_t n = std::min(stored.size(), kSettingsSize);
  if (n == 0) return 0;
  // Unscrambling only the replaced prefix equals the round of scrambling the
  // whole record, reading over it and scrambling back: the phase starts at 0
  // in both, and the bytes past the prefix are XORed twice.
  std::memcpy(bytes_.data(), stored.data(), n);
  ScrambleBuffer(std::span<std::byte>(bytes_.data(), n), 0);
  return n;
}

SettingsRecord InitialSettings() {
  SettingsRecord rec;
  for (const InitialValue& v : kInitialValues) {
    const base::FieldDef& f = *SettingsRecord::FieldAtOffset(v.offset);
    if (f.kind == base::FieldKind::kShortText) {
      rec.SetText(f.offset, f.capacity, v.text);
    } else {
      rec.Set(f, v.number);
    }
  }
  return rec;
}

}  // namespace store
