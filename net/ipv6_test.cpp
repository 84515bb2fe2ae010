/*
 * Checks how IPv6 addresses are written, read and compared, with the C library's inet_pton as the
 * reference. Writing is tested on fixed cases and on generated addresses that must survive the way
 * back through inet_pton. Reading is tested on fixed texts and then on random ones, where both
 * parsers must agree on acceptance and on the resulting bytes. Pton supplies the expected
 * addresses, so they do not come from the parser under test. The last test depends on the machine
 * it runs on: it binds a socket to each local address reported.
 */
#include "net/ipv6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "base/string_unit.h"

namespace net {
namespace {

// A text that inet_pton refuses is recorded as a failure and the test goes on with the returned
// array; the fatal ASSERT macros cannot be used in a function that returns a value.
Ipv6Address Pton(const std::string& text) {
  Ipv6Address a{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  return a;
}

TEST(Ipv6Test, FormatWritesEightEvenLengthGroups) {
  const struct {
    const char* address;
    const char* want;
  } cases[] = {
      {"::1", "00:00:00:00:00:00:00:01"},
      {"fe80::1", "fe80:00:00:00:00:00:00:01"},
      {"::", "00:00:00:00:00:00:00:00"},
      // odd digit counts get one leading zero; 0x10 is two digits already
      {"abc:1:10:100:fff:ffff:1234:a", "0abc:01:10:0100:0fff:ffff:1234:0a"},
      {"2001:DB8::FF00:42:8329", "2001:0db8:00:00:00:ff00:42:8329"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIPv6(Pton(c.address)), c.want) << "address " << c.address;
  }
  // The socket address overload must give the same text as the array overload, since sin6_addr
  // holds the same 16 bytes in network order.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  const Ipv6Address a = Pton("fe80::1");
  std::memcpy(&sa.sin6_addr, a.data(), 16);
  EXPECT_EQ(FormatIPv6(sa), "fe80:00:00:00:00:00:00:01");
}

TEST(Ipv6Test, FormatRoundTripsThroughInetPton) {
  // The fixed seed makes a failing address come up again on the next run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    Ipv6Address a;
    // At least a third of the bytes are forced to zero, so that short groups and runs of zero
    // groups, where padding and "::" matter, turn up often.
    for (auto& b : a) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
    const std::string text = FormatIPv6(a);
    Ipv6Address back{};
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), back.data()), 1) << text;
    ASSERT_EQ(back, a) << text;
    for (char ch : text) ASSERT_TRUE(ch == ':' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << text;
    ASSERT_EQ(text.find("::"), std::string::npos) << text;
    std::vector<std::string> groups;
    ASSERT_TRUE(base::SplitString(text, ':', groups, false));
    ASSERT_EQ(groups.size(), 8u) << text;
    // One digit is padded to two and three to four, so lengths 1 and 3 must not occur.
    for (const auto& g : groups) ASSERT_TRUE(g.size() == 2 || g.size() == 4) << text;
  }
}

TEST(Ipv6Test, ParseAcceptsStandardFormsAndRejectsMalformed) {
  const struct {
    const char* text;
    bool ok;
    const char* want;  // as inet_pton reads it, when ok
  } cases[] = {
      {"::1", true, "::1"},
      {"1::2", true, "1::2"},
      {"fe80::1:2", true, "fe80::1:2"},
      {"::", true, "::"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7:0"},   // "::" for the last group
      {"::ffff:192.0.2.1", true, "::ffff:c000:201"},  // dotted tail
      {" \t2001:db8::a \r\n", true, "2001:db8::a"},   // trimmed at both ends
      {"FE80::ABCD", true, "fe80::abcd"},
      // rejected: group overflow, too many or too few groups, stray colons
      {"12345::", false, ""},
      {"1:2:3:4:5:6:7:8:9", false, ""},
      {"1:2:3", false, ""},  // fewer than eight groups without "::"
      {"1::2::3", false, ""},
      {":1::2", false, ""},
      {"1::2:", false, ""},
      {"1:2:3:4:5:6:7:8::", false, ""},
      {"1::2:3:4:5:6:7:8", false, ""},  // "::" must stand for a group
      {"", false, ""},
      {"fe80::1%eth0", false, ""},
      {"[::1]", false, ""},
      {"1 ::2", false, ""},
      {"::1.2.3", false, ""},
      {"::1.2.3.256", false, ""},
      {"::01.2.3.4", false, ""},
      {"g::1", false, ""},
      {"192.0.2.1", false, ""},
  };
  for (const auto& c : cases) {
    Ipv6Address got;
    // The non-zero filling shows whether a rejected text really clears the output; an untouched
    // array would still hold 0xAA.
    got.fill(0xAA);
    const bool ok = ParseIPv6(c.text, got);
    EXPECT_EQ(ok, c.ok) << "text \"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(FormatIPv6(got), FormatIPv6(Pton(c.want))) << "text \"" << c.text << "\"";
    } else {
      EXPECT_EQ(got, Ipv6Address{}) << "a rejected text leaves all zeros: \"" << c.text << "\"";
    }
  }
}

