// scan_settings.cpp - the settings of one virus scan.
#include "antivirus/scan_settings.h"

#include <initializer_list>

#include "base/string_unit.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"

namespace antivirus {

namespace {

// Setting ids (and the one byte without an id).
constexpr int32_t kSelection = 231;          // byte 239
constexpr int32_t kWholeMessage = 15;        // byte 246
constexpr uint32_t kUseEnginesOffset = 247;  // no setting id
constexpr int32_t kSkipExternal = 159;       // byte 237: 0 runs the external scanners
constexpr int32_t kBlockedTypes = 267;       // byte 21383
constexpr int32_t kRemoveInfected = 14;      // byte 245: 2 removes named infected parts
constexpr int32_t kRepair = 158;             // byte 6997
constexpr int32_t kQuarantine = 51;          // byte 1445
constexpr int32_t kQuarantineList = 125;     // text at 3769
constexpr int32_t kQuarantineParts = 217;    // byte 210
constexpr int32_t kDetailLog = 151;          // byte 3635
constexpr int32_t kTempFolder = 22;          // text at 256
constexpr int32_t kPasswordIsVirus = 172;    // byte 148

constexpr const base::FieldDef& Field(int32_t id) { return *store::SettingsRecord::FieldById(id); }
constexpr bool AllFields(std::initializer_list<int32_t> ids) {
  for (const int32_t id : ids) {
    if (!base::HasFieldId(store::kSettingsFields, id)) return false;
  }
  return true;
}
// Every id above names a field of the record's table (settings_record.h).
static_assert(AllFields({kSelection, kWholeMessage, kSkipExternal, kBlockedTypes, kRemoveInfected, kRepair, kQuarantine,
                         kQuarantineList, kQuarantineParts, kDetailLog, kTempFolder, kPasswordIsVirus}));

}  // namespace

VirusScanSettings ReadVirusScanSettings() {
  VirusScanSettings v = store::TheConfig().ReadSettings([](const store::SettingsRecord& s) {
    auto byte = [&s](int32_t id) { return s.GetByte(Field(id).offset); };
    auto text = [&s](int32_t id) { return s.GetText(Field(id).offset, Field(id).capacity); };
    VirusScanSettings r;
    r.selection = byte(kSelection);
    r.whole_message = byte(kWholeMessage) != 0;
    r.use_engines = s.GetByte(kUseEnginesOffset) != 0;
    r.run_external = byte(kSkipExternal) == 0;
    r.blocked_types = byte(kBlockedTypes) != 0;
    r.remove_infected = byte(kRemoveInfected) == 2;
    r.repair = byte(kRepair) != 0;
    r.quarantine = byte(kQuarantine) != 0;
    r.quarantine_list = text(kQuarantineList);
    r.quarantine_parts = byte(kQuarantineParts) != 0;
    r.detail_log = byte(kDetailLog) != 0;
    r.temp_folder = text(kTempFolder);
    r.engines.password_is_virus = byte(kPasswordIsVirus) != 0;
    return r;
  });
  v.temp_folder = store::InstallRelative(base::Trim(v.temp_folder));
  v.lists = CurrentScanLists();
  return v;
}

}  // namespace antivirus
