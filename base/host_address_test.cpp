/*
 * Runs the host and address helpers over tables of inputs and expected results. Each test loops
 * over its own table and uses EXPECT, so one failing row does not hide the rows after it, and the
 * message names the input and often the reason for the rule. The tables concentrate on the
 * borders: missing parts, numbers out of range, malformed masks that must match nothing, and texts
 * longer than the 255 bytes some helpers keep.
 */
#include "base/host_address.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Covers the three ways through the parser: brackets, more than one ':' without brackets, and the
// plain form. "host:70000" must give 0, where a bare 16-bit cast would give 4464. "]x[" has both
// brackets but nothing between them in the right order, so no host is set, and "x[" holds no ':',
// which leaves the default port.
TEST(HostAddressTest, ParseHostPort) {
  struct Case {
    std::string_view s;
    std::string_view address, host_name;
    uint16_t port;
    const char* reason;
  } cases[] = {
      {"[::1]:25", "::1", "", 25, nullptr},
      {"mail.example:110", "", "mail.example", 110, nullptr},
      {"10.0.0.1", "10.0.0.1", "", 99, "no port: the default"},
      {"  10.0.0.1 : 587 ", "10.0.0.1", "", 587, "blanks around the parts"},
      {"host1:25", "", "host1", 25, "a name ending in a digit is still a name"},
      {"mail2:110", "", "mail2", 110, nullptr},
      {"host:", "", "host", 99, "an empty port keeps the default"},
      {"host:  ", "", "host", 99, nullptr},
      {"host:25x", "", "host", 25, "trailing junk after the number is ignored"},
      {"host:abc", "", "host", 0, "no number at all"},
      {"host:70000", "", "host", 0, "out of range: not another port by wrap-around"},
      {"host:-1", "", "host", 0, nullptr},
      {"host:65535", "", "host", 65535, nullptr},
      {"::1", "", "", 0, "an IPv6 address needs brackets"},
      {"fe80::1", "", "", 0, "not the name 'fe80'"},
      {"[fe80::1]", "fe80::1", "", 99, nullptr},
      {"[ 10.0.0.7 ]:26", "10.0.0.7", "", 26, "an IPv4 literal in brackets"},
      {"[mail.example]:25", "", "", 25, "brackets hold literals only"},
      {"]x[", "", "", 99, "brackets in the wrong order"},
      {"10.0.0.256:25", "", "10.0.0.256", 25, "not a dotted quad"},
      {"", "", "", 99, nullptr},
  };
  for (const Case& c : cases) {
    // No input text contains 99, so a result of 99 proves that the default was used and that no
    // port was read.
    HostPort got = ParseHostPort(c.s, 99);
    // One condition for all three parts, so that a failure prints the whole result, including a
    // host that landed in the wrong field.
    EXPECT_TRUE(got.address == c.address && got.host_name == c.host_name && got.port == c.port)
        << "ParseHostPort('" << c.s << "'): got address '" << got.address << "', name '" << got.host_name << "', port "
        << got.port << "; want '" << c.address << "', '" << c.host_name << "', " << c.port
        << (c.reason ? std::string(" (") + c.reason + ")" : "");
  }
}

TEST(HostAddressTest, ParseHostPortCutsToShortText) {
  // With ":25" the text is 303 bytes long. The cut to 255 happens before the search for ':', so
  // only letters remain and the port falls back to the default 1.
  std::string long_name(300, 'a');
  HostPort got = ParseHostPort(long_name + ":25", 1);
  EXPECT_EQ(got.host_name, std::string(255, 'a'));
  EXPECT_EQ(got.port, 1) << "the port lay beyond the 255 bytes kept";
}

