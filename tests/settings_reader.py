#!/usr/bin/env python3
"""Independent reader and writer of the scrambled global settings file.

"settings.cfg" is one record of 24758 bytes, scrambled byte by byte with a
fixed 16-byte table (byte i XOR table[i % 16]). This script holds its own
copy of the record's field table and of the scramble table, written apart
from the C++ code, so the C++ store can be checked against it.

Values are keyed by setting id as a text ("11"); rows without an id
(reserved stretches and a few unnamed fields) are keyed "@<offset>" ("@128").
Texts and blocks are bytes, on/off bytes and numbers are ints.

Command line (values in JSON: bytes as lower-case hex text, numbers as ints):
  settings_reader.py dump FILE              print the JSON of every field
  settings_reader.py write FILE [JSON|-]    write FILE from a JSON object
                                            (from a file, or stdin with "-")
        [--size N]                          keep only the first N bytes
                                            (e.g. 20344, the older size)
A shorter file fills only the fields that lie wholly inside it; a longer one
is read to byte 24758 only. Fields missing from the JSON written are zero.
Standard library only.
"""

import argparse
import json
import struct
import sys

RECORD_SIZE = 24758
LEGACY_SIZE = 20344

SCRAMBLE_TABLE = bytes([
    0xDA, 0x60, 0x45, 0x48, 0x4F, 0x6E, 0x53, 0xC8,
    0x9E, 0xC9, 0xAD, 0x3E, 0x0E, 0x83, 0xF0, 0x50,
])

