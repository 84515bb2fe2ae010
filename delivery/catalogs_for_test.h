// catalogs_for_test.h - a catalog installation for tests: a published
// folder with files, a subfolder, a link out of it, a linked folder out of
// it and a file whose name holds a line feed; a file outside it; a named
// file; a clean folder for packing; and the catalog file naming them.
//
//   class T : public delivery::CatalogFixture {};
//   TEST_F(T, X) { store::UserRecord a = Account(); ... pub() ... }
//
// Header-only; for tests only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/test_support.h"
#include "delivery/catalogs.h"
#include "delivery/delivery_for_test.h"

namespace delivery {

// Builds a fresh tree per test below root(): pub() is what most catalogs publish, pack() is for
// packing, and outside/ and named/ lie beside them, so a reply holding anything from outside/
// shows an escape from PATH. Tests either take a ready Session(), or an Account() record that
// points at the catalog file in config().
class CatalogFixture : public DeliveryTest {
 protected:
  // The files come before the links because symlink() makes no parent folders. It also fails on an
  // existing name, so the tree must be new for each test.
  void SetUp() override {
    DeliveryTest::SetUp();
    std::string all;
    for (int round = 0; round < 40; ++round) {
      // 7 is odd, so each round holds all 256 byte values once, shifted by the round number: 40
      // rounds give 10240 bytes with NULs, line ends and high bytes.
      for (int i = 0; i < 256; ++i) all += static_cast<char>((i * 7 + round) & 0xFF);
    }
    binary_ = all;
    base::PutFileForTest(pub() + "/readme.txt", "hello catalog\r\n");
    base::PutFileForTest(pub() + "/binary.bin", binary_);
    base::PutFileForTest(pub() + "/.profile", "dot file\n");
    base::PutFileForTest(pub() + "/two words.txt", "blanks\n");
    base::PutFileForTest(pub() + "/quo\"te.txt", "quote\n");
    base::PutFileForTest(pub() + "/sub/inner.txt", "inner\n");
    base::PutFileForTest(pub() + "/sub/deeper/x.dat", "x\n");
    base::PutFileForTest(pub() + "/bad\nname.txt", "hidden by its name\n");
    base::PutFileForTest(root() + "/outside/secret.txt", "secret\n");
    base::PutFileForTest(root() + "/named/report.pdf", "%PDF-1.4 report\n");
    EXPECT_EQ(::symlink("/etc/passwd", (pub() + "/link_out").c_str()), 0);
    EXPECT_EQ(::symlink((root() + "/outside").c_str(), (pub() + "/dir_out").c_str()), 0);
    // A relative target resolves from the link's own folder, so this one stays inside pub() and
    // must be served, unlike the two above.
    EXPECT_EQ(::symlink("readme.txt", (pub() + "/link_in").c_str()), 0);
    // The folder that the package catalogs publish.
    base::PutFileForTest(pack() + "/a.txt", "a\r\n");
    base::PutFileForTest(pack() + "/b/c.bin", binary_.substr(0, 5000));
    base::PutFileForTest(pack() + "/b/d/e.txt", "deep\n");
    base::PutFileForTest(pack() + "/empty.txt", "");
    // Packing must leave out both this file link and the folder link below, as their real paths
    // lie outside pack().
    EXPECT_EQ(::symlink((root() + "/outside/secret.txt").c_str(), (pack() + "/leak.txt").c_str()), 0);
    EXPECT_EQ(::symlink((root() + "/outside").c_str(), (pack() + "/leakdir").c_str()), 0);
    // The name must match the text Account() stores in kCatalogFile.
    base::WriteFileForTest(config() + "/catalog.xml", CatalogXml());
  }

  std::string pub() const { return root() + "/pub"; }
  std::string pack() const { return root() + "/pack"; }

  // Flags are written as "true", "TRUE", "1", "0" or left out, to cover each reading. "Gone" names
  // a file that SetUp does not create. The second "Docs" publishes /etc and must lose to the
  // first, so serving readme.txt from "docs" also proves the lookup order.
  std::string CatalogXml() const {
    return "<?xml version=\"1.0\"?>\r\n<CATALOGS>\r\n"
           "<CATALOG><NAME>Docs</NAME><PASS></PASS><PATHENABLED>true</PATHENABLED><PATH>" + pub() +
           "</PATH><RECURSIVE>0</RECURSIVE><PACKAGE>0</PACKAGE><ITEMS>Report|" + root() +
           "/named/report.pdf\r\nGone|" + root() + "/missing.txt</ITEMS></CATALOG>\r\n"
           "<CATALOG><NAME>Deep</NAME><PATHENABLED>1</PATHENABLED><PATH>" + pub() +
           "</PATH><RECURSIVE>TRUE</RECURSIVE></CATALOG>\r\n"
           "<CATALOG><NAME>Locked</NAME><PASS>Open Sesame</PASS><PATHENABLED>1</PATHENABLED><PATH>" + pub() +
           "</PATH></CATALOG>\r\n"
           "<CATALOG><NAME>ItemsOnly</NAME><ITEMS>Report|" + root() + "/named/report.pdf</ITEMS></CATALOG>\r\n"
           "<CATALOG><NAME>Pack</NAME><PATHENABLED>1</PATHENABLED><PATH>" + pack() +
           "</PATH><PACKAGE>1</PACKAGE><RECURSIVE>1</RECURSIVE><PACKAGENAME>out/bundle</PACKAGENAME></CATALOG>\r\n"
           "<CATALOG><NAME>PackPlain</NAME><PATHENABLED>1</PATHENABLED><PATH>" + pack() +
           "</PATH><PACKAGE>1</PACKAGE></CATALOG>\r\n"
           "<CATALOG><NAME>Docs</NAME><PATHENABLED>1</PATHENABLED><PATH>/etc</PATH></CATALOG>\r\n"
           "</CATALOGS>\r\n";
  }

  // `allow` sets the GET, DIR and send bytes together; a test that needs just one of them must
  // change the record itself.
  store::UserRecord Account(std::string_view password = "", bool from_subject = false, uint8_t sender_mode = 0,
                            bool allow = true) {
    store::UserRecord rec;
    rec.SetByte(store::user_offset::kAccountType, store::kCatalogAccount);
    rec.SetText(catalog_offset::kCatalogFile, 255, "catalog.xml");
    rec.SetByte(catalog_offset::kSenderMode, sender_mode);
    rec.SetByte(catalog_offset::kAllowGet, allow ? 1 : 0);
    rec.SetByte(catalog_offset::kAllowDir, allow ? 1 : 0);
    rec.SetByte(catalog_offset::kFromSubject, from_subject ? 1 : 0);
    rec.SetText(catalog_offset::kPassword, 127, password);
    rec.SetByte(catalog_offset::kAllowSend, allow ? 1 : 0);
    return rec;
  }

  // Parses CatalogXml() directly instead of reading the file in config(), so changing that file
  // has no effect on these sessions.
  CatalogSession Session(std::string_view password = "", bool allow = true) {
    return CatalogSession(CatalogAccount::FromRecord(Account(password, false, 0, allow)),
                          ReadCatalogItems(CatalogXml()));
  }

  // Kept so that a test can compare a delivered binary.bin byte for byte.
  std::string binary_;
};

}  // namespace delivery
