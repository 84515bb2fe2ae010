// connection_text.h - where a database connection text holds its passwords.
//
// The settings record keeps two connection texts (the account database,
// setting 97, and the log database, setting 107) that the account-database
// library reads (include/db_entry.h: a SQLite file name, a libpq URI, or
// "pg:" and libpq "key=value" words). The library keeps the passwords out
// of its error texts; a tool that lists the settings shows such a text with
// each password replaced by a mark. Both find the passwords here.
//
//   std::string shown = store::ConnectionWithPasswordsAs(
//       "postgresql://joe:pw1@db/mail", "(hidden)", store::ConnectionForms::kAnyKeyList);
//   // "postgresql://joe:(hidden)@db/mail"
//   for (const store::ConnectionPasswordSpan& s :
//        store::ConnectionPasswordSpans(text, store::ConnectionForms::kLibpq)) ...
//
// Policies: pure functions of bytes (ASCII letter case only); no length
// limit beyond the text's own; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// Which forms of a password are found.
enum class ConnectionForms {
  // As libpq reads a connection text: the password of each URI's user part
  // ("scheme://user:secret@"), the value of each "password" key word of the
  // key/value form ("password = secret", "password='a b'") and of each URI
  // query parameter ("?password=secret", "&pass%77ord=secret"), wherever a
  // URI or key word stands. A query value ends at "&", a key/value value at
  // a blank (or its closing quote).
  kLibpq,
  // kLibpq, and also the key lists other database drivers read, and what a
  // load of the settings makes of a libpq text (it removes the blanks and
  // turns commas into semicolons): a "password" or "pwd" key word after ";"
  // or ",", whose value ends at a blank, ";", "," or "&". For showing a
  // text: it finds more than libpq would read, never less.
  kAnyKeyList,
};

// A value of the connection text that holds a password: [begin, end) of
// the raw text, and whether it is a quoted key/value value ('...' with its
// quotes).
struct ConnectionPasswordSpan {
  size_t begin;
  size_t end;
  bool quoted;
};

// Every place of `connection` that holds a password in `forms`, in the
// order found (URI passwords first, then key words); spans may nest (a URI
// inside a key word's value) but each lies within the text.
std::vector<ConnectionPasswordSpan> ConnectionPasswordSpans(std::string_view connection, ConnectionForms forms);

// `connection` with every password of ConnectionPasswordSpans replaced by
// `mark` (a span inside one replaced already goes with it); anything else
// stays as it is.
std::string ConnectionWithPasswordsAs(std::string_view connection, std::string_view mark, ConnectionForms forms);

// `s` with its "%XX" escapes decoded, as libpq reads the parts of a URI; an
// escape that is not one stays as it is.
std::string PercentDecoded(std::string_view s);

}  // namespace store