# (offset, kind, capacity, setting id or -1, name). Kinds: 'text' (length
# byte + capacity bytes), 'bool' (one byte, 0 off / else on), 'u8', 'u16'
# (unsigned, little-endian), 'i32' (signed, little-endian), 'raw' (capacity
# bytes as they are: blocks and reserved stretches).
FIELDS = [
    (0, 'text', 127, 11, 'ServerName'),
    (128, 'raw', 20, -1, 'Reserved128'),
    (148, 'bool', 1, 172, 'AVArchivePasswordIsVirus'),
    (149, 'bool', 1, 173, 'DecodeIDNDomains'),
    (150, 'bool', 1, 174, 'Setting174'),
    (151, 'bool', 1, 175, 'Setting175'),
    (152, 'bool', 1, 176, 'NoDatabaseLock'),
    (153, 'u8', 1, 177, 'LogModeKind7'),
    (154, 'bool', 1, 178, 'Setting178'),
    (155, 'bool', 1, 179, 'MapAddressLiterals'),
    (156, 'bool', 1, 180, 'PreferIPv6'),
    (157, 'u8', 1, 181, 'ChallengeOptions'),
    (158, 'bool', 1, 182, 'Setting182'),
    (159, 'bool', 1, 183, 'PasswordNotAlias'),
    (160, 'u16', 2, 184, 'Setting184'),
    (162, 'bool', 1, 185, 'Setting185'),
    (163, 'u16', 2, 186, 'Setting186'),
    (165, 'bool', 1, 187, 'AntiSpamOrderOnDownload'),
    (166, 'u8', 1, 188, 'AntiSpamOptions'),
    (167, 'u16', 2, 189, 'Setting189'),
    (169, 'bool', 1, 190, 'Setting190'),
    (170, 'bool', 1, 191, 'Setting191'),
    (171, 'u16', 2, 192, 'Setting192'),
    (173, 'bool', 1, 193, 'Setting193'),
    (174, 'bool', 1, 194, 'Setting194'),
    (175, 'bool', 1, 195, 'Setting195'),
    (176, 'u16', 2, 196, 'Setting196'),
    (178, 'bool', 1, 197, 'Setting197'),
    (179, 'bool', 1, 198, 'ExternalBypassLocal'),
    (180, 'bool', 1, 199, 'Setting199'),
    (181, 'bool', 1, 200, 'Setting200'),
    (182, 'raw', 1, -1, 'Reserved182'),
    (183, 'u8', 1, 201, 'Setting201'),
    (184, 'bool', 1, 202, 'Setting202'),
    (185, 'bool', 1, 203, 'Setting203'),
    (186, 'bool', 1, 204, 'Setting204'),
    (187, 'bool', 1, 205, 'EncryptPasswords'),
    (188, 'raw', 8, -1, 'Reserved188'),
    (196, 'bool', 1, 253, 'AntiSpamOnDelivery'),
    (197, 'bool', 1, 206, 'SessionTable'),
    (198, 'bool', 1, 207, 'Setting207'),
    (199, 'bool', 1, 208, 'Setting208'),
    (200, 'bool', 1, 209, 'Setting209'),
    (201, 'raw', 3, -1, 'Reserved201'),
    (204, 'u8', 1, 211, 'Setting211'),
    (205, 'bool', 1, 212, 'Setting212'),
    (206, 'bool', 1, 213, 'Setting213'),
    (207, 'bool', 1, 214, 'LDAPMirrorAccounts'),
    (208, 'bool', 1, 215, 'Setting215'),
    (209, 'raw', 1, -1, 'Reserved209'),
    (210, 'bool', 1, 217, 'Setting217'),
    (211, 'bool', 1, 218, 'Setting218'),
    (212, 'bool', 1, 219, 'Setting219'),
    (213, 'bool', 1, 220, 'Setting220'),
    (214, 'raw', 8, -1, 'Reserved214'),
    (222, 'i32', 4, 222, 'Setting222'),
    (226, 'raw', 1, -1, 'Reserved226'),
    (227, 'u8', 1, 224, 'LogModeKind5'),
    (228, 'u16', 2, 225, 'Port225'),
    (230, 'u16', 2, 226, 'Port226'),
    (232, 'bool', 1, 161, 'RelayLocalDomains'),
    (233, 'i32', 4, 228, 'AccountCacheSize'),
    (237, 'bool', 1, 159, 'Setting159'),
    (238, 'bool', 1, 230, 'UseDNSCache'),
    (239, 'u8', 1, 231, 'AVOptions'),
    (240, 'raw', 2, -1, 'Reserved240'),
    (242, 'u16', 2, 12, 'NetworkTimeout'),
    (244, 'u8', 1, 13, 'Setting13'),
    (245, 'u8', 1, 14, 'Setting14'),
    (246, 'bool', 1, 15, 'Setting15'),
    (247, 'bool', 1, -1, 'Byte247'),
    (248, 'u16', 2, 17, 'LDAPSPort'),
    (250, 'u16', 2, 18, 'LDAPPort'),
    (252, 'u16', 2, 19, 'Port19'),
    (254, 'bool', 1, -1, 'Byte254'),
    (255, 'u8', 1, 21, 'DatabaseAllowed'),
    (256, 'text', 255, 22, 'TempFolder'),
    (512, 'text', 255, 23, 'MailFolder'),
    (768, 'text', 255, 24, 'LogFolder'),
    (1024, 'u16', 2, 25, 'POP3Port'),
    (1026, 'u16', 2, 26, 'POP3SPort'),
    (1028, 'u16', 2, 27, 'SMTPPort'),
    (1030, 'u16', 2, 28, 'IMAPSPort'),
    (1032, 'i32', 4, 29, 'TarpitMinutes'),
    (1036, 'u16', 2, 30, 'ControlHTTPPort'),
    (1038, 'u16', 2, 31, 'IMAPPort'),
    (1040, 'u16', 2, 32, 'HTTPSPort'),
    (1042, 'u16', 2, 33, 'Setting33'),
    (1044, 'raw', 3, -1, 'Reserved1044'),
    (1047, 'u8', 1, 37, 'Setting37'),
    (1048, 'text', 127, 38, 'Setting38'),
    (1176, 'text', 127, 39, 'HostNames'),
    (1304, 'text', 127, 40, 'DNSServers'),
    (1432, 'bool', 1, 41, 'Setting41'),
    (1433, 'bool', 1, 42, 'Setting42'),
    (1434, 'bool', 1, 43, 'Setting43'),
    (1435, 'bool', 1, 44, 'Setting44'),
    (1436, 'bool', 1, 45, 'Setting45'),
    (1437, 'bool', 1, 46, 'Setting46'),
    (1438, 'bool', 1, 47, 'Setting47'),
    (1439, 'bool', 1, 48, 'Setting48'),
    (1440, 'i32', 4, 49, 'Setting49'),
    (1444, 'bool', 1, -1, 'Byte1444'),
    (1445, 'bool', 1, 51, 'Setting51'),
    (1446, 'raw', 2, -1, 'Reserved1446'),
    (1448, 'i32', 4, 52, 'Setting52'),
    (1452, 'bool', 1, 53, 'Setting53'),
    (1453, 'bool', 1, 54, 'Setting54'),
    (1454, 'raw', 4, -1, 'Reserved1454'),
    (1458, 'u16', 2, 57, 'Setting57'),
    (1460, 'u8', 1, 58, 'Setting58'),
    (1461, 'u16', 2, 59, 'Setting59'),
    (1463, 'bool', 1, 60, 'Setting60'),
    (1464, 'bool', 1, 61, 'Setting61'),
    (1465, 'bool', 1, 62, 'Setting62'),
    (1466, 'bool', 1, 63, 'Setting63'),
    (1467, 'bool', 1, 64, 'Setting64'),
    (1468, 'raw', 4, -1, 'Reserved1468'),
    (1472, 'bool', 1, 150, 'Setting150'),
    (1473, 'bool', 1, 69, 'WelcomeMessage'),
    (1474, 'bool', 1, 70, 'UseHostNames'),
    (1475, 'bool', 1, 71, 'Setting71'),
    (1476, 'u8', 1, 72, 'DNSTimeout'),
    (1477, 'text', 31, 73, 'NoticeSenderAlias'),
    (1509, 'text', 31, 74, 'NoticeSenderName'),
    (1541, 'bool', 1, 75, 'Setting75'),
    (1542, 'bool', 1, 76, 'SingleProcessor'),
    (1543, 'bool', 1, 77, 'UseDefaultsFile'),
    (1544, 'i32', 4, 78, 'Setting78'),
    (1548, 'i32', 4, 79, 'Setting79'),
    (1552, 'i32', 4, 80, 'Setting80'),
    (1556, 'i32', 4, 81, 'Setting81'),
    (1560, 'i32', 4, 82, 'Setting82'),
    (1564, 'u16', 2, 83, 'Setting83'),
    (1566, 'u16', 2, 84, 'Setting84'),
    (1568, 'i32', 4, 85, 'Setting85'),
    (1572, 'bool', 1, 86, 'Setting86'),
    (1573, 'raw', 3, -1, 'Reserved1573'),
    (1576, 'i32', 4, 87, 'Setting87'),
    (1580, 'bool', 1, 88, 'SearchAllDomains'),
    (1581, 'bool', 1, 89, 'Setting89'),
    (1582, 'raw', 258, -1, 'Reserved1582'),
    (1840, 'bool', 1, 91, 'Setting91'),
    (1841, 'bool', 1, 92, 'Setting92'),
    (1842, 'text', 255, 93, 'Setting93'),
    (2098, 'bool', 1, 94, 'Setting94'),
    (2099, 'text', 255, 95, 'Setting95'),
    (2355, 'bool', 1, 96, 'Setting96'),
    (2356, 'text', 255, 97, 'DatabaseConnection'),
    (2612, 'bool', 1, 98, 'Setting98'),
    (2613, 'text', 255, 99, 'Setting99'),
    (2869, 'u8', 1, 100, 'LogModeKind0'),
    (2870, 'raw', 8, -1, 'Reserved2870'),
    (2878, 'i32', 4, 103, 'LogBufferSize'),
    (2882, 'i32', 4, 104, 'Setting104'),
    (2886, 'raw', 240, -1, 'Reserved2886'),
    (3126, 'u8', 1, 105, 'LogModeKind1'),
    (3127, 'text', 127, 106, 'Setting106'),
    (3255, 'text', 125, 107, 'LogDatabase'),
    (3381, 'bool', 1, 108, 'DatabaseLogging'),
    (3382, 'bool', 1, 109, 'LDAPMirror'),
    (3383, 'u8', 1, 110, 'LogModeKind3'),
    (3384, 'bool', 1, 111, 'Setting111'),
    (3385, 'text', 240, 154, 'Setting154'),
    (3626, 'bool', 1, 323, 'SentFolderCopies'),
    (3627, 'bool', 1, 153, 'Setting153'),
    (3628, 'bool', 1, 112, 'Setting112'),
    (3629, 'bool', 1, -1, 'Choice126B'),
    (3630, 'raw', 1, -1, 'Reserved3630'),
    (3631, 'bool', 1, 115, 'LoginNeedsDomain'),
    (3632, 'bool', 1, 116, 'Setting116'),
    (3633, 'u8', 1, 117, 'AccountStorage'),
    (3634, 'bool', 1, 118, 'Setting118'),
    (3635, 'u8', 1, 151, 'LogModeKind4'),
    (3636, 'bool', 1, 119, 'Setting119'),
    (3637, 'bool', 1, 120, 'Setting120'),
    (3638, 'bool', 1, 121, 'LoginAtSubstitutes'),
    (3639, 'raw', 1, -1, 'Reserved3639'),
    (3640, 'bool', 1, 123, 'LogToDebugger'),
    (3641, 'text', 127, 124, 'Setting124'),
    (3769, 'text', 127, 125, 'Setting125'),
    (3897, 'raw', 3, -1, 'Reserved3897'),
    (3900, 'bool', 1, 126, 'Choice126A'),
    (3901, 'text', 127, 127, 'Setting127'),
    (4029, 'text', 127, 128, 'Setting128'),
    (4157, 'text', 127, 129, 'Setting129'),
    (4285, 'raw', 3, -1, 'Reserved4285'),
    (4288, 'i32', 4, 130, 'Setting130'),
    (4292, 'raw', 284, 149, 'Schedule149'),
    (4576, 'bool', 1, 131, 'Setting131'),
    (4577, 'text', 255, 132, 'LocalNetworks'),
    (4833, 'raw', 3, -1, 'Reserved4833'),
    (4836, 'i32', 4, 134, 'Setting134'),
    (4840, 'raw', 2048, 148, 'Block148'),
    (6888, 'bool', 1, 135, 'AllowSTARTTLS'),
    (6889, 'bool', 1, 136, 'Setting136'),
    (6890, 'bool', 1, 137, 'Setting137'),
    (6891, 'raw', 103, -1, 'Reserved6891'),
    (6994, 'bool', 1, 160, 'Setting160'),
    (6995, 'bool', 1, 334, 'Setting334'),
    (6996, 'bool', 1, 333, 'Setting333'),
    (6997, 'bool', 1, 158, 'Setting158'),
    (6998, 'bool', 1, 155, 'PasswordRules'),
    (6999, 'u8', 1, 156, 'PasswordMinLength'),
    (7000, 'u8', 1, 157, 'PasswordMinDigits'),
    (7001, 'bool', 1, -1, 'DomainTableLayout'),
    (7002, 'raw', 1, -1, 'Reserved7002'),
    (7003, 'bool', 1, 139, 'Setting139'),
    (7004, 'u8', 1, 140, 'Setting140'),
    (7005, 'bool', 1, 141, 'Setting141'),
    (7006, 'bool', 1, 142, 'Setting142'),
    (7007, 'bool', 1, 143, 'Setting143'),
    (7008, 'u8', 1, 144, 'Setting144'),
    (7009, 'bool', 1, 145, 'Setting145'),
    (7010, 'raw', 2, -1, 'Reserved7010'),
    (7012, 'i32', 4, 146, 'Setting146'),
    (7016, 'i32', 4, 147, 'Setting147'),
    (7020, 'i32', 4, -1, 'DomainEntryCount'),
    (7024, 'raw', 12800, -1, 'LegacyDomainList'),
    (19824, 'raw', 160, -1, 'Reserved19824'),
    (19984, 'u8', 1, 233, 'Setting233'),
    (19985, 'u8', 1, 360, 'Setting360'),
    (19986, 'bool', 1, 234, 'Setting234'),
    (19987, 'u16', 2, 235, 'Setting235'),
    (19989, 'text', 50, 236, 'Setting236'),
    (20040, 'raw', 376, -1, 'Reserved20040'),
    (20416, 'u8', 1, 237, 'Setting237'),
    (20417, 'u8', 1, 238, 'Setting238'),
    (20418, 'raw', 2, -1, 'Reserved20418'),
    (20420, 'i32', 4, 239, 'Setting239'),
    (20424, 'i32', 4, 240, 'Setting240'),
    (20428, 'i32', 4, 241, 'Setting241'),
    (20432, 'bool', 1, 242, 'Setting242'),
    (20433, 'bool', 1, 243, 'LoginLockout'),
    (20434, 'raw', 2, -1, 'Reserved20434'),
    (20436, 'i32', 4, 244, 'LockoutAttempts'),
    (20440, 'i32', 4, 245, 'LockoutMinutes'),
    (20444, 'raw', 1, -1, 'Reserved20444'),
    (20445, 'u8', 1, 247, 'PasswordMinSpecial'),
    (20446, 'raw', 402, -1, 'Reserved20446'),
    (20848, 'bool', 1, 248, 'HidePasswords'),
    (20849, 'bool', 1, 249, 'ShowFlaggedPasswords'),
    (20850, 'bool', 1, 250, 'Setting250'),
    (20851, 'raw', 1, -1, 'Reserved20851'),
    (20852, 'i32', 4, 251, 'Setting251'),
    (20856, 'bool', 1, 252, 'Setting252'),
    (20857, 'bool', 1, 254, 'BackupMailFolder'),
    (20858, 'bool', 1, 255, 'Setting255'),
    (20859, 'text', 255, 256, 'Setting256'),
    (21115, 'bool', 1, 257, 'Setting257'),
    (21116, 'text', 255, 258, 'Setting258'),
    (21372, 'i32', 4, 298, 'Setting298'),
    (21376, 'bool', 1, 259, 'Setting259'),
    (21377, 'bool', 1, 260, 'Setting260'),
    (21378, 'bool', 1, 261, 'Setting261'),
    (21379, 'bool', 1, 262, 'Setting262'),
    (21380, 'bool', 1, 263, 'Setting263'),
    (21381, 'bool', 1, 264, 'Setting264'),
    (21382, 'bool', 1, 265, 'Setting265'),
    (21383, 'bool', 1, 267, 'Setting267'),
    (21384, 'u16', 2, 268, 'FTPPort'),
    (21386, 'u16', 2, 269, 'FTPSPort'),
    (21388, 'raw', 1, -1, 'Reserved21388'),
    (21389, 'u8', 1, 270, 'LogModeKind8'),
    (21390, 'u8', 1, 271, 'LogModeKind2'),
    (21391, 'u8', 1, 272, 'Setting272'),
    (21392, 'i32', 4, 273, 'AVGateLimit'),
    (21396, 'i32', 4, 274, 'Setting274'),
    (21400, 'i32', 4, 275, 'Setting275'),
    (21404, 'i32', 4, 276, 'Setting276'),
    (21408, 'i32', 4, 277, 'Setting277'),
    (21412, 'i32', 4, 278, 'Setting278'),
    (21416, 'i32', 4, 279, 'Setting279'),
    (21420, 'i32', 4, 280, 'Setting280'),
    (21424, 'i32', 4, 281, 'Setting281'),
    (21428, 'raw', 64, -1, 'Reserved21428'),
    (21492, 'bool', 1, 282, 'Setting282'),
    (21493, 'text', 255, 283, 'Setting283'),
    (21749, 'bool', 1, 284, 'Setting284'),
    (21750, 'raw', 2, -1, 'Reserved21750'),
    (21752, 'i32', 4, 285, 'Setting285'),
    (21756, 'i32', 4, 286, 'Setting286'),
    (21760, 'i32', 4, 287, 'Setting287'),
    (21764, 'i32', 4, 288, 'POP3ClientThrottle'),
    (21768, 'i32', 4, 289, 'IMAPClientThrottle'),
    (21772, 'i32', 4, 290, 'Setting290'),
    (21776, 'i32', 4, 291, 'Setting291'),
    (21780, 'i32', 4, 292, 'Setting292'),
    (21784, 'i32', 4, 293, 'Setting293'),
    (21788, 'i32', 4, 294, 'Setting294'),
    (21792, 'raw', 72, -1, 'Reserved21792'),
    (21864, 'text', 255, 295, 'Setting295'),
    (22120, 'bool', 1, 296, 'Setting296'),
    (22121, 'u8', 1, -1, 'PathDelimiter'),
    (22122, 'u8', 1, 4098, 'Platform'),
    (22123, 'bool', 1, 297, 'Setting297'),
    (22124, 'i32', 4, 299, 'Setting299'),
    (22128, 'i32', 4, 300, 'Setting300'),
    (22132, 'i32', 4, 301, 'LogSizeLimit'),
    (22136, 'i32', 4, 302, 'DNSAttempts'),
    (22140, 'bool', 1, 303, 'MailboxPrefixFolders'),
    (22141, 'u8', 1, 304, 'MailboxPrefixLength'),
    (22142, 'i32', 4, 306, 'DNSCacheSize'),
    (22146, 'i32', 4, 335, 'Setting335'),
    (22150, 'i32', 4, 336, 'Setting336'),
    (22154, 'i32', 4, 337, 'Setting337'),
    (22158, 'i32', 4, 338, 'Setting338'),
    (22162, 'i32', 4, 339, 'Setting339'),
    (22166, 'i32', 4, 340, 'Setting340'),
    (22170, 'i32', 4, 341, 'Setting341'),
    (22174, 'i32', 4, 342, 'Setting342'),
    (22178, 'i32', 4, 345, 'Setting345'),
    (22182, 'i32', 4, 346, 'Setting346'),
    (22186, 'i32', 4, 347, 'Setting347'),
    (22190, 'i32', 4, 348, 'Setting348'),
    (22194, 'i32', 4, 343, 'Setting343'),
    (22198, 'i32', 4, 344, 'Setting344'),
    (22202, 'bool', 1, 307, 'NoTarpit'),
    (22203, 'bool', 1, 308, 'Setting308'),
    (22204, 'u8', 1, 309, 'UseAvast'),
    (22205, 'u8', 1, 312, 'Setting312'),
    (22206, 'u8', 1, 310, 'UseSymantec'),
    (22207, 'u8', 1, 311, 'UseAVG'),
    (22208, 'raw', 4, -1, 'Reserved22208'),
    (22212, 'bool', 1, 313, 'Setting313'),
    (22213, 'i32', 4, 314, 'FilterGateLimit'),
    (22217, 'u16', 2, 316, 'Port316'),
    (22219, 'u16', 2, 315, 'Setting315'),
    (22221, 'bool', 1, 317, 'Setting317'),
    (22222, 'bool', 1, 318, 'Setting318'),
    (22223, 'text', 63, 319, 'SRSText'),
    (22287, 'text', 255, 320, 'Setting320'),
    (22543, 'raw', 284, 321, 'Schedule321'),
    (22827, 'i32', 4, 322, 'Setting322'),
    (22831, 'i32', 4, 325, 'Setting325'),
    (22835, 'i32', 4, 324, 'Setting324'),
    (22839, 'u8', 1, 351, 'LogModeKind9'),
    (22840, 'bool', 1, 352, 'Setting352'),
    (22841, 'i32', 4, 353, 'Setting353'),
    (22845, 'text', 255, 354, 'Setting354'),
    (23101, 'raw', 284, 355, 'Schedule355'),
    (23385, 'bool', 1, 356, 'Setting356'),
    (23386, 'i32', 4, 358, 'FourthGateLimit'),
    (23390, 'i32', 4, 359, 'Setting359'),
    (23394, 'u8', 1, 362, 'Setting362'),
    (23395, 'raw', 8, -1, 'Reserved23395'),
    (23403, 'bool', 1, 363, 'Setting363'),
    (23404, 'bool', 1, 365, 'Setting365'),
    (23405, 'text', 255, 366, 'MigrationServer'),
    (23661, 'text', 255, 367, 'Setting367'),
    (23917, 'text', 255, 368, 'Setting368'),
    (24173, 'raw', 8, -1, 'Reserved24173'),
    (24181, 'bool', 1, 369, 'Setting369'),
    (24182, 'u8', 1, 370, 'Setting370'),
    (24183, 'bool', 1, 371, 'Setting371'),
    (24184, 'bool', 1, 372, 'Setting372'),
    (24185, 'u8', 1, 373, 'Setting373'),
    (24186, 'u8', 1, 364, 'LookupSeparator'),
    (24187, 'raw', 284, 374, 'Schedule374'),
    (24471, 'raw', 284, 382, 'Schedule382'),
    (24755, 'u16', 2, -1, 'Word24755'),
    (24757, 'raw', 1, -1, 'Reserved24757'),
]