TEST(Ipv6Test, ParseAgreesWithInetPtonOnRandomTexts) {
  // Each run tries new texts; the trace prints the seed, which is needed to repeat a failure.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Colons and dots are repeated to make valid separators likelier. Blanks are left out on
  // purpose: ParseIPv6 trims them at the ends while inet_pton refuses them, so the two would
  // rightly disagree.
  const std::string alphabet = "0123456789abcdefABCDEF::::::....g";
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const size_t len = 1 + rng() % 24;
    for (size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
    Ipv6Address mine{}, ref{};
    const bool ok = ParseIPv6(text, mine);
    const bool ref_ok = inet_pton(AF_INET6, text.c_str(), ref.data()) == 1;
    ASSERT_EQ(ok, ref_ok) << "text \"" << text << "\": got " << ok << ", want " << ref_ok;
    if (ok) {
      ASSERT_EQ(mine, ref) << text;
      ++accepted;
    }
  }
  // Without one accepted text the comparison of the address bytes would never have run.
  EXPECT_GT(accepted, 0);
}

TEST(Ipv6Test, IsIPv6TextLooksForAColon) {
  EXPECT_TRUE(IsIPv6Text("::1"));
  EXPECT_TRUE(IsIPv6Text("host:25"));
  EXPECT_FALSE(IsIPv6Text("192.0.2.1"));
  EXPECT_FALSE(IsIPv6Text(""));
}

TEST(Ipv6Test, InRangeComparesPrefixes) {
  // The /10 rows differ in the tenth bit: fe80 starts with 1111 1110 10 and fec0 with 1111 1110
  // 11, so the second byte must be compared in part only.
  const struct {
    const char* address;
    const char* network;
    int bits;
    bool want;
  } cases[] = {
      {"2001:db8::5", "2001:db8::", 32, true},
      {"2001:db9::5", "2001:db8::", 32, false},
      {"2001:db8::5", "2001:db8::", 128, false},
      {"2001:db8::5", "2001:db8::5", 128, true},
      {"ffff::", "::", 0, true},  // prefix 0 covers everything
      // a prefix that ends inside a byte: /31 covers db8 and db9
      {"2001:db9::", "2001:db8::", 31, true},
      {"2001:dba::", "2001:db8::", 31, false},
      {"fe80::1", "fe80::", 10, true},
      {"fec0::1", "fe80::", 10, false},
      {"2001:db8::5", "2001:db8::", 129, false},  // prefix out of range
      {"2001:db8::5", "2001:db8::", -1, false},
      {"junk", "2001:db8::", 32, false},
      {"2001:db8::5", "junk", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPv6InRange(c.address, c.network, c.bits), c.want)
        << c.address << " in " << c.network << "/" << c.bits << ": got " << !c.want << ", want " << c.want;
  }
}

TEST(Ipv6Test, ResolveAAAAWithoutServerSettingResolvesNothing) { EXPECT_EQ(ResolveAAAA("localhost", ""), ""); }

TEST(Ipv6Test, LocalAddressesAreBindableIPv4Addresses) {
  const std::string list = GetLocalAddresses();
  if (list.empty()) GTEST_SKIP() << "no network adapter besides the loopback";
  ASSERT_EQ(list.back(), ';') << list;
  std::vector<std::string> items;
  ASSERT_TRUE(base::SplitString(list.substr(0, list.size() - 1), ';', items, false));
  for (const std::string& item : items) {
    // The port stays 0, so the system picks a free one and a port already in use cannot make the
    // bind fail.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, item.c_str(), &sa.sin_addr), 1) << item;
    // An address of this machine can be bound; another cannot.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << item << ": " << std::strerror(errno);
    close(fd);
  }
}

}  // namespace
}  // namespace net
