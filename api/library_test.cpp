#include "api/library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "net/component_control.h"

namespace api {
namespace {

// Records every request to a component; Control answers `control_reached`.
class RecordingChannel final : public net::ComponentChannel {
 public:
  RecordingChannel() : previous_(net::SetComponentChannel(this)) {}
  ~RecordingChannel() override { net::SetComponentChannel(previous_); }

  bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) override {
    calls.push_back("notify " + std::to_string(component) + " " + std::to_string(msg) + " " + std::to_string(wparam) +
                    " " + std::to_string(lparam));
    return component == 2 && control_reached;
  }
  int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t, uint32_t) override {
    calls.push_back("send " + std::to_string(component) + " " + std::to_string(msg));
    return 0;
  }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }

  std::vector<std::string> calls;
  bool control_reached = true;

 private:
  net::ComponentChannel* previous_;
};

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(LibraryTest, UpdateConfigurationTellsEveryComponentInOrder) {
  RecordingChannel channel;
  EXPECT_EQ(UpdateConfigurationNow(), 1);
  EXPECT_EQ(channel.calls, (std::vector<std::string>{"notify 0 1280 0 0", "notify 1 1280 0 0", "notify 4 1280 0 0",
                                                     "notify 3 1280 0 0", "notify 2 1280 0 0"}));
  channel.control_reached = false;
  EXPECT_EQ(UpdateConfigurationNow(), 0) << "the result is Control's";
  channel.calls.clear();
  channel.control_reached = true;
  EXPECT_EQ(ReloadServicesNow(), 1);
  EXPECT_EQ(channel.calls, (std::vector<std::string>{"notify 2 1299 0 0"}));
}

TEST(LibraryTest, DoneSavesOnlyUnsavedChanges) {
  TestInstallation inst;
  RecordingChannel channel;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  const std::string settings = inst.file("config/settings.cfg");
  DoneLibrary();
  EXPECT_EQ(SizeOf(settings), 0) << "nothing to save: nothing written";
  EXPECT_TRUE(channel.calls.empty()) << "and nobody told";

  ASSERT_EQ(SetConfigSettingImpl(11, "done.example", 12), 0);
  EXPECT_TRUE(HasUnsavedChanges());
  DoneLibrary();
  EXPECT_EQ(SizeOf(settings), 24758);
  EXPECT_FALSE(HasUnsavedChanges());
  EXPECT_EQ(channel.calls.size(), 5u);
}

TEST(LibraryTest, FailedSaveKeepsTheChangesUnsaved) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  ASSERT_EQ(SetConfigSettingImpl(11, "kept.example", 12), 0);
  // The configuration folder is replaced by a file: nothing can be written.
  ASSERT_EQ(std::rename(inst.file("config").c_str(), inst.file("config.moved").c_str()), 0);
  std::ofstream(inst.file("config")) << "not a folder";
  SaveConfigNow();
  EXPECT_TRUE(HasUnsavedChanges());
  std::remove(inst.file("config").c_str());
  ASSERT_EQ(std::rename(inst.file("config.moved").c_str(), inst.file("config").c_str()), 0);
  SaveConfigNow();
  EXPECT_FALSE(HasUnsavedChanges());
  EXPECT_EQ(SizeOf(inst.file("config/settings.cfg")), 24758);
}

TEST(LibraryTest, InitRetriesAfterAFailedLoad) {
  TestInstallation inst(false);
  EXPECT_EQ(InitLibrary(inst.path()), -4);
  EXPECT_FALSE(IsInitialised());
  std::ofstream(inst.file("config/settings.cfg"));
  EXPECT_EQ(InitLibrary(inst.path()), 0);
  EXPECT_TRUE(IsInitialised());
}

TEST(LibraryTest, InitReloadsAFileReplacedWithinTheSameSecond) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  const std::string settings = inst.file("config/settings.cfg");
  auto server_name = [] {
    char buf[256] = {};
    const int32_t n = GetConfigSettingImpl(11, buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
  };
  ASSERT_EQ(SetConfigSettingImpl(11, "first.example", 13), 0);
  SaveConfigNow();
  std::string first;
  {
    std::ifstream in(settings, std::ios::binary);
    first.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(SetConfigSettingImpl(11, "other.example", 13), 0);
  SaveConfigNow();
  EXPECT_EQ(InitLibrary(inst.path()), 0);
  EXPECT_EQ(server_name(), "other.example") << "the library's own save is no change";

  // Another program puts the first file back by rename, with the same size
  // and the same modification time as the file the library wrote.
  struct stat saved {};
  ASSERT_EQ(stat(settings.c_str(), &saved), 0);
  std::ofstream(settings + ".new", std::ios::binary) << first;
  const timespec times[2] = {saved.st_atim, saved.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (settings + ".new").c_str(), times, 0), 0);
  ASSERT_EQ(std::rename((settings + ".new").c_str(), settings.c_str()), 0);
  EXPECT_EQ(InitLibrary(inst.path()), 0);
  EXPECT_EQ(server_name(), "first.example");
}

}  // namespace
}  // namespace api
