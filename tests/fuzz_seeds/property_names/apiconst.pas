// The setting ids of the management interface as named constants.
// Global settings by name, domain settings by name, account settings with
// the prefix u_; the comment names the type of the setting's value.
// Generated from the record field tables at build time; do not edit.
unit apiconst;

interface

const
  ServerName = 11; // string
  AVArchivePasswordIsVirus = 172; // integer
  DecodeIDNDomains = 173; // integer
  Setting174 = 174; // integer
  Setting175 = 175; // integer
  NoDatabaseLock = 176; // integer
  LogModeKind7 = 177; // integer
  Setting178 = 178; // integer
  MapAddressLiterals = 179; // integer
  PreferIPv6 = 180; // integer
  ChallengeOptions = 181; // integer
  Setting182 = 182; // integer
  PasswordNotAlias = 183; // integer
  Setting184 = 184; // integer
  Setting185 = 185; // integer
  Setting186 = 186; // integer
  AntiSpamOrderOnDownload = 187; // integer
  AntiSpamOptions = 188; // integer
  Setting189 = 189; // integer
  Setting190 = 190; // integer
  Setting191 = 191; // integer
  Setting192 = 192; // integer
  Setting193 = 193; // integer
  Setting194 = 194; // integer
  Setting195 = 195; // integer
  Setting196 = 196; // integer
  Setting197 = 197; // integer
  ExternalBypassLocal = 198; // integer
  Setting199 = 199; // integer
  Setting200 = 200; // integer
  Setting201 = 201; // integer
// the prefix u_; the comment names the type of the setting's value.
  DomainExpirationDate = 22; // date
  u_AccountType = 0; // integer
  u_AntiSpamIndex = 1; // integer
  u_FullName = 2; // string
  u_Aliases = 3; // string
  u_ServicesAccessAV = 4; // integer
  u_Comment = 5; // string
  HexValue = $1F; // integer
  Odd = 12 = 13; // string
  SERVERNAME = 99; // date
implementation
end.
