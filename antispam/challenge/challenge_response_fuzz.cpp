// libFuzzer target of the challenge-response readers: "challenge.dat", a
// held message's envelope, and the texts the management methods take
// (folder names, typed codes). The first byte picks what the rest is. What
// must hold: a record is read only from 1024 bytes or more, and re-encoding
// it gives those 1024 bytes back for a well-formed record; an envelope has a
// count in 1..65535 and survives its own writer; a folder path is empty or
// lies below the challenge root, never the root for a non-empty name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/challenge/challenge_response.h"
#include "antispam/spam_settings.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "store/config/config_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    store::FuzzConfigDir();
    antispam::LoadSpamSettings("", false);
    return antispam::GetChallengeFolderPath("");
  }();
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto record = antispam::DecodeChallengeRecord(input);
      base::FuzzCheck(record.has_value() == (input.size() >= antispam::kChallengeRecordSize));
      if (record) {
        const std::string again = antispam::EncodeChallengeRecord(*record);
        base::FuzzCheck(again.size() == antispam::kChallengeRecordSize);
        const auto twice = antispam::DecodeChallengeRecord(again);
        base::FuzzCheck(twice && twice->sender == record->sender.substr(0, twice->sender.size()));
        // Read from its folder too, as an authorisation reads it (no db.so:
        // nothing can be released).
        const std::string folder = base::FuzzScratchDir() + "/spam/challenge/fuzz";
        base::ForceDirectories(folder);
        base::WriteFileForFuzz(folder + "/challenge.dat", std::string(input));
        base::FuzzCheck(!antispam::AuthorizeChallenge("fuzz", record->code, false));
      }
      break;
    }
    case 1: {
      const auto env = antispam::ParseHeldEnvelope(input);
      if (env) {
        base::FuzzCheck(env->count >= 1 && env->count <= 65535);
        const auto again = antispam::ParseHeldEnvelope(antispam::FormatHeldEnvelope(*env));
        base::FuzzCheck(again && again->count == env->count);
      }
      break;
    }
    default: {
      const size_t cut = input.find('\n');
      const std::string_view name = input.substr(0, cut);
      const std::string path = antispam::GetChallengeFolderPath(name);
      if (!name.empty() && !path.empty()) {
        base::FuzzCheck(path.size() > root.size() && path.compare(0, root.size(), root) == 0);
        const std::string rest = path.substr(root.size(), path.size() - root.size() - 1);
        base::FuzzCheck(rest != "." && rest != ".." && rest.find_first_of("\\/") == std::string::npos);
      }
      const std::string_view code = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
      (void)antispam::ChallengeCodeMatches(code, "ABCD 2F3H");
      (void)antispam::AuthorizeChallenge(name, code, false);
      break;
    }
  }
  return 0;
}