_FIXED = {'bool': ('<B', 1), 'u8': ('<B', 1), 'u16': ('<H', 2), 'i32': ('<i', 4)}


def field_size(kind, capacity):
    if kind == 'text':
        return capacity + 1
    if kind == 'raw':
        return capacity
    return _FIXED[kind][1]


def field_key(offset, ident):
    return str(ident) if ident >= 0 else '@%d' % offset


def scramble(data, start=0):
    """Returns `data` XORed with the table, phase `start`; its own inverse."""
    return bytes(b ^ SCRAMBLE_TABLE[(i + start) % 16] for i, b in enumerate(data))


def check_table():
    """Raises ValueError unless the rows cover every byte once, in order,
    with unique ids and keys."""
    pos = 0
    keys = set()
    for offset, kind, capacity, ident, name in FIELDS:
        if offset != pos:
            raise ValueError('row %s starts at %d, want %d' % (name, offset, pos))
        key = field_key(offset, ident)
        if key in keys:
            raise ValueError('key %s twice' % key)
        keys.add(key)
        pos += field_size(kind, capacity)
    if pos != RECORD_SIZE:
        raise ValueError('rows end at %d, want %d' % (pos, RECORD_SIZE))


def decode(plain):
    """Reads the fields that lie wholly inside the unscrambled bytes `plain`."""
    values = {}
    for offset, kind, capacity, ident, _name in FIELDS:
        end = offset + field_size(kind, capacity)
        if end > len(plain):
            continue
        chunk = plain[offset:end]
        if kind == 'text':
            values[field_key(offset, ident)] = bytes(chunk[1:1 + min(chunk[0], capacity)])
        elif kind == 'raw':
            values[field_key(offset, ident)] = bytes(chunk)
        elif kind == 'bool':
            values[field_key(offset, ident)] = 1 if chunk[0] else 0
        else:
            values[field_key(offset, ident)] = struct.unpack(_FIXED[kind][0], chunk)[0]
    return values


