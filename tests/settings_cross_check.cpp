// settings_cross_check.cpp - the C++ settings field table against the
// independent Python reader and writer (tests/settings_reader.py).
//
//   settings_cross_check PYTHON SCRIPT [gtest flags]
//
// Both directions: a record filled with distinct pseudo-random values in
// every field is stored by the C++ code and dumped by the script, field by
// field; then the script writes files (the full size and the older 20344-byte
// size) from given values and the C++ side reads them back. The seed is
// printed (MAILSUITE_SEED=N repeats a run); rows are keyed as the script
// keys them ("<id>" or "@<offset>").
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/files/atomic_file.h"
#include "base/test_support.h"
#include "store/config/settings_record.h"

namespace {

using base::FieldDef;
using base::FieldKind;
using store::kSettingsFields;
using store::SettingsRecord;

std::string g_python;
std::string g_script;

std::string Key(const FieldDef& f) { return f.id >= 0 ? std::to_string(f.id) : "@" + std::to_string(f.offset); }

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `command` with `input` on its standard input (when not null) or
// capturing its standard output; returns the exit status.
int RunCommand(const std::string& command, const std::string* input, std::string* output) {
  FILE* p = popen(command.c_str(), input != nullptr ? "w" : "r");
  if (p == nullptr) return -1;
  if (input != nullptr) {
    fwrite(input->data(), 1, input->size(), p);
  } else {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  }
  return pclose(p);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The script's JSON: one flat object of texts (hex) and integers.
using JsonValue = std::variant<int64_t, std::string>;

std::optional<std::map<std::string, JsonValue>> ParseFlatJson(std::string_view s) {
  std::map<std::string, JsonValue> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  };
  auto string = [&]() -> std::optional<std::string> {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    size_t end = s.find('"', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string v(s.substr(i + 1, end - i - 1));
    if (v.find('\\') != std::string::npos) return std::nullopt;  // never produced
    i = end + 1;
    return v;
  };
  skip();
  if (i >= s.size() || s[i++] != '{') return std::nullopt;
  skip();
  if (i < s.size() && s[i] == '}') return out;
  while (true) {
    skip();
    auto key = string();
    if (!key) return std::nullopt;
    skip();
    if (i >= s.size() || s[i++] != ':') return std::nullopt;
    skip();
    if (i < s.size() && s[i] == '"') {
      auto v = string();
      if (!v) return std::nullopt;
      out[*key] = *v;
    } else {
      size_t start = i;
      if (i < s.size() && s[i] == '-') ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == start) return std::nullopt;
      out[*key] = std::stoll(std::string(s.substr(start, i - start)));
    }
    skip();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') return out;
    return std::nullopt;
  }
}

// Every field gets a value of its own kind: texts of random length (a third
// of them full) and random bytes, on/off 0 or 1, numbers over their range,
// blocks and reserved stretches random bytes.
SettingsRecord RandomRecord(uint32_t seed) {
  std::mt19937 gen(seed);
  auto byte = [&] { return static_cast<char>(gen() & 0xFF); };
  SettingsRecord rec;
  int texts = 0;
  for (const FieldDef& f : kSettingsFields) {
    switch (f.kind) {
      case FieldKind::kShortText: {
        uint32_t len = (texts++ % 3 == 0) ? f.capacity : gen() % (f.capacity + 1);
        std::string t;
        for (uint32_t i = 0; i < len; ++i) t += byte();
        rec.SetText(f.offset, f.capacity, t);
        break;
      }
      case FieldKind::kRaw:
        for (uint32_t i = 0; i < f.capacity; ++i) rec.span()[f.offset + i] = std::byte(byte());
        break;
      case FieldKind::kBool: rec.SetBool(f.offset, (gen() & 1) != 0); break;
      case FieldKind::kByte: rec.SetByte(f.offset, static_cast<uint8_t>(gen())); break;
      case FieldKind::kUInt16: rec.SetU16(f.offset, static_cast<uint16_t>(gen())); break;
      case FieldKind::kInt32: rec.SetI32(f.offset, static_cast<int32_t>(gen())); break;
      default: ADD_FAILURE() << f.name << ": a kind the settings table does not use";
    }
  }
  return rec;
}

std::string ValueText(const JsonValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return "\"" + std::get<std::string>(v) + "\"";
}

// Compares the fields of `rec` with the script's values: every row must be
// present with the same value (texts and blocks as hex).
void ExpectSameFields(const SettingsRecord& rec, const std::map<std::string, JsonValue>& got, size_t covered) {
  size_t expected_rows = 0;
  for (const FieldDef& f : kSettingsFields) {
    if (f.offset + base::FieldSize(f) > covered) {
      EXPECT_EQ(got.count(Key(f)), 0u) << f.name << ": reported past the end of the file";
      continue;
    }
    ++expected_rows;
    auto it = got.find(Key(f));
    if (it == got.end()) {
      ADD_FAILURE() << f.name << " (" << Key(f) << "): missing from the script's dump";
      continue;
    }
    base::FieldValue mine = rec.Get(f);
    JsonValue want = std::holds_alternative<std::string>(mine) ? JsonValue(Hex(std::get<std::string>(mine)))
                                                               : JsonValue(std::get<int64_t>(mine));
    EXPECT_EQ(it->second, want) << f.name << " (" << Key(f) << "): script got " << ValueText(it->second) << ", C++ has "
                                << ValueText(want);
  }
  EXPECT_EQ(got.size(), expected_rows);
}

std::string ValuesJson(const SettingsRecord& rec) {
  std::string json = "{";
  for (const FieldDef& f : kSettingsFields) {
    if (json.size() > 1) json += ", ";
    json += "\"" + Key(f) + "\": ";
    base::FieldValue v = rec.Get(f);
    if (const auto* s = std::get_if<std::string>(&v)) {
      json += "\"" + Hex(*s) + "\"";
    } else {
      json += std::to_string(std::get<int64_t>(v));
    }
  }
  return json + "}";
}

std::span<const std::byte> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

class SettingsCrossCheck : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    file_ = dir_.path() + "/settings.cfg";
    const char* fixed = std::getenv("MAILSUITE_SEED");
    seed_ = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
    std::printf("seed %u\n", seed_);
  }
  std::optional<std::map<std::string, JsonValue>> Dump() {
    std::string out;
    int rc =
        RunCommand(ShellQuote(g_python) + " " + ShellQuote(g_script) + " dump " + ShellQuote(file_), nullptr, &out);
    EXPECT_EQ(rc, 0) << "dump failed";
    auto parsed = ParseFlatJson(out);
    EXPECT_TRUE(parsed.has_value()) << "unreadable dump: " << out.substr(0, 200);
    return parsed;
  }
  void Write(const SettingsRecord& values, size_t size) {
    std::string json = ValuesJson(values);
    int rc = RunCommand(ShellQuote(g_python) + " " + ShellQuote(g_script) + " write " + ShellQuote(file_) +
                            " - --size " + std::to_string(size),
                        &json, nullptr);
    ASSERT_EQ(rc, 0) << "write failed";
  }

  base::TempDirForTest dir_;
  std::string file_;
  uint32_t seed_ = 0;
};

