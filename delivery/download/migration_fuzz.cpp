// libFuzzer target for "migrate.dat" and the POP3 component's reply to the
// statistics request: the input is a file's content as a corrupt or hostile
// disk may hold it, and the same bytes as a reply from a hostile peer. Every
// whole record is read, must round-trip through its stored form and keep
// its texts within their fields; the reply decodes into a block whose
// settings values are formed for every id. The file is then stored in the
// scratch configuration folder and the first record is updated there:
// the list must keep its record count and its other bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "delivery/download/migration.h"
#include "store/config/config_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const std::vector<delivery::MigrationRecord> records = delivery::ParseMigrationFile(file);
  base::FuzzCheck(records.size() == size / delivery::kMigrationRecordSize);
  for (size_t i = 0; i < records.size(); ++i) {
    const delivery::MigrationRecord& r = records[i];
    base::FuzzCheck(delivery::MigrationRecordStored(r) ==
                    file.substr(i * delivery::kMigrationRecordSize, delivery::kMigrationRecordSize));
    base::FuzzCheck(r.Login().size() <= delivery::kMigrationLoginCapacity);
    base::FuzzCheck(r.Password().size() <= delivery::kMigrationPasswordCapacity);
    base::FuzzCheck(r.Address().size() <= delivery::kMigrationAddressCapacity);
    base::FuzzCheck(r.Target().size() <= delivery::kMigrationTargetCapacity);
  }

  const delivery::MigrationStats stats =
      delivery::DecodeMigrationStats(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  const auto block = delivery::EncodeMigrationStats(stats);
  for (size_t i = 0; i < 20 && i < size; ++i) base::FuzzCheck(block[i] == static_cast<std::byte>(data[i]));
  for (int32_t id = 374; id <= 382; ++id) (void)delivery::MigrationSettingValue(stats, id);

  if (records.empty() || records.size() > 64) return 0;
  const std::string& config = store::FuzzConfigDir();
  base::WriteFileForFuzz(config + "/migrate.dat", file);
  const std::string login = records[0].Login();
  const std::string password = records[0].Password();
  const bool updated = delivery::UpdateMigrationRecord(login, password, 2, "fuzz@example.com");
  base::FuzzCheck(updated == !login.empty());
  const std::vector<delivery::MigrationRecord> after =
      delivery::ParseMigrationFile(base::ReadFileForTest(config + "/migrate.dat"));
  base::FuzzCheck(after.size() == records.size());
  if (updated) {
    delivery::MigrationRecord want = records[0];
    want.SetState(2);
    want.SetTarget("fuzz@example.com");
    base::FuzzCheck(after[0] == want);
  }
  return 0;
}