def encode(values):
    """Builds the 24758 plain bytes from a dict key -> value; missing keys are
    zero. Raises ValueError on an unknown key, a value of the wrong type, a
    number out of range or a text longer than its capacity."""
    known = {field_key(r[0], r[3]) for r in FIELDS}
    unknown = set(values) - known
    if unknown:
        raise ValueError('unknown keys: %s' % sorted(unknown)[:10])
    out = bytearray(RECORD_SIZE)
    for offset, kind, capacity, ident, name in FIELDS:
        key = field_key(offset, ident)
        if key not in values:
            continue
        v = values[key]
        if kind == 'text':
            if not isinstance(v, (bytes, bytearray)) or len(v) > capacity:
                raise ValueError('%s: want at most %d bytes' % (name, capacity))
            out[offset] = len(v)
            out[offset + 1:offset + 1 + len(v)] = v
        elif kind == 'raw':
            if not isinstance(v, (bytes, bytearray)) or len(v) != capacity:
                raise ValueError('%s: want exactly %d bytes' % (name, capacity))
            out[offset:offset + capacity] = v
        else:
            if not isinstance(v, int) or (kind == 'bool' and v not in (0, 1)):
                raise ValueError('%s: bad value %r' % (name, v))
            try:
                out[offset:offset + _FIXED[kind][1]] = struct.pack(_FIXED[kind][0], v)
            except struct.error as e:
                raise ValueError('%s: %s' % (name, e)) from e
    return bytes(out)


