// settings_record.h - the global settings record and its field table.
//
// The suite's global configuration is one record of 24758 bytes, held in
// memory by the configuration store and stored whole, scrambled with the
// project's table (store/config/scramble.h), as "settings.cfg". kSettingsFields
// describes every byte of it, in offset order: the named fields with their
// setting ids, and the reserved stretches (kind kRaw, id -1) that no code
// interprets but every load and save keeps as the file held them.
//
//   store::SettingsRecord rec = store::InitialSettings();
//   rec.SetU16(store::settings_offset::kSMTPPort, 25);
//   std::string name = rec.GetText(store::settings_offset::kServerName, 127);
//   const base::FieldDef* f = store::SettingsRecord::FieldById(97);
//   base::FieldValue v = rec.Get(*f);
//
// Policies: all numbers are little-endian and read through memcpy (never a
// struct overlay); texts are a length byte plus capacity bytes of 8-bit text
// (UTF-8 here), cut on write without splitting a UTF-8 sequence, the bytes
// after the text zeroed, a stored length above the capacity clamped on read.
// An offset that does not lie inside the record is a caller bug (assert).
// SettingsRecord is a plain value: not synchronised, the owner guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/record.h"

namespace store {

inline constexpr size_t kSettingsSize = 24758;

// Size of the "settings.cfg" of the older version: its bytes fill only the
// start of the record.
inline constexpr size_t kSettingsLegacySize = 20344;

// One row per field, in offset order, every byte of the record covered once.
// Texts are kShortText with their capacity; "byte (on/off)" is kBool;
// "8-bit" and "character" are kByte; "16-bit" kUInt16; "32-bit signed"
// kInt32; blocks and reserved stretches kRaw with their length. Setting id
// 126 is one three-way value kept in two bytes: the row at 3900 carries the
// id, the second byte at 3629 has none of its own (the management interface
// combines them).
inline constexpr base::FieldDef kSettingsFields[] = {
    {0, base::FieldKind::kShortText, 127, 11, "ServerName"},
    {128, base::FieldKind::kRaw, 20, -1, "Reserved128"},
    {148, base::FieldKind::kBool, 1, 172, "AVArchivePasswordIsVirus"},
    {149, base::FieldKind::kBool, 1, 173, "DecodeIDNDomains"},
    {150, base::FieldKind::kBool, 1, 174, "Setting174"},
    {151, base::FieldKind::kBool, 1, 175, "Setting175"},
    {152, base::FieldKind::kBool, 1, 176, "NoDatabaseLock"},
    {153, base::FieldKind::kByte, 1, 177, "LogModeKind7"},
    {154, base::FieldKind::kBool, 1, 178, "Setting178"},
    {155, base::FieldKind::kBool, 1, 179, "MapAddressLiterals"},
    {156, base::FieldKind::kBool, 1, 180, "PreferIPv6"},
    {157, base::FieldKind::kByte, 1, 181, "ChallengeOptions"},
    {158, base::FieldKind::kBool, 1, 182, "Setting182"},
    {159, base::FieldKind::kBool, 1, 183, "PasswordNotAlias"},
    {160, base::FieldKind::kUInt16, 2, 184, "Setting184"},
    {162, base::FieldKind::kBool, 1, 185, "Setting185"},
    {163, base::FieldKind::kUInt16, 2, 186, "Setting186"},
    {165, base::FieldKind::kBool, 1, 187, "AntiSpamOrderOnDownload"},
    {166, base::FieldKind::kByte, 1, 188, "AntiSpamOptions"},
    {167, base::FieldKind::kUInt16, 2, 189, "Setting189"},
    {169, base::FieldKind::kBool, 1, 190, "Setting190"},
    {170, base::FieldKind::kBool, 1, 191, "Setting191"},
    {171, base::FieldKind::kUInt16, 2, 192, "Setting192"},
    {173, base::FieldKind::kBool, 1, 193, "Setting193"},
    {174, base::FieldKind::kBool, 1, 194, "Setting194"},
    {175, base::FieldKind::kBool, 1, 195, "Setting195"},
    {176, base::FieldKind::kUInt16, 2, 196, "Setting196"},
    {178, base::FieldKind::kBool, 1, 197, "Setting197"},
    {179, base::FieldKind::kBool, 1, 198, "ExternalBypassLocal"},
    {180, base::FieldKind::kBool, 1, 199, "Setting199"},
    {181, base::FieldKind::kBool, 1, 200, "Setting200"},
    {182, base::FieldKind::kRaw, 1, -1, "Reserved182"},
    {183, base::FieldKind::kByte, 1, 201, "Setting201"},
    {184, base::FieldKind::kBool, 1, 202, "Setting202"},
    {185, base::FieldKind::kBool, 1, 203, "Setting203"},
    {186, base::FieldKind::kBool, 1, 204, "Setting204"},
    {187, base::FieldKind::kBool, 1, 205, "EncryptPasswords"},
    {188, base::FieldKind::kRaw, 8, -1, "Reserved188"},
    {196, base::FieldKind::kBool, 1, 253, "AntiSpamOnDelivery"},
    {197, base::FieldKind::kBool, 1, 206, "SessionTable"},
    {198, base::FieldKind::kBool, 1, 207, "Setting207"},
    {199, base::FieldKind::kBool, 1, 208, "Setting208"},
    {200, base::FieldKind::kBool, 1, 209, "Setting209"},
    {201, base::FieldKind::kRaw, 3, -1, "Reserved201"},
    {204, base::FieldKind::kByte, 1, 211, "Setting211"},
    {205, base::FieldKind::kBool, 1, 212, "Setting212"},
    {206, base::FieldKind::kBool, 1, 213, "Setting213"},
    {207, base::FieldKind::kBool, 1, 214, "LDAPMirrorAccounts"},
    {208, base::FieldKind::kBool, 1, 215, "Setting215"},
    {209, base::FieldKind::kRaw, 1, -1, "Reserved209"},
    {210, base::FieldKind::kBool, 1, 217, "Setting217"},
    {211, base::FieldKind::kBool, 1, 218, "Setting218"},
    {212, base::FieldKind::kBool, 1, 219, "Setting219"},
    {213, base::FieldKind::kBool, 1, 220, "Setting220"},
    {214, base::FieldKind::kRaw, 8, -1, "Reserved214"},
    {222, base::FieldKind::kInt32, 4, 222, "Setting222"},
    {226, base::FieldKind::kRaw, 1, -1, "Reserved226"},
    {227, base::FieldKind::kByte, 1, 224, "LogModeKind5"},
    {228, base::FieldKind::kUInt16, 2, 225, "Port225"},
    {230, base::FieldKind::kUInt16, 2, 226, "Port226"},
    {232, base::FieldKind::kBool, 1, 161, "RelayLocalDomains"},
    {233, base::FieldKind::kInt32, 4, 228, "AccountCacheSize"},
    {237, base::FieldKind::kBool, 1, 159, "Setting159"},
    {238, base::FieldKind::kBool, 1, 230, "UseDNSCache"},
    {239, base::FieldKind::kByte, 1, 231, "AVOptions"},
    {240, base::FieldKind::kRaw, 2, -1, "Reserved240"},
    {242, base::FieldKind::kUInt16, 2, 12, "NetworkTimeout"},
    {244, base::FieldKind::kByte, 1, 13, "Setting13"},
    {245, base::FieldKind::kByte, 1, 14, "Setting14"},
    {246, base::FieldKind::kBool, 1, 15, "Setting15"},
    {247, base::FieldKind::kBool, 1, -1, "Byte247"},
    {248, base::FieldKind::kUInt16, 2, 17, "LDAPSPort"},
    {250, base::FieldKind::kUInt16, 2, 18, "LDAPPort"},
    {252, base::FieldKind::kUInt16, 2, 19, "Port19"},
    {254, base::FieldKind::kBool, 1, -1, "Byte254"},
    {255, base::FieldKind::kByte, 1, 21, "DatabaseAllowed"},
    {256, base::FieldKind::kShortText, 255, 22, "TempFolder"},
    {512, base::FieldKind::kShortText, 255, 23, "MailFolder"},
    {768, base::FieldKind::kShortText, 255, 24, "LogFolder"},
    {1024, base::FieldKind::kUInt16, 2, 25, "POP3Port"},
    {1026, base::FieldKind::kUInt16, 2, 26, "POP3SPort"},
    {1028, base::FieldKind::kUInt16, 2, 27, "SMTPPort"},
    {1030, base::FieldKind::kUInt16, 2, 28, "IMAPSPort"},
    {1032, base::FieldKind::kInt32, 4, 29, "TarpitMinutes"},
    {1036, base::FieldKind::kUInt16, 2, 30, "ControlHTTPPort"},
    {1038, base::FieldKind::kUInt16, 2, 31, "IMAPPort"},
    {1040, base::FieldKind::kUInt16, 2, 32, "HTTPSPort"},
    {1042, base::FieldKind::kUInt16, 2, 33, "Setting33"},
    {1044, base::FieldKind::kRaw, 3, -1, "Reserved1044"},
    {1047, base::FieldKind::kByte, 1, 37, "Setting37"},
    {1048, base::FieldKind::kShortText, 127, 38, "Setting38"},
    {1176, base::FieldKind::kShortText, 127, 39, "HostNames"},
    {1304, base::FieldKind::kShortText, 127, 40, "DNSServers"},
    {1432, base::FieldKind::kBool, 1, 41, "Setting41"},
    {1433, base::FieldKind::kBool, 1, 42, "Setting42"},
    {1434, base::FieldKind::kBool, 1, 43, "Setting43"},
    {1435, base::FieldKind::kBool, 1, 44, "Setting44"},
    {1436, base::FieldKind::kBool, 1, 45, "Setting45"},
    {1437, base::FieldKind::kBool, 1, 46, "Setting46"},
    {1438, base::FieldKind::kBool, 1, 47, "Setting47"},
    {1439, base::FieldKind::kBool, 1, 48, "Setting48"},
    {1440, base::FieldKind::kInt32, 4, 49, "Setting49"},
    {1444, base::FieldKind::kBool, 1, -1, "Byte1444"},
    {1445, base::FieldKind::kBool, 1, 51, "Setting51"},
    {1446, base::FieldKind::kRaw, 2, -1, "Reserved1446"},
    {1448, base::FieldKind::kInt32, 4, 52, "Setting52"},
    {1452, base::FieldKind::kBool, 1, 53, "Setting53"},
    {1453, base::FieldKind::kBool, 1, 54, "Setting54"},
    {1454, base::FieldKind::kRaw, 4, -1, "Reserved1454"},
    {1458, base::FieldKind::kUInt16, 2, 57, "Setting57"},
    {1460, base::FieldKind::kByte, 1, 58, "Setting58"},
    {1461, base::FieldKind::kUInt16, 2, 59, "Setting59"},
    {1463, base::FieldKind::kBool, 1, 60, "Setting60"},
    {1464, base::FieldKind::kBool, 1, 61, "Setting61"},
    {1465, base::FieldKind::kBool, 1, 62, "Setting62"},
    {1466, base::FieldKind::kBool, 1, 63, "Setting63"},
    {1467, base::FieldKind::kBool, 1, 64, "Setting64"},
    {1468, base::FieldKind::kRaw, 4, -1, "Reserved1468"},
    {1472, base::FieldKind::kBool, 1, 150, "Setting150"},
    {1473, base::FieldKind::kBool, 1, 69, "WelcomeMessage"},
    {1474, base::FieldKind::kBool, 1, 70, "UseHostNames"},
    {1475, base::FieldKind::kBool, 1, 71, "Setting71"},
    {1476, base::FieldKind::kByte, 1, 72, "DNSTimeout"},
    {1477, base::FieldKind::kShortText, 31, 73, "NoticeSenderAlias"},
    {1509, base::FieldKind::kShortText, 31, 74, "NoticeSenderName"},
    {1541, base::FieldKind::kBool, 1, 75, "Setting75"},
    {1542, base::FieldKind::kBool, 1, 76, "SingleProcessor"},
    {1543, base::FieldKind::kBool, 1, 77, "UseDefaultsFile"},
    {1544, base::FieldKind::kInt32, 4, 78, "Setting78"},
    {1548, base::FieldKind::kInt32, 4, 79, "Setting79"},
    {1552, base::FieldKind::kInt32, 4, 80, "Setting80"},
    {1556, base::FieldKind::kInt32, 4, 81, "Setting81"},
    {1560, base::FieldKind::kInt32, 4, 82, "Setting82"},
    {1564, base::FieldKind::kUInt16, 2, 83, "Setting83"},
    {1566, base::FieldKind::kUInt16, 2, 84, "Setting84"},
    {1568, base::FieldKind::kInt32, 4, 85, "Setting85"},
    {1572, base::FieldKind::kBool, 1, 86, "Setting86"},
    {1573, base::FieldKind::kRaw, 3, -1, "Reserved1573"},
    {1576, base::FieldKind::kInt32, 4, 87, "Setting87"},
    {1580, base::FieldKind::kBool, 1, 88, "SearchAllDomains"},
    {1581, base::FieldKind::kBool, 1, 89, "Setting89"},
    {1582, base::FieldKind::kRaw, 258, -1, "Reserved1582"},
    {1840, base::FieldKind::kBool, 1, 91, "Setting91"},
    {1841, base::FieldKind::kBool, 1, 92, "Setting92"},
    {1842, base::FieldKind::kShortText, 255, 93, "Setting93"},
    {2098, base::FieldKind::kBool, 1, 94, "Setting94"},
    {2099, base::FieldKind::kShortText, 255, 95, "Setting95"},
    {2355, base::FieldKind::kBool, 1, 96, "Setting96"},
    {2356, base::FieldKind::kShortText, 255, 97, "DatabaseConnection"},
    {2612, base::FieldKind::kBool, 1, 98, "Setting98"},
    {2613, base::FieldKind::kShortText, 255, 99, "Setting99"},
    {2869, base::FieldKind::kByte, 1, 100, "LogModeKind0"},
    {2870, base::FieldKind::kRaw, 8, -1, "Reserved2870"},
    {2878, base::FieldKind::kInt32, 4, 103, "LogBufferSize"},
    {2882, base::FieldKind::kInt32, 4, 104, "Setting104"},
    {2886, base::FieldKind::kRaw, 240, -1, "Reserved2886"},
    {3126, base::FieldKind::kByte, 1, 105, "LogModeKind1"},
    {3127, base::FieldKind::kShortText, 127, 106, "Setting106"},
    {3255, base::FieldKind::kShortText, 125, 107, "LogDatabase"},
    {3381, base::FieldKind::kBool, 1, 108, "DatabaseLogging"},
    {3382, base::FieldKind::kBool, 1, 109, "LDAPMirror"},
    {3383, base::FieldKind::kByte, 1, 110, "LogModeKind3"},
    {3384, base::FieldKind::kBool, 1, 111, "Setting111"},
    {3385, base::FieldKind::kShortText, 240, 154, "Setting154"},
    {3626, base::FieldKind::kBool, 1, 323, "SentFolderCopies"},
    {3627, base::FieldKind::kBool, 1, 153, "Setting153"},
    {3628, base::FieldKind::kBool, 1, 112, "Setting112"},
    {3629, base::FieldKind::kBool, 1, -1, "Choice126B"},  // second byte of id 126
    {3630, base::FieldKind::kRaw, 1, -1, "Reserved3630"},
    {3631, base::FieldKind::kBool, 1, 115, "LoginNeedsDomain"},
    {3632, base::FieldKind::kBool, 1, 116, "Setting116"},
    {3633, base::FieldKind::kByte, 1, 117, "AccountStorage"},
    {3634, base::FieldKind::kBool, 1, 118, "Setting118"},
    {3635, base::FieldKind::kByte, 1, 151, "LogModeKind4"},
    {3636, base::FieldKind::kBool, 1, 119, "Setting119"},
    {3637, base::FieldKind::kBool, 1, 120, "Setting120"},
    {3638, base::FieldKind::kBool, 1, 121, "LoginAtSubstitutes"},
    {3639, base::FieldKind::kRaw, 1, -1, "Reserved3639"},
    {3640, base::FieldKind::kBool, 1, 123, "LogToDebugger"},
    {3641, base::FieldKind::kShortText, 127, 124, "Setting124"},
    {3769, base::FieldKind::kShortText, 127, 125, "Setting125"},
    {3897, base::FieldKind::kRaw, 3, -1, "Reserved3897"},
    {3900, base::FieldKind::kBool, 1, 126, "Choice126A"},
    {3901, base::FieldKind::kShortText, 127, 127, "Setting127"},
    {4029, base::FieldKind::kShortText, 127, 128, "Setting128"},
    {4157, base::FieldKind::kShortText, 127, 129, "Setting129"},
    {4285, base::FieldKind::kRaw, 3, -1, "Reserved4285"},
    {4288, base::FieldKind::kInt32, 4, 130, "Setting130"},
    {4292, base::FieldKind::kRaw, 284, 149, "Schedule149"},
    {4576, base::FieldKind::kBool, 1, 131, "Setting131"},
    {4577, base::FieldKind::kShortText, 255, 132, "LocalNetworks"},
    {4833, base::FieldKind::kRaw, 3, -1, "Reserved4833"},
    {4836, base::FieldKind::kInt32, 4, 134, "Setting134"},
    {4840, base::FieldKind::kRaw, 2048, 148, "Block148"},
    {6888, base::FieldKind::kBool, 1, 135, "AllowSTARTTLS"},
    {6889, base::FieldKind::kBool, 1, 136, "Setting136"},
    {6890, base::FieldKind::kBool, 1, 137, "Setting137"},
    {6891, base::FieldKind::kRaw, 103, -1, "Reserved6891"},
    {6994, base::FieldKind::kBool, 1, 160, "Setting160"},
    {6995, base::FieldKind::kBool, 1, 334, "Setting334"},
    {6996, base::FieldKind::kBool, 1, 333, "Setting333"},
    {6997, base::FieldKind::kBool, 1, 158, "Setting158"},
    {6998, base::FieldKind::kBool, 1, 155, "PasswordRules"},
    {6999, base::FieldKind::kByte, 1, 156, "PasswordMinLength"},
    {7000, base::FieldKind::kByte, 1, 157, "PasswordMinDigits"},
    {7001, base::FieldKind::kBool, 1, -1, "DomainTableLayout"},
    {7002, base::FieldKind::kRaw, 1, -1, "Reserved7002"},
    {7003, base::FieldKind::kBool, 1, 139, "Setting139"},
    {7004, base::FieldKind::kByte, 1, 140, "Setting140"},
    {7005, base::FieldKind::kBool, 1, 141, "Setting141"},
    {7006, base::FieldKind::kBool, 1, 142, "Setting142"},
    {7007, base::FieldKind::kBool, 1, 143, "Setting143"},
    {7008, base::FieldKind::kByte, 1, 144, "Setting144"},
    {7009, base::FieldKind::kBool, 1, 145, "Setting145"},
    {7010, base::FieldKind::kRaw, 2, -1, "Reserved7010"},
    {7012, base::FieldKind::kInt32, 4, 146, "Setting146"},
    {7016, base::FieldKind::kInt32, 4, 147, "Setting147"},
    {7020, base::FieldKind::kInt32, 4, -1, "DomainEntryCount"},
    {7024, base::FieldKind::kRaw, 12800, -1, "LegacyDomainList"},
    {19824, base::FieldKind::kRaw, 160, -1, "Reserved19824"},
    {19984, base::FieldKind::kByte, 1, 233, "Setting233"},
    {19985, base::FieldKind::kByte, 1, 360, "Setting360"},
    {19986, base::FieldKind::kBool, 1, 234, "Setting234"},
    {19987, base::FieldKind::kUInt16, 2, 235, "Setting235"},
    {19989, base::FieldKind::kShortText, 50, 236, "Setting236"},
    {20040, base::FieldKind::kRaw, 376, -1, "Reserved20040"},
    {20416, base::FieldKind::kByte, 1, 237, "Setting237"},
    {20417, base::FieldKind::kByte, 1, 238, "Setting238"},
    {20418, base::FieldKind::kRaw, 2, -1, "Reserved20418"},
    {20420, base::FieldKind::kInt32, 4, 239, "Setting239"},
    {20424, base::FieldKind::kInt32, 4, 240, "Setting240"},
    {20428, base::FieldKind::kInt32, 4, 241, "Setting241"},
    {20432, base::FieldKind::kBool, 1, 242, "Setting242"},
    {20433, base::FieldKind::kBool, 1, 243, "LoginLockout"},
    {20434, base::FieldKind::kRaw, 2, -1, "Reserved20434"},
    {20436, base::FieldKind::kInt32, 4, 244, "LockoutAttempts"},
    {20440, base::FieldKind::kInt32, 4, 245, "LockoutMinutes"},
    {20444, base::FieldKind::kRaw, 1, -1, "Reserved20444"},
    {20445, base::FieldKind::kByte, 1, 247, "PasswordMinSpecial"},
    {20446, base::FieldKind::kRaw, 402, -1, "Reserved20446"},
    {20848, base::FieldKind::kBool, 1, 248, "HidePasswords"},
    {20849, base::FieldKind::kBool, 1, 249, "ShowFlaggedPasswords"},
    {20850, base::FieldKind::kBool, 1, 250, "Setting250"},
    {20851, base::FieldKind::kRaw, 1, -1, "Reserved20851"},
    {20852, base::FieldKind::kInt32, 4, 251, "Setting251"},
    {20856, base::FieldKind::kBool, 1, 252, "Setting252"},
    {20857, base::FieldKind::kBool, 1, 254, "BackupMailFolder"},
    {20858, base::FieldKind::kBool, 1, 255, "Setting255"},
    {20859, base::FieldKind::kShortText, 255, 256, "Setting256"},
    {21115, base::FieldKind::kBool, 1, 257, "Setting257"},
    {21116, base::FieldKind::kShortText, 255, 258, "Setting258"},
    {21372, base::FieldKind::kInt32, 4, 298, "Setting298"},
    {21376, base::FieldKind::kBool, 1, 259, "Setting259"},
    {21377, base::FieldKind::kBool, 1, 260, "Setting260"},
    {21378, base::FieldKind::kBool, 1, 261, "Setting261"},
    {21379, base::FieldKind::kBool, 1, 262, "Setting262"},
    {21380, base::FieldKind::kBool, 1, 263, "Setting263"},
    {21381, base::FieldKind::kBool, 1, 264, "Setting264"},
    {21382, base::FieldKind::kBool, 1, 265, "Setting265"},
    {21383, base::FieldKind::kBool, 1, 267, "Setting267"},
    {21384, base::FieldKind::kUInt16, 2, 268, "FTPPort"},
    {21386, base::FieldKind::kUInt16, 2, 269, "FTPSPort"},
    {21388, base::FieldKind::kRaw, 1, -1, "Reserved21388"},
    {21389, base::FieldKind::kByte, 1, 270, "LogModeKind8"},
    {21390, base::FieldKind::kByte, 1, 271, "LogModeKind2"},
    {21391, base::FieldKind::kByte, 1, 272, "Setting272"},
    {21392, base::FieldKind::kInt32, 4, 273, "AVGateLimit"},
    {21396, base::FieldKind::kInt32, 4, 274, "Setting274"},
    {21400, base::FieldKind::kInt32, 4, 275, "Setting275"},
    {21404, base::FieldKind::kInt32, 4, 276, "Setting276"},
    {21408, base::FieldKind::kInt32, 4, 277, "Setting277"},
    {21412, base::FieldKind::kInt32, 4, 278, "Setting278"},
    {21416, base::FieldKind::kInt32, 4, 279, "Setting279"},
    {21420, base::FieldKind::kInt32, 4, 280, "Setting280"},
    {21424, base::FieldKind::kInt32, 4, 281, "Setting281"},
    {21428, base::FieldKind::kRaw, 64, -1, "Reserved21428"},
    {21492, base::FieldKind::kBool, 1, 282, "Setting282"},
    {21493, base::FieldKind::kShortText, 255, 283, "Setting283"},
    {21749, base::FieldKind::kBool, 1, 284, "Setting284"},
    {21750, base::FieldKind::kRaw, 2, -1, "Reserved21750"},
    {21752, base::FieldKind::kInt32, 4, 285, "Setting285"},
    {21756, base::FieldKind::kInt32, 4, 286, "Setting286"},
    {21760, base::FieldKind::kInt32, 4, 287, "Setting287"},
    {21764, base::FieldKind::kInt32, 4, 288, "POP3ClientThrottle"},
    {21768, base::FieldKind::kInt32, 4, 289, "IMAPClientThrottle"},
    {21772, base::FieldKind::kInt32, 4, 290, "Setting290"},
    {21776, base::FieldKind::kInt32, 4, 291, "Setting291"},
    {21780, base::FieldKind::kInt32, 4, 292, "Setting292"},
    {21784, base::FieldKind::kInt32, 4, 293, "Setting293"},
    {21788, base::FieldKind::kInt32, 4, 294, "Setting294"},
    {21792, base::FieldKind::kRaw, 72, -1, "Reserved21792"},
    {21864, base::FieldKind::kShortText, 255, 295, "Setting295"},
    {22120, base::FieldKind::kBool, 1, 296, "Setting296"},
    {22121, base::FieldKind::kByte, 1, -1, "PathDelimiter"},
    {22122, base::FieldKind::kByte, 1, 4098, "Platform"},
    {22123, base::FieldKind::kBool, 1, 297, "Setting297"},
    {22124, base::FieldKind::kInt32, 4, 299, "Setting299"},
    {22128, base::FieldKind::kInt32, 4, 300, "Setting300"},
    {22132, base::FieldKind::kInt32, 4, 301, "LogSizeLimit"},
    {22136, base::FieldKind::kInt32, 4, 302, "DNSAttempts"},
    {22140, base::FieldKind::kBool, 1, 303, "MailboxPrefixFolders"},
    {22141, base::FieldKind::kByte, 1, 304, "MailboxPrefixLength"},
    {22142, base::FieldKind::kInt32, 4, 306, "DNSCacheSize"},
    {22146, base::FieldKind::kInt32, 4, 335, "Setting335"},
    {22150, base::FieldKind::kInt32, 4, 336, "Setting336"},
    {22154, base::FieldKind::kInt32, 4, 337, "Setting337"},
    {22158, base::FieldKind::kInt32, 4, 338, "Setting338"},
    {22162, base::FieldKind::kInt32, 4, 339, "Setting339"},
    {22166, base::FieldKind::kInt32, 4, 340, "Setting340"},
    {22170, base::FieldKind::kInt32, 4, 341, "Setting341"},
    {22174, base::FieldKind::kInt32, 4, 342, "Setting342"},
    {22178, base::FieldKind::kInt32, 4, 345, "Setting345"},
    {22182, base::FieldKind::kInt32, 4, 346, "Setting346"},
    {22186, base::FieldKind::kInt32, 4, 347, "Setting347"},
    {22190, base::FieldKind::kInt32, 4, 348, "Setting348"},
    {22194, base::FieldKind::kInt32, 4, 343, "Setting343"},
    {22198, base::FieldKind::kInt32, 4, 344, "Setting344"},
    {22202, base::FieldKind::kBool, 1, 307, "NoTarpit"},
    {22203, base::FieldKind::kBool, 1, 308, "Setting308"},
    {22204, base::FieldKind::kByte, 1, 309, "UseAvast"},
    {22205, base::FieldKind::kByte, 1, 312, "Setting312"},
    {22206, base::FieldKind::kByte, 1, 310, "UseSymantec"},
    {22207, base::FieldKind::kByte, 1, 311, "UseAVG"},
    {22208, base::FieldKind::kRaw, 4, -1, "Reserved22208"},
    {22212, base::FieldKind::kBool, 1, 313, "Setting313"},
    {22213, base::FieldKind::kInt32, 4, 314, "FilterGateLimit"},
    {22217, base::FieldKind::kUInt16, 2, 316, "Port316"},
    {22219, base::FieldKind::kUInt16, 2, 315, "Setting315"},
    {22221, base::FieldKind::kBool, 1, 317, "Setting317"},
    {22222, base::FieldKind::kBool, 1, 318, "Setting318"},
    {22223, base::FieldKind::kShortText, 63, 319, "SRSText"},
    {22287, base::FieldKind::kShortText, 255, 320, "Setting320"},
    {22543, base::FieldKind::kRaw, 284, 321, "Schedule321"},
    {22827, base::FieldKind::kInt32, 4, 322, "Setting322"},
    {22831, base::FieldKind::kInt32, 4, 325, "Setting325"},
    {22835, base::FieldKind::kInt32, 4, 324, "Setting324"},
    {22839, base::FieldKind::kByte, 1, 351, "LogModeKind9"},
    {22840, base::FieldKind::kBool, 1, 352, "Setting352"},
    {22841, base::FieldKind::kInt32, 4, 353, "Setting353"},
    {22845, base::FieldKind::kShortText, 255, 354, "Setting354"},
    {23101, base::FieldKind::kRaw, 284, 355, "Schedule355"},
    {23385, base::FieldKind::kBool, 1, 356, "Setting356"},
    {23386, base::FieldKind::kInt32, 4, 358, "FourthGateLimit"},
    {23390, base::FieldKind::kInt32, 4, 359, "Setting359"},
    {23394, base::FieldKind::kByte, 1, 362, "Setting362"},
    {23395, base::FieldKind::kRaw, 8, -1, "Reserved23395"},
    {23403, base::FieldKind::kBool, 1, 363, "Setting363"},
    {23404, base::FieldKind::kBool, 1, 365, "Setting365"},
    {23405, base::FieldKind::kShortText, 255, 366, "MigrationServer"},
    {23661, base::FieldKind::kShortText, 255, 367, "Setting367"},
    {23917, base::FieldKind::kShortText, 255, 368, "Setting368"},
    {24173, base::FieldKind::kRaw, 8, -1, "Reserved24173"},
    {24181, base::FieldKind::kBool, 1, 369, "Setting369"},
    {24182, base::FieldKind::kByte, 1, 370, "Setting370"},
    {24183, base::FieldKind::kBool, 1, 371, "Setting371"},
    {24184, base::FieldKind::kBool, 1, 372, "Setting372"},
    {24185, base::FieldKind::kByte, 1, 373, "Setting373"},
    {24186, base::FieldKind::kByte, 1, 364, "LookupSeparator"},
    {24187, base::FieldKind::kRaw, 284, 374, "Schedule374"},
    {24471, base::FieldKind::kRaw, 284, 382, "Schedule382"},
    {24755, base::FieldKind::kUInt16, 2, -1, "Word24755"},
    {24757, base::FieldKind::kRaw, 1, -1, "Reserved24757"},
};

// True when the rows of `table` are in offset order, each starting where the
// previous one ends, from 0 to exactly `size`: every byte belongs to one row.
template <size_t N>
constexpr bool FieldsCoverRecord(const base::FieldDef (&table)[N], size_t size) {
  size_t next = 0;
  for (const base::FieldDef& f : table) {
    if (f.offset != next) return false;
    if (base::FieldSize(f) == 0) return false;
    next += base::FieldSize(f);
  }
  return next == size;
}

// True when no setting id (other than -1) appears in two rows.
template <size_t N>
constexpr bool FieldIdsUnique(const base::FieldDef (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i].id < 0) continue;
    for (size_t j = i + 1; j < N; ++j) {
      if (table[j].id == table[i].id) return false;
    }
  }
  return true;
}