// The two functions share a table because they differ on the same inputs: "0g" ends with a letter
// but is not numeric, and "12" is the reverse. The last row has 256 bytes: EndsWithLetter sees
// only the first 255, all digits, while IsNumeric reads the whole text and accepts the final 'a'
// as a hex digit.
TEST(HostAddressTest, EndsWithLetterAndIsNumeric) {
  struct Case {
    // An owning string, because the last row is built at run time and a view of that temporary
    // would dangle.
    std::string s;
    bool ends_with_letter, numeric;
  } cases[] = {
      {"", false, false},
      {"a", true, true},
      {"Z", true, false},
      {"host1", false, false},
      {"09af", true, true},
      {"09AF", true, true},
      {"0g", true, false},
      {"12", false, true},
      {"x.", false, false},
      {"\xc3\xa9", false, false},                  // UTF-8 letters are not ASCII letters
      {std::string(255, '1') + "a", false, true},  // the letter lies beyond the short text
  };
  for (const Case& c : cases) {
    // When a bool check fails, the result is the opposite of the wanted value, so the message
    // prints that instead of calling again.
    EXPECT_EQ(EndsWithLetter(c.s), c.ends_with_letter)
        << "EndsWithLetter('" << c.s << "'): got " << !c.ends_with_letter << ", want " << c.ends_with_letter;
    EXPECT_EQ(IsNumeric(c.s), c.numeric) << "IsNumeric('" << c.s << "'): got " << !c.numeric << ", want " << c.numeric;
  }
}

TEST(HostAddressTest, HostFromURL) {
  struct Case {
    std::string_view url, want;
    const char* reason;
  } cases[] = {
      {"http://user:pw@mail.example.com:8080/path/x?y", "mail.example.com:8080", nullptr},
      {"https://www.example.com", "www.example.com", "no path"},
      {"www.example.com/x", "", "no '//'"},
      {"http://a@b@host.example/", "host.example", "the user part ends at the last '@'"},
      {"http://host.example?u=a@evil.example", "host.example", "a query ends the host"},
      {"http://host.example#a@evil.example", "host.example", nullptr},
      {"//host/x", "host", nullptr},
      {"http://", "", nullptr},
  };
  for (const Case& c : cases) {
    std::string got = HostFromURL(c.url);
    EXPECT_EQ(got, c.want) << "HostFromURL('" << c.url << "'): got '" << got << "', want '" << c.want << "'"
                           << (c.reason ? std::string(" (") + c.reason + ")" : "");
  }
}

TEST(HostAddressTest, GetBaseDomain) {
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"mail.x.y", "x.y"}, {"x.y", "x.y"},     {"a.b.c.d", "c.d"},           {"a", "a"},
      {".", "."},          {"", ""},           {"localhost", "localhost"},   {"..", "."},
      {"x.y.", "y."},      {"a:b.c.d", "c.d"}, {"http://x.y", "http://x.y"},  // one dot: unchanged
      {"x.y:c.d", "c.d"},                                                     // ':' and '/' separate too
      {"x.y/c.d", "c.d"},
  };
  for (const Case& c : cases) {
    std::string got = GetBaseDomain(c.name);
    EXPECT_EQ(got, c.want) << "GetBaseDomain('" << c.name << "'): got '" << got << "', want '" << c.want << "'";
  }
}

// Items fill the number from the high byte down: "10.1" is 10 << 24 | 1 << 16, that is 0x0A010000,
// with zeros for the missing items. "$a" shows that the number reader also takes hexadecimal, here
// 10.
TEST(HostAddressTest, IPToInt) {
  struct Case {
    std::string_view ip;
    uint32_t want;
  } cases[] = {
      {"1.2.3.4", 0x01020304},
      {"255.255.255.255", 0xFFFFFFFF},
      {"10.1", 0x0A010000},
      {"", 0},
      {" 10 . 0 . 0 . 1 ", 0x0A000001},
      {"$a.0.0.1", 0x0A000001},
      {"abc.def", 0},
      {"192.168.1.20.99", 0xC0A80114},  // a fifth item is ignored
  };
  for (const Case& c : cases) {
    uint32_t got = IPToInt(c.ip);
    // std::hex stays set on the stream, so the wanted value is printed in hexadecimal too.
    EXPECT_EQ(got, c.want) << "IPToInt('" << c.ip << "'): got " << std::hex << got << ", want " << c.want;
  }
}