def read_file(path):
    """Reads a settings file: dict key -> value of the fields it holds whole."""
    with open(path, 'rb') as f:
        stored = f.read(RECORD_SIZE)
    return decode(scramble(stored))


def write_file(path, values, size=RECORD_SIZE):
    """Writes a settings file of the first `size` bytes of the scrambled record."""
    if not 0 <= size <= RECORD_SIZE:
        raise ValueError('size %d out of range' % size)
    with open(path, 'wb') as f:
        f.write(scramble(encode(values))[:size])


def to_json(values):
    return {k: (v.hex() if isinstance(v, (bytes, bytearray)) else v) for k, v in values.items()}


def from_json(obj):
    kinds = {field_key(r[0], r[3]): r[1] for r in FIELDS}
    values = {}
    for k, v in obj.items():
        if kinds.get(k) in ('text', 'raw'):
            if not isinstance(v, str):
                raise ValueError('%s: want a hex text' % k)
            values[k] = bytes.fromhex(v)
        else:
            values[k] = v
    return values


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    sub = parser.add_subparsers(dest='command', required=True)
    dump = sub.add_parser('dump', help='print every field of FILE as JSON')
    dump.add_argument('file')
    write = sub.add_parser('write', help='write FILE from JSON values')
    write.add_argument('file')
    write.add_argument('json', nargs='?', default='-')
    write.add_argument('--size', type=int, default=RECORD_SIZE)
    args = parser.parse_args(argv)
    try:
        if args.command == 'dump':
            json.dump(to_json(read_file(args.file)), sys.stdout, sort_keys=True)
            sys.stdout.write('\n')
        else:
            if args.json == '-':
                obj = json.load(sys.stdin)
            else:
                with open(args.json, encoding='utf-8') as f:
                    obj = json.load(f)
            write_file(args.file, from_json(obj), args.size)
    except (OSError, ValueError) as e:
        print('settings_reader: %s' % e, file=sys.stderr)
        return 1
    return 0


check_table()

if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