TEST_F(SettingsCrossCheck, CppWritesScriptReads) {
  const SettingsRecord rec = RandomRecord(seed_);
  const auto image = rec.StoredImage();
  ASSERT_TRUE(
      base::ReplaceFile(file_, std::string_view(reinterpret_cast<const char*>(image.data()), image.size())).ok());
  auto got = Dump();
  ASSERT_TRUE(got.has_value());
  ExpectSameFields(rec, *got, store::kSettingsSize);
}

TEST_F(SettingsCrossCheck, ScriptWritesCppReads) {
  const SettingsRecord values = RandomRecord(seed_);
  ASSERT_NO_FATAL_FAILURE(Write(values, store::kSettingsSize));
  const std::string file = base::ReadFileForTest(file_);
  ASSERT_EQ(file.size(), store::kSettingsSize);
  // Both writers zero a text's unused bytes, so the files agree byte for byte.
  const auto image = values.StoredImage();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), AsBytes(file).begin()))
      << "the script's file differs from the C++ stored image";
  SettingsRecord rec;
  EXPECT_EQ(rec.LoadStored(AsBytes(file)), store::kSettingsSize);
  for (const FieldDef& f : kSettingsFields) {
    EXPECT_EQ(rec.Get(f), values.Get(f)) << f.name << " (" << Key(f) << ")";
  }
}

TEST_F(SettingsCrossCheck, OlderSizeFileFillsOnlyThePrefix) {
  const SettingsRecord values = RandomRecord(seed_);
  const SettingsRecord previous = RandomRecord(seed_ + 1);
  ASSERT_NO_FATAL_FAILURE(Write(values, store::kSettingsLegacySize));
  const std::string file = base::ReadFileForTest(file_);
  ASSERT_EQ(file.size(), store::kSettingsLegacySize);
  SettingsRecord rec = previous;
  EXPECT_EQ(rec.LoadStored(AsBytes(file)), store::kSettingsLegacySize);
  for (const FieldDef& f : kSettingsFields) {
    uint32_t end = f.offset + base::FieldSize(f);
    if (end <= store::kSettingsLegacySize) {
      EXPECT_EQ(rec.Get(f), values.Get(f)) << f.name << ": want the file's value";
    } else if (f.offset >= store::kSettingsLegacySize) {
      EXPECT_EQ(rec.Get(f), previous.Get(f)) << f.name << ": want the previous value";
    } else {
      for (uint32_t i = f.offset; i < end; ++i) {
        const SettingsRecord& from = i < store::kSettingsLegacySize ? values : previous;
        ASSERT_EQ(rec.span()[i], from.span()[i]) << f.name << " byte " << i;
      }
    }
  }
  // The script reads the same short file as holding only its whole rows.
  auto got = Dump();
  ASSERT_TRUE(got.has_value());
  ExpectSameFields(values, *got, store::kSettingsLegacySize);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PYTHON SETTINGS_READER_SCRIPT\n", argv[0]);
    return 2;
  }
  g_python = argv[1];
  g_script = argv[2];
  return RUN_ALL_TESTS();
}
