/*
 * Checks the package writer, lister and restorer against real files in a temporary folder. Input
 * comes either from PackageAdd run over a small source tree or from bytes put together by hand,
 * which lets the reader meet old forms, false sizes and broken streams. Results are mostly judged
 * by turning a folder into a map of relative paths to bytes and comparing whole maps, so a
 * leftover temporary file or an unexpected folder fails a test as surely as wrong content. Tests
 * that expect a refusal first put files in place and then check that these still hold their old
 * bytes.
 */
#include "base/files/package.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/files/system_unit.h"
#include "base/test_support.h"

namespace base {
namespace {

// Every regular file below `root` as relative path -> bytes; links are
// listed as "->target".
std::map<std::string, std::string> Tree(const std::string& root, const std::string& sub = "") {
  // Keys begin with "/" because each level adds "/" and the name to `sub`, which starts empty:
  // "/sub/inner/deep.txt". A root that cannot be opened gives an empty map, so a missing folder
  // and an empty one compare equal at the top level.
  std::map<std::string, std::string> out;
  DIR* d = opendir((root + sub).c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string rel = sub + "/" + n;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is not taken for a folder and the walk
    // cannot leave `root` or loop.
    lstat((root + rel).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      auto inner = Tree(root, rel);
      out.insert(inner.begin(), inner.end());
      // A folder with nothing in it gets a key ending in "/", such as "/empty-folder/". Without
      // it, a stray empty folder left by a failed restore would not show in a comparison.
      if (inner.empty()) out[rel + "/"] = "";
    } else {
      out[rel] = ReadFileForTest(root + rel);
    }
  }
  closedir(d);
  return out;
}

// A tree with the shapes that matter: empty file, every byte value, a file
// over several copy blocks, nested and empty folders, UTF-8 and blank names.
void MakeSampleTree(const std::string& root) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  PutFileForTest(root + "/settings.cfg", all);
  PutFileForTest(root + "/empty.dat", "");
  // The fixed seed gives the same bytes on every run. 300000 bytes are four 64 KiB blocks and a
  // rest of 37856, so both full and partial blocks are copied.
  std::mt19937 rng(7);
  PutFileForTest(root + "/big.bin", RandomBytesForTest(rng, 300000));
  PutFileForTest(root + "/sub/inner/deep.txt", "line one\r\nline two\r\n");
  PutFileForTest(root + "/sub/Grüße mit Leer.txt", "utf-8 name");
  // The upper-case ending lets the mask "*.tmp" show that names are lower-cased before matching.
  PutFileForTest(root + "/sub/A.TMP", "temporary");
  PutFileForTest(root + "/other/index.dat", "index");
  // Shares its whole start with index.dat, so a mask that matched only the beginning of a name
  // would wrongly drop it.
  PutFileForTest(root + "/other/index.dat.bak", "not the index");
  mkdir((root + "/empty-folder").c_str(), 0755);
}

// Package bytes made by hand: header (flag, version) and entries.
struct PackageBytes {
  // Left public so that tests can join pieces: the bytes of a package with a header followed by
  // those of one built without.
  std::string bytes;
  // With `header` false nothing is written and the flag and version are ignored; the object then
  // yields bare entries to append to another package.
  explicit PackageBytes(uint8_t flag = 0, int32_t version = 2, bool header = true) {
    if (!header) return;
    bytes = "TLDS";
    // The block length counts what follows it: 1 flag byte and 4 version bytes. With the 4 magic
    // bytes and this 4-byte length the header comes to 13.
    Le32(5);
    bytes += static_cast<char>(flag);
    Le32(version);
  }
  void Le32(int32_t v) {
    // Lowest byte first. The cast to unsigned keeps the bit pattern of negative values: 5 becomes
    // 05 00 00 00 and -5 becomes FB FF FF FF.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  }
  PackageBytes& Entry(const std::string& name, const std::string& data) {
    return Entry(name, data, static_cast<int32_t>(data.size()));
  }
  // The size is given apart from the data so that a test can write a false one, for example 4 for
  // the three bytes "abc". The data goes in as it is, whatever the header's flag says, so entries
  // of a compressed package must be passed through Zlib() first.
  PackageBytes& Entry(const std::string& name, const std::string& data, int32_t size) {
    // The length is a single byte, so a name must not exceed 255 bytes here.
    bytes += static_cast<char>(name.size());
    bytes += name;
    Le32(size);
    bytes += data;
    return *this;
  }
};

// Makes one complete zlib stream. Empty input still gives a stream of a few bytes, which is a
// different case from an entry whose stored size is 0.
std::string Zlib(const std::string& data) {
  // `n` goes in as the room available, the worst case for this input, and comes back as the length
  // used; the resize below cuts the string to that.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(n);
  return out;
}

// googletest builds a new fixture for each test, so every test has its own folder and short names
// like "r.pkg" cannot clash between tests. Within one test the folder is shared by all its cases.
class PackageTest : public ::testing::Test {
 protected:
  TempDirForTest dir;
  std::string Path(const std::string& rel) { return dir.path() + "/" + rel; }
};

TEST_F(PackageTest, PackListAndRestoreGiveTheSameTree) {
  MakeSampleTree(Path("src"));
  auto source = Tree(Path("src"));
  // The key has the trailing slash that Tree() gives to an empty folder.
  source.erase("/empty-folder/");  // folders without files are not packed
  for (uint8_t flag : {0, 1}) {
    SCOPED_TRACE(flag);
    const std::string pkg = Path("p" + std::to_string(flag) + ".pkg");
    ASSERT_TRUE(PackageAdd(pkg, Path("src"), false, "", flag, "", true));
    struct stat st {};
    ASSERT_EQ(stat(pkg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto list = PackageList(pkg);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_TRUE(list->has_header);
    EXPECT_EQ(list->flag, flag);
    EXPECT_EQ(list->version, 2);
    std::vector<std::string> names;
    for (const auto& e : list->entries) names.push_back(e.name);
    // Files and folders are sorted together, so "other" comes between empty.dat and settings.cfg.
    // Inside "sub" the order is by byte value: "A" (0x41), "G" (0x47), "i" (0x69).
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "empty.dat", "other\\index.dat", "other\\index.dat.bak",
                                               "settings.cfg", "sub\\A.TMP", "sub\\Grüße mit Leer.txt",
                                               "sub\\inner\\deep.txt"}));

    const std::string out = Path("out" + std::to_string(flag) + "/a/b");  // parents are made
    auto r = PackageRestore(pkg, out, RestoreOptions{});
    ASSERT_TRUE(r) << r.error().message;
    // Counts the zero-byte empty.dat as well, both raw and compressed.
    EXPECT_EQ(r->written, 8u);
    EXPECT_EQ(Tree(out), source);
  }
}

TEST_F(PackageTest, SkipMasksMatchFileNamesInEveryFolder) {
  MakeSampleTree(Path("src"));
  struct Case {
    const char* skip;
    bool recursive;
    std::vector<std::string> want;
  } cases[] = {
      {"*.tmp",
       true,
       {"big.bin", "empty.dat", "other\\index.dat", "other\\index.dat.bak", "settings.cfg", "sub\\Grüße mit Leer.txt",
        "sub\\inner\\deep.txt"}},
      // A mask without wildcards compares whole names; items are trimmed.
      {" INDEX.DAT ;; *.bin",
       true,
       {"empty.dat", "other\\index.dat.bak", "settings.cfg", "sub\\A.TMP", "sub\\Grüße mit Leer.txt",
        "sub\\inner\\deep.txt"}},
      {"", false, {"big.bin", "empty.dat", "settings.cfg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    const std::string pkg = Path("skip.pkg");
    // Each case writes to the same path without appending, so entries of the case before must be
    // gone. The prefix is part of the stored name only; masks are still compared with the bare
    // file name.
    ASSERT_TRUE(PackageAdd(pkg, Path("src"), false, "pre\\", 1, c.skip, c.recursive));
    auto list = PackageList(pkg);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& e : list->entries) names.push_back(e.name);
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back("pre\\" + w);
    EXPECT_EQ(names, want);
  }
}

TEST_F(PackageTest, AddEdges) {
  // Appending to a missing package fails and creates nothing.
  EXPECT_EQ(PackageAdd(Path("none.pkg"), Path("src"), true, "", 1, "", true).error().code, ErrorCode::kNotFound);
  EXPECT_FALSE(ExistsForTest(Path("none.pkg")));
  EXPECT_EQ(PackageAdd("", Path("src"), false, "", 1, "", true).error().code, ErrorCode::kInvalidArgument);

  // A source that is neither file nor folder leaves a bare header.
  ASSERT_TRUE(PackageAdd(Path("bare.pkg"), Path("missing"), false, "", 1, "", true));
  // The length 13 is given explicitly because the literal contains zero bytes, at the first of
  // which a plain C string would end.
  EXPECT_EQ(ReadFileForTest(Path("bare.pkg")), std::string("TLDS\x05\0\0\0\x01\x02\0\0\0", 13));

  // One file with a prefix, then appended entries.
  PutFileForTest(Path("cfg/users.cfg"), "users");
  ASSERT_TRUE(PackageAdd(Path("bare.pkg"), Path("cfg/users.cfg"), true, "..\\mail\\", 1, "", true));
  // The same file goes in a second time, now through its folder and without a prefix. The two
  // names differ, and both entries must be listed in the order they were added.
  ASSERT_TRUE(PackageAdd(Path("bare.pkg"), Path("cfg"), true, "", 1, "", true));
  auto list = PackageList(Path("bare.pkg"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries.size(), 2u);
  EXPECT_EQ(list->entries[0].name, "..\\mail\\users.cfg");
  EXPECT_EQ(list->entries[1].name, "users.cfg");
  // Appending with the other compression flag is refused, the package kept.
  const std::string before = ReadFileForTest(Path("bare.pkg"));
  // The flag in the header covers the whole package, so raw entries cannot follow compressed ones:
  // the package was made with 1 and this call asks for 0.
  EXPECT_FALSE(PackageAdd(Path("bare.pkg"), Path("cfg"), true, "", 0, "", true));
  EXPECT_EQ(ReadFileForTest(Path("bare.pkg")), before);
}

TEST_F(PackageTest, PackageNeverHoldsItselfAndNoTemporaryFileStays) {
  PutFileForTest(Path("cfg/a.cfg"), "a");
  PutFileForTest(Path("cfg/backup.pkg"), "an older package at the same path");
  // The source folder holds both the old package and, during the walk, the writer's temporary
  // file. Neither may become an entry.
  ASSERT_TRUE(PackageAdd(Path("cfg/backup.pkg"), Path("cfg"), false, "", 1, "", true));
  auto list = PackageList(Path("cfg/backup.pkg"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_EQ(list->entries[0].name, "a.cfg");
  auto tree = Tree(Path("cfg"));
  // Two files are expected: a.cfg and the finished package.
  EXPECT_EQ(tree.size(), 2u) << "a temporary file was left";
}

TEST_F(PackageTest, LongNamesAreReportedNotCut) {
  const std::string long_name(200, 'n');
  PutFileForTest(Path("src/" + long_name), "x");
  PutFileForTest(Path("src/ok"), "y");
  // The stored name would be 60 + 1 + 200 = 261 bytes, over the limit of 255, though the file name
  // alone is short enough. "ok" with the same prefix has 63 bytes and fits.
  Status s = PackageAdd(Path("long.pkg"), Path("src"), false, std::string(60, 'p') + "\\", 0, "", true);
  // Here an error does not mean that no package was written: the call reports the left-out file
  // and still commits the others, as the listing below shows.
  EXPECT_EQ(s.error().code, ErrorCode::kInvalidArgument);
  EXPECT_NE(s.error().message.find(long_name), std::string::npos) << s.error().message;
  auto list = PackageList(Path("long.pkg"));  // the rest is still packed
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_EQ(list->entries[0].name, std::string(60, 'p') + "\\ok");
}

TEST_F(PackageTest, ReaderForms) {
  struct Case {
    const char* why;
    std::string package;
    std::map<std::string, std::string> want;
  };
  std::string v0;  // headerless: a 256-byte name field
  v0 += '\x05';
  v0 += "a.txt";
  // Fills the name field to 256 bytes: 1 length byte, 5 characters and 250 bytes of filler. The
  // filler is not zero, so a reader that went past the stated length would return a wrong name.
  v0.append(250, 'Z');
  // Six bytes: the 4-byte size 2 and the data "ok". The explicit length keeps the zeros.
  v0 += std::string("\x02\0\0\0ok", 6);
  std::string long_header = PackageBytes(0).bytes;
  // Index 4 is the low byte of the block length. 9 stands for the usual 5 bytes plus the 4 of
  // "rest", so the first entry starts at byte 17 instead of 13.
  long_header[4] = 9;  // a longer header block: the extra bytes are skipped
  long_header += "rest";
  long_header += PackageBytes(0, 2, false).Entry("x", "1").bytes;
  // The wanted trees also prove what was not made. "c\..\d" must give only "/d", since a folder
  // "c" left behind would appear as "/c/"; and "two" behind the blank name must not appear at all.
  Case cases[] = {
      {"empty package", "", {}},
      {"headerless version 0", v0, {{"/a.txt", "ok"}}},
      {"'/' names", PackageBytes(0).Entry("d/e/f.txt", "slash").bytes, {{"/d/e/f.txt", "slash"}}},
      {"blank name ends the package",
       PackageBytes(0).Entry("one", "1").Entry("   ", "").Entry("two", "2").bytes,
       {{"/one", "1"}}},
      {"compressed entries",
       PackageBytes(1).Entry("z", Zlib("zzz")).Entry("e", Zlib("")).bytes,
       {{"/z", "zzz"}, {"/e", ""}}},
      {"bytes behind a zlib stream are ignored",
       PackageBytes(1).Entry("z", Zlib("abc") + "junk").bytes,
       {{"/z", "abc"}}},
      {"compressed size 0 restores an empty file", PackageBytes(1).Entry("z", "").bytes, {{"/z", ""}}},
      {"longer header block", long_header, {{"/x", "1"}}},
      {"dot components",
       PackageBytes(0).Entry(".\\a\\.\\b", "b").Entry("c\\..\\d", "d").bytes,
       {{"/a/b", "b"}, {"/d", "d"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string pkg = Path("r.pkg");
    WriteFileForTest(pkg, c.package);
    // A fresh folder for each case, so files of an earlier one cannot hide a missing entry.
    const std::string out = Path("out" + std::to_string(n++));
    auto r = PackageRestore(pkg, out, RestoreOptions{});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Tree(out), c.want);
  }
}

TEST_F(PackageTest, OverwriteKeepAndFilesLists) {
  // The existing file is domains.cfg and the entry is Domains.cfg. On a file system that tells
  // case apart these are two files, so restoring the entry adds one and leaves the other at "old",
  // although the lists compare names lower-cased.
  const std::string pkg = Path("k.pkg");
  WriteFileForTest(pkg, PackageBytes(0)
                            .Entry("users.cfg", "new users")
                            .Entry("Domains.cfg", "new domains")
                            .Entry("sub\\x.dat", "new x")
                            .bytes);
  struct Case {
    const char* why;
    bool overwrite;
    std::string keep, files;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"overwrite",
       true,
       "",
       "",
       {{"/users.cfg", "new users"},
        {"/domains.cfg", "old"},
        {"/Domains.cfg", "new domains"},
        {"/sub/x.dat", "new x"}}},
      {"empty keep list keeps every existing file",
       false,
       "",
       "",
       {{"/users.cfg", "old"}, {"/domains.cfg", "old"}, {"/Domains.cfg", "new domains"}, {"/sub/x.dat", "new x"}}},
      {"keep list names the files that stay",
       false,
       ";USERS.CFG;",
       "",
       {{"/users.cfg", "old"},
        {"/domains.cfg", "old"},
        {"/Domains.cfg", "new domains"},
        {"/sub/x.dat", "new x"}}},
      {"files list, whole lower-cased names",
       true,
       "",
       " sub\\X.DAT ;users",
       {{"/users.cfg", "old"}, {"/domains.cfg", "old"}, {"/sub/x.dat", "new x"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string out = Path("o" + std::to_string(n++));
    PutFileForTest(out + "/users.cfg", "old");
    PutFileForTest(out + "/domains.cfg", "old");
    RestoreOptions o;
    o.overwrite = c.overwrite;
    o.keep_list = c.keep;
    // In the last case " sub\X.DAT " matches after trimming and lower-casing, while "users" is
    // only the start of users.cfg and selects nothing.
    o.files_list = c.files;
    auto r = PackageRestore(pkg, out, o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Tree(out), c.want);
  }
}

// Whatever the umask: the folders a restore makes (the restore folder, a
// sibling root, folders below them) get no bits for other users, new files
// are 0600, and a replaced file loses the bits others had on it.
TEST_F(PackageTest, RestoredFoldersAndFilesGiveOthersNothing) {
  const std::string pkg = Path("modes.pkg");
  WriteFileForTest(pkg, PackageBytes(0)
                            .Entry("settings.cfg", "s")
                            .Entry("sub\\inner\\deep.dat", "d")
                            .Entry("..\\spam\\challenge.txt", "c")
                            .Entry("..\\spam\\rules\\a.cf", "r")
                            .Entry("shared.dat", "new")
                            .bytes);
  // The two masks expose modes left to the umask: new folders asked for with 0777 would come out
  // as 0777 and 0755, new files asked for with 0666 as 0666 and 0644. The folder names use the
  // decimal value, so 022 gives "inst18".
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string inst = Path("inst" + std::to_string(mask));
    ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);  // as a package manager makes it
    PutFileForTest(inst + "/config/shared.dat", "old");
    // chmod is not subject to the umask, so the starting modes are exact whatever mask the test
    // was started with.
    ASSERT_EQ(chmod((inst + "/config/shared.dat").c_str(), 0666), 0);
    ASSERT_EQ(chmod((inst + "/config").c_str(), 0750), 0);
    RestoreOptions o;
    o.extra_roots = {inst + "/spam"};
    // The umask belongs to the whole process. It is put back right after the call and before the
    // first assertion, which could leave the test early.
    const mode_t old_mask = umask(mask);
    auto r = PackageRestore(pkg, inst + "/config", o);
    umask(old_mask);
    ASSERT_TRUE(r) << r.error().message;
    // shared.dat started as 0666 and keeps its owner and group bits: 0666 without the last three
    // bits is 0660. The other files are new and get 0600.
    const std::map<std::string, mode_t> want = {
        {"/config", 0750},  // there already: kept
        {"/config/settings.cfg", 0600},
        {"/config/sub", 0700},
        {"/config/sub/inner", 0700},
        {"/config/sub/inner/deep.dat", 0600},
        {"/spam", 0700},
        {"/spam/challenge.txt", 0600},
        {"/spam/rules", 0700},
        {"/spam/rules/a.cf", 0600},
        {"/config/shared.dat", 0660},
    };
    for (const auto& [rel, mode] : want) {
      struct stat st {};
      ASSERT_EQ(lstat((inst + rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_mode & 0777, mode) << rel;
    }
    EXPECT_EQ(ReadFileForTest(inst + "/config/shared.dat"), "new");
  }
}

TEST_F(PackageTest, PrefixedEntriesReachOnlyAllowedFolders) {
  PutFileForTest(Path("inst/mail/box.txt"), "mail");
  ASSERT_TRUE(PackageAdd(Path("m.pkg"), Path("inst/mail/box.txt"), false, "..\\mail\\", 1, "", true));
  // From new/config the stored name "..\mail\box.txt" leads to this file, so it is the one that a
  // wrongly accepted entry would overwrite.
  PutFileForTest(Path("new/mail/box.txt"), "old");
  // Without the sibling folder allowed the name is refused, nothing touched.
  auto r = PackageRestore(Path("m.pkg"), Path("new/config"), RestoreOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::kUnsafePath);
  EXPECT_EQ(ReadFileForTest(Path("new/mail/box.txt")), "old");
  RestoreOptions o;
  // The root is itself written with a ".." component and must be recognised as new/mail.
  o.extra_roots = {Path("new/config/../mail")};
  r = PackageRestore(Path("m.pkg"), Path("new/config"), o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ReadFileForTest(Path("new/mail/box.txt")), "mail");
}

// Broken and hostile packages fail and leave the existing files as they were,
// with no temporary file and no new folder behind.
TEST_F(PackageTest, BadPackagesTouchNothing) {
  // Put in front of most broken entries. It is valid and would replace keep.cfg, so these cases
  // show that an entry already read is not put in place when a later one fails.
  const std::string good = PackageBytes(1).Entry("keep.cfg", Zlib("replaced")).bytes;
  std::string flipped = Zlib("some text that is long enough to flip a byte in");
  // XOR with a value other than zero is certain to change the byte. The middle of the stream is
  // compressed data, not the zlib header.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  std::string neg_header = "TLDS";
  neg_header += std::string("\xff\xff\xff\xff", 4);
  // The codes tell apart where a clash lies: "f" and "f\g" in one package contradict each other
  // and give kCorrupt, while an entry that meets a folder already on disk gives kIo. In the cut
  // stream the entry size is the true 6 bytes, so the frame is sound and only inflating finds the
  // fault.
  struct Case {
    const char* why;
    std::string package;
    ErrorCode code;
  } cases[] = {
      {"negative size", PackageBytes(0).Entry("keep.cfg", "x").Entry("b", "", -5).bytes, ErrorCode::kCorrupt},
      {"size past the end", PackageBytes(0).Entry("keep.cfg", "x").Entry("b", "abc", 4).bytes, ErrorCode::kCorrupt},
      {"corrupt zlib after a good entry", good + PackageBytes(1, 2, false).Entry("b", flipped).bytes,
       ErrorCode::kCorrupt},
      {"zlib stream cut short", good + PackageBytes(1, 2, false).Entry("b", Zlib("abcdef").substr(0, 6)).bytes,
       ErrorCode::kCorrupt},
      {"not zlib", PackageBytes(1).Entry("keep.cfg", "plain").bytes, ErrorCode::kCorrupt},
      {"climbs out", good + PackageBytes(1, 2, false).Entry("..\\outside.txt", Zlib("x")).bytes,
       ErrorCode::kUnsafePath},
      {"climbs out and back", good + PackageBytes(1, 2, false).Entry("a\\..\\..\\elsewhere\\y", Zlib("x")).bytes,
       ErrorCode::kUnsafePath},
      {"absolute", good + PackageBytes(1, 2, false).Entry("\\etc\\x", Zlib("x")).bytes, ErrorCode::kUnsafePath},
      {"drive", good + PackageBytes(1, 2, false).Entry("C:x", Zlib("x")).bytes, ErrorCode::kUnsafePath},
      {"names a folder", good + PackageBytes(1, 2, false).Entry("dir\\", Zlib("x")).bytes, ErrorCode::kUnsafePath},
      {"through a link", good + PackageBytes(1, 2, false).Entry("link\\x", Zlib("x")).bytes, ErrorCode::kUnsafePath},
      {"negative header length", neg_header, ErrorCode::kCorrupt},
      {"header cut short", std::string("TLDS\x05\0\0\0\x01", 9), ErrorCode::kCorrupt},
      {"a file, then a folder of the same name",
       good + PackageBytes(1, 2, false).Entry("f", Zlib("x")).Entry("f\\g", Zlib("y")).bytes, ErrorCode::kCorrupt},
      {"a folder, then a file of the same name",
       good + PackageBytes(1, 2, false).Entry("f\\g", Zlib("x")).Entry("f", Zlib("y")).bytes, ErrorCode::kCorrupt},
      {"a folder where a file goes", good + PackageBytes(1, 2, false).Entry("folder", Zlib("x")).bytes, ErrorCode::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share this folder. The setup is repeated for each one; from the second on the
    // folders and the link already exist, and those calls change nothing.
    const std::string target = Path("target");
    PutFileForTest(target + "/keep.cfg", "original");
    mkdir((target + "/folder").c_str(), 0755);
    mkdir(Path("elsewhere").c_str(), 0755);
    (void)symlink(Path("elsewhere").c_str(), (target + "/link").c_str());
    // Taken after the setup and before the restore, so the comparison below covers changed bytes,
    // temporary files and new empty folders.
    const auto before = Tree(target);
    WriteFileForTest(Path("bad.pkg"), c.package);
    auto r = PackageRestore(Path("bad.pkg"), target, RestoreOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    EXPECT_EQ(Tree(target), before);
    // Both "link\x" and "a\..\..\elsewhere\y" would land in this folder if they were let through.
    EXPECT_TRUE(Tree(Path("elsewhere")).empty());
    EXPECT_FALSE(ExistsForTest(Path("outside.txt")));
  }
}

// A package cut at every length fails (or restores a whole prefix of
// entries only when the cut falls between entries) and never half-writes.
TEST_F(PackageTest, CutAtEveryLength) {
  const std::string full = PackageBytes(1).Entry("a.cfg", Zlib("first file")).Entry("b.cfg", Zlib("second")).bytes;
  // Header 13, name length byte 1, "a.cfg" 5 and size 4 make 23 bytes before the first entry's
  // data.
  const size_t first_end = 13 + 1 + 5 + 4 + Zlib("first file").size();
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string target = Path("t" + std::to_string(cut));
    PutFileForTest(target + "/a.cfg", "old a");
    WriteFileForTest(Path("cut.pkg"), full.substr(0, cut));
    auto r = PackageRestore(Path("cut.pkg"), target, RestoreOptions{});
    // Three cuts leave a complete package: no bytes at all, the header alone, and the header with
    // the whole first entry.
    const bool whole = cut == 0 || cut == 13 || cut == first_end;
    EXPECT_EQ(r.ok(), whole) << (r ? "" : r.error().message);
    // Past `first_end` a.cfg can be read in full, but the second entry is broken, so the old
    // content must stay.
    EXPECT_EQ(ReadFileForTest(target + "/a.cfg"), cut == first_end ? "first file" : "old a");
    // One file means that neither b.cfg nor a temporary file was left.
    EXPECT_EQ(Tree(target).size(), 1u);
  }
}

TEST_F(PackageTest, InflatedSizeIsLimited) {
  WriteFileForTest(Path("bomb.pkg"), PackageBytes(1).Entry("bomb", Zlib(std::string(1 << 20, 'a'))).bytes);
  RestoreOptions o;
  // The entry inflates to 1048576 bytes, far over this limit. Equal bytes compress very well, so
  // the stored size gives no warning of it.
  o.limits.max_entry_bytes = 1000;
  auto r = PackageRestore(Path("bomb.pkg"), Path("t"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::kCorrupt);
  EXPECT_TRUE(Tree(Path("t")).empty());
}

TEST_F(PackageTest, CompressedSizeZeroNeverReplacesAFile) {
  PutFileForTest(Path("t/x"), "good");
  // Both entries have no data at all, not even an empty zlib stream. "x" exists and must keep its
  // content; "y" does not and is created empty.
  WriteFileForTest(Path("z.pkg"), PackageBytes(1).Entry("x", "").Entry("y", "").bytes);
  auto r = PackageRestore(Path("z.pkg"), Path("t"), RestoreOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(Tree(Path("t")), (std::map<std::string, std::string>{{"/x", "good"}, {"/y", ""}}));
}

}  // namespace
// Appending to a large package needs memory of its own size, not of the
// package's: 5 bytes added to a package of 300 MiB, in a child process
// whose peak resident size is read with getrusage.
TEST_F(PackageTest, AppendingToALargePackageStaysSmallInMemory) {
  // 314572800 bytes, which still fits the Int32 size field.
  constexpr int64_t kEntry = int64_t{300} << 20;
  const std::string pkg = Path("large.pkg");
  {
    // One raw entry of 300 MiB, its data a hole the file system fills with zeros.
    std::string head = PackageBytes(0).bytes;
    head += static_cast<char>(3);
    head += "big";
    // Writes the size 0x12C00000 as 00 00 C0 12.
    for (int i = 0; i < 4; ++i) head += static_cast<char>((kEntry >> (8 * i)) & 0xFF);
    WriteFileForTest(pkg, head);
    // Growing the file this way needs no 300 MiB buffer in the test. That matters because the
    // child starts with a copy of this process's memory, which could otherwise count towards its
    // peak.
    ASSERT_EQ(truncate(pkg.c_str(), static_cast<off_t>(head.size() + kEntry)), 0);
  }
  PutFileForTest(Path("small/five.txt"), "12345");
  // A peak is kept for the life of a process and does not fall again, so measured here it could
  // reflect earlier tests.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs no destructors and cannot delete the temporary
  // folder the parent still needs. An exit status carries only 8 bits, hence the cap at 254, which
  // keeps 255 free for the failure.
  if (child == 0) {
    const bool added = PackageAdd(pkg, Path("small/five.txt"), true, "", 0, "", false).ok();
    struct rusage use {};
    getrusage(RUSAGE_SELF, &use);
    // Peak in KiB; the exit code says it in MiB (capped), 255 for a failed append.
    _exit(!added ? 255 : static_cast<int>(std::min<long>(use.ru_maxrss / 1024, 254)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 255) << "the append failed";
  // The bound leaves room for the program itself but is far below the 300 MiB that loading the old
  // package would take.
  EXPECT_LT(WEXITSTATUS(status), 64) << "peak resident size in MiB";
  auto list = PackageList(pkg);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->entries.size(), 2u);
  // The large entry must have come through the copy with its full size, and the new one must
  // follow it.
  EXPECT_EQ(list->entries[0].stored_size, kEntry);
  EXPECT_EQ(list->entries[1].name, "five.txt");
  EXPECT_EQ(list->entries[1].stored_size, 5);
}

}  // namespace base
