/*
 * Runs ReadMailboxList and MailboxText over tables of literal inputs and compares whole results,
 * so a wrong count, order, address or route mark fails a row. Parsed lists are flattened to one
 * string by Names, which the reading and writing tests share. Accepted texts are checked by their
 * mailboxes, written ones by their exact bytes and then by reading them back. Refused texts are
 * checked by error code: kCorrupt for what the grammar has no place for, kInvalidArgument for a
 * text past a limit. The tests share no state and can run in any order.
 */
#include "base/text/mailbox_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Each mailbox as "local@domain", a routed one with "route:" before it.
std::string Names(const std::vector<Mailbox>& list) {
  std::string out;
  for (const Mailbox& m : list) {
    // An item adds at least its "@", so an empty string here means that no mailbox was written
    // yet. An empty list therefore gives "", which the rows for empty groups rely on.
    if (!out.empty()) out += " | ";
    // Both parts go in as stored: a quoted local part keeps its quotes and a literal domain its
    // brackets, so the wanted text must show them too. The route mark makes a routed address
    // differ from the same address written plainly.
    out += (m.routed ? "route:" : "") + m.local_part + "@" + m.domain;
  }
  return out;
}

// Each row gives the mailboxes that Python's email package (policy.default)
// reads from it, and Perl's Mail::Address (from which Mail::DKIM takes a
// signer's identity) reads the same first address, the group and route
// rows aside (it keeps the group's name or the route in the address).
TEST(MailboxListTest, ReadsAddressListsAsMailReadersDo) {
  struct Case {
    const char* value;
    const char* want;  // "" = no address list
    const char* why;
  };
  // The values are C strings, so a NUL byte in a row would end its text there. A hex escape takes
  // in every hex digit after it: "\xB6rg" works because "r" is none, while a letter from "a" to
  // "f" in that place would need the literal split.
  const Case cases[] = {
      {"ceo@example.com", "ceo@example.com", "a bare address"},
      {"Chief Executive <ceo@example.com>", "ceo@example.com", "a display name"},
      {"<ceo@example.com>", "ceo@example.com", "brackets alone"},
      {"ceo@example.com (<erin@example.org>)", "ceo@example.com", "an address in a comment is a comment"},
      {"ceo@example.com(<erin@example.org>)", "ceo@example.com", "a comment right after the domain"},
      {"x <ceo@example.com> (erin@example.org)", "ceo@example.com", "a comment after the brackets"},
      {"(a (nested <erin@example.org>) one) ceo@example.com", "ceo@example.com", "nested comments"},
      {"ceo@example.com (a \\) <erin@example.org>)", "ceo@example.com", "a quoted pair in a comment"},
      {"ceo(x)@example.com", "ceo@example.com", "a comment inside the address"},
      {"ceo @ example . com", "ceo@example.com", "obsolete blanks around \"@\" and \".\""},
      {"\"erin@example.org\" <ceo@example.com>", "ceo@example.com", "an address in a quoted display name"},
      {"\"a\\\"<erin@example.org>\" <ceo@example.com>", "ceo@example.com", "a quoted pair in a quoted string"},
      {"\"Doe, John\" <j@example.com>", "j@example.com", "a comma in quotes"},
      {"John Q. Public <jqp@example.com>", "jqp@example.com", "an obsolete display name with \".\""},
      {"=?utf-8?q?=3Cerin=40example=2Eorg=3E?= <ceo@example.com>", "ceo@example.com",
       "an encoded word is an atom, not an address"},
      {"J\xC3\xB6rg <j@example.com>", "j@example.com", "UTF-8 in a display name"},
      {"\"quoted local\"@example.com", "\"quoted local\"@example.com", "a quoted local part"},
      {"first.last@mail.example.com", "first.last@mail.example.com", "dots"},
      {"ann@[192.0.2.1]", "ann@[192.0.2.1]", "a domain literal"},
      {"Ann <ann@example.com>,\r\n Bob <bob@example.org>", "ann@example.com | bob@example.org", "folded, two"},
      {"ceo@example.com, erin@example.org", "ceo@example.com | erin@example.org", "two mailboxes"},
      {", , ceo@example.com ,", "ceo@example.com", "obsolete empty items"},
      {"Team: ann@example.com, Bob <bob@example.org>;", "ann@example.com | bob@example.org", "a group"},
      {"Team: ceo@example.com;", "ceo@example.com", "a group of one"},
      {"undisclosed-recipients:;", "", "an empty group names no mailbox"},
      {"Team: ann@example.com;, bob@example.org", "ann@example.com | bob@example.org", "a group, then a mailbox"},
      {"<@relay.example,@two.example:ceo@example.com>", "route:ceo@example.com", "an obsolete source route"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<Mailbox>> got = ReadMailboxList(c.value);
    // The mailboxes are read from the result below, so a failed parse has to leave the test here;
    // the rows after it are then not run.
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().message;
    // One comparison covers count, order and routing. For "undisclosed-recipients:;" the parse
    // succeeds with no mailboxes, and the wanted "" matches that empty list, not an error.
    EXPECT_EQ(Names(*got), c.want) << c.why << ": got " << Names(*got) << ", want " << c.want;
  }
}

// A mailbox written for a From field reads back as that one mailbox,
// whatever its display name holds: a name of atoms and blanks as it is,
// any other quoted with its '"' and '\' escaped.
TEST(MailboxListTest, MailboxTextReadsAsItsOneMailbox) {
  struct Case {
    const char* name;
    const char* want;  // the text for "MAILER-DAEMON@example.com"
  };
  // For the name that ends in a backslash, the output holds two backslashes before the closing
  // quote. With a single one, the quote would read as escaped and the string would stay open up to
  // the end of the text. The CR LF row gives two blanks, one for each byte, and no quotes, since
  // what is left is atoms and blanks.
  const Case cases[] = {
      {"Mail Delivery Subsystem", "Mail Delivery Subsystem <MAILER-DAEMON@example.com>"},
      {"=?utf-8?q?Post_=C3=A9?=", "=?utf-8?q?Post_=C3=A9?= <MAILER-DAEMON@example.com>"},
      {"J\xC3\xB6rg", "J\xC3\xB6rg <MAILER-DAEMON@example.com>"},
      {"postmaster@corp", "\"postmaster@corp\" <MAILER-DAEMON@example.com>"},
      {"Doe, John", "\"Doe, John\" <MAILER-DAEMON@example.com>"},
      {"J. Doe", "\"J. Doe\" <MAILER-DAEMON@example.com>"},
      {"Ops <erin@example.org>", "\"Ops <erin@example.org>\" <MAILER-DAEMON@example.com>"},
      {"Team: a@b.c;", "\"Team: a@b.c;\" <MAILER-DAEMON@example.com>"},
      {"(comment", "\"(comment\" <MAILER-DAEMON@example.com>"},
      {"say \"hi\" \\ back", "\"say \\\"hi\\\" \\\\ back\" <MAILER-DAEMON@example.com>"},
      {"ends with \\", "\"ends with \\\\\" <MAILER-DAEMON@example.com>"},
      {"two\r\nlines", "two  lines <MAILER-DAEMON@example.com>"},
      {"", "<MAILER-DAEMON@example.com>"},
      {" \t ", "<MAILER-DAEMON@example.com>"},
  };
  for (const Case& c : cases) {
    const std::string text = MailboxText(c.name, "MAILER-DAEMON@example.com");
    // The exact text is checked as well as the reading below, because a needlessly quoted name
    // would still read back as the right mailbox.
    EXPECT_EQ(text, c.want) << c.name;
    const Result<std::vector<Mailbox>> got = ReadMailboxList(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message;
    EXPECT_EQ(Names(*got), "MAILER-DAEMON@example.com") << text;
  }
}

// What is no address list; the readers that take some of these anyway
// take different addresses from them (Mail::Address: "erin@example.org"
// from the first row, Python: "ceo@example.com").
TEST(MailboxListTest, RefusesWhatIsNoAddressList) {
  struct Case {
    const char* value;
    const char* why;
  };
  const Case cases[] = {
      {"ceo@example.com <erin@example.org>", "an address, then brackets"},
      {"Erin <erin@example.org", "an unclosed \"<\""},
      {"ceo@example.com (x", "an unclosed comment"},
      {"\"ceo@example.com", "an unclosed quoted string"},
      {"ann@[192.0.2.1", "an unclosed literal"},
      {"ceo@example.com;", "\";\" outside a group"},
      {"A: B: c@example.com;;", "a group inside a group"},
      {"Team: ann@example.com", "a group without its \";\""},
      {": ann@example.com;", "a group without a name"},
      {"ceo", "a bare word"},
      {"ceo@", "no domain"},
      {"@example.com", "no local part"},
      {"<>", "the null path"},
      {"ceo@example.com.", "a domain that ends in \".\""},
      {".ceo@example.com", "a local part that begins with \".\""},
      {"ceo..x@example.com", "two dots"},
      {"john doe@example.com", "two words before \"@\""},
      {"ceo@\"example\".com", "a quoted domain"},
      {"ceo@example.com@example.org", "two \"@\""},
      {"ceo\\@x@example.com", "a quoted pair outside quotes"},
      {"ceo@exa\x01mple.com", "a control byte"},
      {"ceo@example.com)", "a \")\" outside a comment"},
      {"", "empty"},
      {" \t ", "blank"},
      {", ,", "only empty items"},
      {"<@relay.example ceo@example.com>", "a source route without its \":\""},
  };
  for (const Case& c : cases) {
    const Result<std::vector<Mailbox>> got = ReadMailboxList(c.value);
    EXPECT_FALSE(got.ok()) << c.why << ": got " << (got.ok() ? Names(*got) : "");
    // The error is looked at only when there is one. With EXPECT instead of ASSERT, a row that is
    // wrongly accepted is reported and the remaining rows still run.
    if (!got.ok()) {
      // The code matters as much as the refusal: these rows are read under the default limits, and
      // kInvalidArgument would mean that a limit and not the grammar stopped them.
      EXPECT_EQ(got.error().code, ErrorCode::kCorrupt) << c.why;
    }
  }
}

TEST(MailboxListTest, LimitsAreErrorsNotCuts) {
  // The limits are small enough for short rows to pass or break them, and a value equal to a limit
  // is still accepted.
  MailboxListLimits limits;
  limits.max_bytes = 16;
  limits.max_comment_depth = 3;
  limits.max_mailboxes = 2;
  struct Case {
    std::string value;
    bool ok;
    const char* why;
  };
  // The accepted rows take 12 and 13 bytes, the second with exactly three comment levels. The
  // "more bytes" row has 17 bytes against 16. The last two refused rows have 13 bytes each, so the
  // size limit cannot be what stops them: one names three mailboxes against two, the other nests
  // four comments against three.
  const Case cases[] = {
      {"a@b.c, d@e.f", true, "within every limit"},   {"a@b.c, d@e.f, g@h", false, "more bytes"},
      {"a@b, c@d, e@f", false, "a third mailbox"},    {"(((x))) a@b.c", true, "three comments deep"},
      {"((((x)))) a@b", false, "four comments deep"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<Mailbox>> got = ReadMailboxList(c.value, limits);
    EXPECT_EQ(got.ok(), c.ok) << c.why;
    if (!got.ok()) {
      EXPECT_EQ(got.error().code, ErrorCode::kInvalidArgument) << c.why;
    }
  }
  // Deep nesting and long lists cost linear work under the defaults.
  const std::string deep = std::string(100000, '(') + std::string(100000, ')') + "a@b.c";
  // The comments go 100000 deep against the default 64. A reader that called itself once for each
  // level could run out of stack on such a text.
  EXPECT_EQ(ReadMailboxList(deep).error().code, ErrorCode::kInvalidArgument);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "a@b.c,";
  // The text is 5000 items of 6 bytes, 30000 bytes in all, and names 904 mailboxes more than the
  // default 4096. The comma at its end only leaves an empty item, which the grammar allows.
  EXPECT_EQ(ReadMailboxList(many).error().code, ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace base