static_assert(base::FieldsFit(kSettingsFields, kSettingsSize));
static_assert(FieldsCoverRecord(kSettingsFields, kSettingsSize),
              "settings rows must be contiguous and cover the record");
static_assert(FieldIdsUnique(kSettingsFields), "a setting id appears twice");

// Offsets of the fields that the store and the management interface read
// directly, named after the fields. Each is checked against the table's row
// of that name (settings_record.cpp).
namespace settings_offset {
inline constexpr uint32_t kServerName = 0;             // text 127, id 11
inline constexpr uint32_t kNoDatabaseLock = 152;       // on/off, id 176
inline constexpr uint32_t kPreferIPv6 = 156;           // on/off, id 180
inline constexpr uint32_t kSetting184 = 160;           // 16-bit port
inline constexpr uint32_t kSetting189 = 167;           // 16-bit port
inline constexpr uint32_t kSetting222 = 222;           // 32-bit
inline constexpr uint32_t kPort225 = 228;              // 16-bit
inline constexpr uint32_t kPort226 = 230;              // 16-bit
inline constexpr uint32_t kAccountCacheSize = 233;     // 32-bit, megabytes
inline constexpr uint32_t kUseDNSCache = 238;          // on/off, id 230
inline constexpr uint32_t kNetworkTimeout = 242;       // 16-bit, seconds
inline constexpr uint32_t kLDAPSPort = 248;            // 16-bit
inline constexpr uint32_t kLDAPPort = 250;             // 16-bit
inline constexpr uint32_t kPort19 = 252;               // 16-bit
inline constexpr uint32_t kDatabaseAllowed = 255;      // 8-bit, id 21
inline constexpr uint32_t kTempFolder = 256;           // text 255, id 22
inline constexpr uint32_t kMailFolder = 512;           // text 255, id 23
inline constexpr uint32_t kLogFolder = 768;            // text 255, id 24
inline constexpr uint32_t kPOP3Port = 1024;            // 16-bit
inline constexpr uint32_t kPOP3SPort = 1026;           // 16-bit
inline constexpr uint32_t kSMTPPort = 1028;            // 16-bit
inline constexpr uint32_t kIMAPSPort = 1030;           // 16-bit
inline constexpr uint32_t kControlHTTPPort = 1036;     // 16-bit
inline constexpr uint32_t kIMAPPort = 1038;            // 16-bit
inline constexpr uint32_t kHTTPSPort = 1040;           // 16-bit
inline constexpr uint32_t kSetting38 = 1048;           // text 127
inline constexpr uint32_t kHostNames = 1176;           // text 127, id 39
inline constexpr uint32_t kDNSServers = 1304;          // text 127, id 40
inline constexpr uint32_t kByte1444 = 1444;            // on/off, no id
inline constexpr uint32_t kSetting57 = 1458;           // 16-bit
inline constexpr uint32_t kSetting59 = 1461;           // 16-bit port
inline constexpr uint32_t kSetting61 = 1464;           // on/off
inline constexpr uint32_t kDNSTimeout = 1476;          // 8-bit, seconds
inline constexpr uint32_t kNoticeSenderAlias = 1477;   // text 31, id 73
inline constexpr uint32_t kNoticeSenderName = 1509;    // text 31, id 74
inline constexpr uint32_t kSingleProcessor = 1542;     // on/off, id 76
inline constexpr uint32_t kSetting78 = 1544;           // 32-bit
inline constexpr uint32_t kSetting79 = 1548;           // 32-bit
inline constexpr uint32_t kSetting80 = 1552;           // 32-bit
inline constexpr uint32_t kSetting81 = 1556;           // 32-bit
inline constexpr uint32_t kSetting82 = 1560;           // 32-bit
inline constexpr uint32_t kSetting83 = 1564;           // 16-bit
inline constexpr uint32_t kSetting84 = 1566;           // 16-bit
inline constexpr uint32_t kDatabaseConnection = 2356;  // text 255, id 97
inline constexpr uint32_t kLogBufferSize = 2878;       // 32-bit, id 103
inline constexpr uint32_t kDatabaseLogging = 3381;     // on/off, id 108
inline constexpr uint32_t kSetting154 = 3385;          // text 240, a folder
inline constexpr uint32_t kChoice126B = 3629;          // second byte of id 126
inline constexpr uint32_t kAccountStorage = 3633;      // 8-bit, id 117
inline constexpr uint32_t kSetting124 = 3641;          // text 127
inline constexpr uint32_t kChoice126A = 3900;          // first byte of id 126
inline constexpr uint32_t kLocalNetworks = 4577;       // text 255, id 132
inline constexpr uint32_t kBlock148 = 4840;            // block 2048, id 148
inline constexpr uint32_t kDomainTableLayout = 7001;   // on/off, no id
inline constexpr uint32_t kSetting144 = 7008;          // 8-bit
inline constexpr uint32_t kSetting146 = 7012;          // 32-bit
inline constexpr uint32_t kSetting147 = 7016;          // 32-bit
inline constexpr uint32_t kDomainEntryCount = 7020;    // 32-bit, no id
inline constexpr uint32_t kLegacyDomainList = 7024;    // 100 x 128 bytes, no id
inline constexpr uint32_t kSetting298 = 21372;         // 32-bit
inline constexpr uint32_t kFTPPort = 21384;            // 16-bit
inline constexpr uint32_t kFTPSPort = 21386;           // 16-bit
inline constexpr uint32_t kAVGateLimit = 21392;        // 32-bit, id 273
inline constexpr uint32_t kSetting274 = 21396;         // 32-bit; ids 274-281 follow every 4 bytes
inline constexpr uint32_t kSetting281 = 21424;         // 32-bit
inline constexpr uint32_t kSetting285 = 21752;         // 32-bit
inline constexpr uint32_t kPathDelimiter = 22121;      // character, no id
inline constexpr uint32_t kPlatform = 22122;           // 8-bit, id 4098
inline constexpr uint32_t kSetting299 = 22124;         // 32-bit
inline constexpr uint32_t kSetting300 = 22128;         // 32-bit
inline constexpr uint32_t kDNSAttempts = 22136;        // 32-bit, id 302
inline constexpr uint32_t kDNSCacheSize = 22142;       // 32-bit, id 306
inline constexpr uint32_t kSetting312 = 22205;         // 8-bit
inline constexpr uint32_t kFilterGateLimit = 22213;    // 32-bit, id 314
inline constexpr uint32_t kPort316 = 22217;            // 16-bit
inline constexpr uint32_t kSetting315 = 22219;         // 16-bit
inline constexpr uint32_t kSetting325 = 22831;         // 32-bit
inline constexpr uint32_t kFourthGateLimit = 23386;    // 32-bit, id 358
inline constexpr uint32_t kSetting365 = 23404;         // on/off, id 365
inline constexpr uint32_t kLookupSeparator = 24186;    // character, id 364
inline constexpr uint32_t kWord24755 = 24755;          // 16-bit port, no id
}  // namespace settings_offset

