#include "store/config/connection_text.h"

#include <gtest/gtest.h>

#include <string>

namespace store {
namespace {

// The forms a listing must hide: libpq's own, and the key lists of other
// drivers and of a text a settings load rewrote (blanks removed, commas
// turned into semicolons). Rows marked "libpq" are hidden in both forms;
// the others only with kAnyKeyList, where libpq reads no password.
TEST(ConnectionPasswordsTest, EveryPasswordGoesAndNothingElse) {
  const struct Case {
    const char* text;
    const char* libpq;  // with "(hidden)" where libpq reads a password
    const char* any;    // the same with the key lists too
  } cases[] = {
      {"postgresql://joe:pw1@db.example:5432/mail", "postgresql://joe:(hidden)@db.example:5432/mail",
       "postgresql://joe:(hidden)@db.example:5432/mail"},
      {"postgres://joe@db.example/mail", "postgres://joe@db.example/mail", "postgres://joe@db.example/mail"},
      // An empty password is marked too: what stands there is no secret, but
      // the mark does not tell the length of one.
      {"postgresql://joe:@db/mail", "postgresql://joe:(hidden)@db/mail", "postgresql://joe:(hidden)@db/mail"},
      {"postgresql://joe@db/mail?sslmode=require&password=pw1&connect_timeout=5",
       "postgresql://joe@db/mail?sslmode=require&password=(hidden)&connect_timeout=5",
       "postgresql://joe@db/mail?sslmode=require&password=(hidden)&connect_timeout=5"},
      {"pg:host=db user=joe password=pw1 dbname=mail", "pg:host=db user=joe password=(hidden) dbname=mail",
       "pg:host=db user=joe password=(hidden) dbname=mail"},
      {"pg:password = 'a b' host=db", "pg:password = (hidden) host=db", "pg:password = (hidden) host=db"},
      // What a load makes of "pg:host=db, password=pw1, user=joe".
      {"pg:host=db;password=pw1;user=joe", "pg:host=db;password=pw1;user=joe", "pg:host=db;password=(hidden);user=joe"},
      {"Provider=SQLOLEDB;Server=db;Uid=joe;Pwd=pw1;Database=mail", "Provider=SQLOLEDB;Server=db;Uid=joe;Pwd=pw1;Database=mail",
       "Provider=SQLOLEDB;Server=db;Uid=joe;Pwd=(hidden);Database=mail"},
      {"DSN=mail,PASSWORD=pw1", "DSN=mail,PASSWORD=pw1", "DSN=mail,PASSWORD=(hidden)"},
      // Names that hold the word but are none.
      {"pg:host=db passwordfile=/x user=joe", "pg:host=db passwordfile=/x user=joe",
       "pg:host=db passwordfile=/x user=joe"},
      {"db;pwdx=1;mypassword=2", "db;pwdx=1;mypassword=2", "db;pwdx=1;mypassword=2"},
      {"accounts.db", "accounts.db", "accounts.db"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionWithPasswordsAs(c.text, "(hidden)", ConnectionForms::kLibpq), c.libpq) << c.text;
    EXPECT_EQ(ConnectionWithPasswordsAs(c.text, "(hidden)", ConnectionForms::kAnyKeyList), c.any) << c.text;
  }
}

// A password inside another (a URI as a key word's value, a key list inside
// a key word's value) goes with the outer one: one mark, no piece left.
TEST(ConnectionPasswordsTest, NestedPasswordsGoAsOne) {
  EXPECT_EQ(ConnectionWithPasswordsAs("pg:host=db dbname=postgresql://joe:pw1@db/mail", "#", ConnectionForms::kLibpq),
            "pg:host=db dbname=postgresql://joe:#@db/mail");
  EXPECT_EQ(ConnectionWithPasswordsAs("pg:password=a;pwd=bcd user=x", "#", ConnectionForms::kAnyKeyList),
            "pg:password=# user=x");
  EXPECT_EQ(PercentDecoded("a%41b%zz%4"), "aAb%zz%4");
}

}  // namespace
}  // namespace store