TEST(HostAddressTest, InSubnetMasksTheNetwork) {
  struct Case {
    std::string_view ip, net;
    int bits;
    bool want;
    const char* reason;
  } cases[] = {
      {"10.0.1.4", "10.0.0.5", 24, false, "the network is masked to 10.0.0.0/24"},
      {"10.0.0.1", "10.0.0.5", 24, true, "below the host part of net, still inside"},
      {"10.0.0.255", "10.0.0.5", 24, true, nullptr},
      {"10.0.0.5", "10.0.0.5", 32, true, nullptr},
      {"10.0.0.6", "10.0.0.5", 32, false, nullptr},
      {"200.1.2.3", "10.0.0.5", 0, true, "/0 covers everything"},
      {"128.0.0.0", "0.0.0.0", 1, false, nullptr},
      {"127.255.255.255", "0.0.0.0", 1, true, nullptr},
      {"10.0.0.5", "10.0.0.5", -1, false, "prefix lengths outside 0..32 match nothing"},
      {"10.0.0.5", "10.0.0.5", 33, false, nullptr},
      {"255.255.255.255", "255.255.255.254", 31, true, "no wrap-around at the top"},
      {"0.0.0.0", "255.255.255.254", 31, false, nullptr},
  };
  for (const Case& c : cases) {
    bool got = InSubnet(c.ip, c.net, c.bits);
    EXPECT_EQ(got, c.want) << "InSubnet('" << c.ip << "', '" << c.net << "', " << c.bits << "): got " << got
                           << ", want " << c.want << (c.reason ? std::string(" (") + c.reason + ")" : "");
  }
}

TEST(HostAddressTest, MatchIPMask) {
  struct Case {
    std::string_view ip, mask;
    bool want;
    const char* reason;
  } cases[] = {
      {"192.168.1.20", "192.168.1.*", true, nullptr},
      {"192.168.1.20", "192.168.1.10-30", true, nullptr},
      {"192.168.1.20", "192.168.1.0/24", true, nullptr},
      {"192.168.1.20", "192.168.1", false, "exact form: three items are not the address"},
      {"192.168.1.20", "192.168.1.20", true, nullptr},
      {"192.168.1.20", "192.168.1.010-030", true, "range bounds are numbers"},
      {"192.168.1.20", "192.168.001.*", false, "plain items compare as text"},
      {"192.168.1.20", "192.168.1.20-20", true, "ranges are inclusive"},
      {"192.168.1.20", "192.168.1.21-30", false, nullptr},
      {"192.168.1.20", "192.168.1.30-10", false, "an empty range"},
      {"192.168.1.20", "192.168.*", false, "three items"},
      {"192.168.1.20", "192.168.1.*.*", false, "five items"},
      {"192.168.1.20", "192.168.1.2*", false, "'*' stands for whole items only"},
      {"192.168.1.20", "*.*.*.*", true, nullptr},
      {"192.168.1.20", "192.168.1.20 ", false, "exact form compares bytes"},
      {"192.168.1", "192.168.1.*", false, "an address of three items"},
      {"192.168.1.x", "192.168.1.0-255", false, "a range needs a number"},
      {"10.9.8.7", "10.0.0.0/8", true, nullptr},
      {"11.0.0.1", "10.0.0.0/8", false, nullptr},
      {"10.9.8.7", "10.0.0.0/08", true, nullptr},
      {"10.9.8.7", "10.0.0.0/ 8 ", true, "blanks around the prefix length"},
      {"10.9.8.7", "10.0.0.0/", false, "no prefix length: nothing, not everything"},
      {"10.9.8.7", "0.0.0.0/x", false, nullptr},
      {"10.9.8.7", "0.0.0.0/8x", false, nullptr},
      {"10.9.8.7", "0.0.0.0/-1", false, nullptr},
      {"10.9.8.7", "0.0.0.0/0", true, nullptr},
      {"10.9.8.7", "10.9.8.7/00000000000000000032", true, "long digit runs do not overflow"},
      {"10.9.8.7", "10.9.8.7/99999999999999999999", false, nullptr},
  };
  for (const Case& c : cases) {
    bool got = MatchIPMask(c.ip, c.mask);
    EXPECT_EQ(got, c.want) << "MatchIPMask('" << c.ip << "', '" << c.mask << "'): got " << got << ", want " << c.want
                           << (c.reason ? std::string(" (") + c.reason + ")" : "");
  }
}

}  // namespace
}  // namespace base