// Size of one entry of the legacy domain list at kLegacyDomainList: a text of
// at most 127 characters in 128 bytes; 100 entries.
inline constexpr uint32_t kLegacyDomainEntrySize = 128;
inline constexpr uint32_t kLegacyDomainEntries = 100;

// The settings record: exactly kSettingsSize bytes, zero when constructed.
class SettingsRecord : public base::FixedRecord<kSettingsSize> {
 public:
  // The row with setting id `id`, or nullptr when no field has it (ids such
  // as 170, 210, 4096 and 4097 are not record fields). The pointer is into
  // the static table and never dangles.
  static constexpr const base::FieldDef* FieldById(int32_t id) { return base::FindFieldById(kSettingsFields, id); }
  // The row that starts at `offset`, or nullptr when no row starts there.
  static constexpr const base::FieldDef* FieldAtOffset(uint32_t offset) {
    for (const base::FieldDef& f : kSettingsFields) {
      if (f.offset == offset) return &f;
    }
    return nullptr;
  }

  // The record as stored in "settings.cfg": all kSettingsSize bytes
  // scrambled with start index 0. The record itself is unchanged.
  Bytes StoredImage() const;
  // Takes the content of a "settings.cfg" file: its first min(size,
  // kSettingsSize) bytes are unscrambled over the start of the record; the
  // bytes past a shorter (older) file keep their values, bytes past
  // kSettingsSize in a longer file are ignored. Returns the number of record
  // bytes replaced.
  size_t LoadStored(std::span<const std::byte> stored);

  friend bool operator==(const SettingsRecord&, const SettingsRecord&) = default;
};

// The record's built-in content before any "settings.cfg" is read: the
// placeholder server name "mail.example.invalid", the folders "temp\",
// "mail\" and "logs\", the notice sender, the local networks and the other
// initial values of the table; every other byte 0.
SettingsRecord InitialSettings();

// The placeholder host name of the built-in content.
inline constexpr std::string_view kPlaceholderServerName = "mail.example.invalid";

}  // namespace store
