// user_query.h - enumerations of a domain's accounts for hosts, optionally
// filtered by an account query, and the query language itself.
//
//   void* h = nullptr;
//   if (api::InitUsersQueryImpl(&h, "example.com", "u_aliases like 'j%' and u_accounttype = 0")) {
//     std::array<std::byte, 2848> rec;
//     while (api::NextUserImpl(h, rec.data(), 2848)) use(rec);
//     api::DoneUsersImpl(h);
//   }
//
// The query language: conditions on account properties, named by the
// property-name table ("u_" names, any letter case), combined with the
// expression evaluator's operators (base/expressions/expression.h). Comparisons are
// whole operands of AND, OR and XOR, as in SQL ("u_aliases = 'x' and
// u_accounttype = 0"): the compiler brackets each comparison itself, since
// the evaluator's own grammar, shared with the message and spam rules,
// binds those words tighter than "=". A NOT in front of a comparison takes
// the whole comparison. The whole query is taken in lower case. Each "u_"
// name stands for the account's value of that property: an integer
// property as its signed decimal text, a text or date property as its
// bytes in lower case, always as a String. "name LIKE 'pattern'" is true
// when the value matches the SQL pattern ('%' any run, '_' one character,
// everything else itself; quotes doubled inside the pattern). A record
// matches when the expression read as an integer is above 0; a query with
// an unknown "u_" name, a syntax error or an error while reading matches
// no record. An empty query matches every record.
//
// Policies:
// - A name starts at "u_" not preceded by a letter, digit or "_", outside
//   quoted texts, and ends at the first character that cannot belong to a
//   name. The query is compiled once per enumeration and evaluated per
//   record; record values never become query text, so a value holding
//   quotes, NUL bytes or "u_" is only ever a value.
// - The query never reaches the account-database library: in database
//   mode too the library delivers every record and the filter runs here.
// - Handles are opaque pointers owned by the library from Init to Done;
//   NextUserImpl and DoneUsersImpl look a handle up among the open ones, so
//   a stale or foreign pointer answers false and is never dereferenced.
//   They stay open across Done (and a following Init): in database mode the
//   walk opens again at its place once the library is bound anew.
// - Thread safety: every function may be called from any thread; one
//   handle must not be used by two threads at once. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/accounts/account_record.h"

namespace api {

// An account query compiled for repeated use over records.
class UserQuery {
 public:
  // Compiles `query` (cut to 255 bytes). Never fails: a query that cannot
  // match (unknown name, syntax error) gives a query that matches nothing.
  explicit UserQuery(std::string_view query);
  ~UserQuery();
  UserQuery(const UserQuery&) = delete;
  UserQuery& operator=(const UserQuery&) = delete;

  // True when `record` satisfies the query. Needs the library initialised
  // (values are read through the account setting conversions).
  bool Matches(const store::UserRecord& record);

  // Why the query matches no record whatever the records hold: "Property
  // u_x not found" for a name the property-name table lacks, a text for a
  // syntax error; "" when it can match. Valid while the query lives.
  const std::string& Problem() const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> c_;
};

// True when `value` matches the SQL LIKE `pattern` ('%' any run of
// characters, '_' one UTF-8 character, other bytes themselves, case
// counted). Linear in practice, at most |value| x |pattern| steps.
bool LikeMatch(std::string_view value, std::string_view pattern);

// APIInitUsersQuery: opens an enumeration of `domain` (cut to 255 bytes)
// filtered by `query` (nullptr: none). True with `*handle` set; false with
// `*handle` set to nullptr when the domain has no account file (or the
// library refuses), the domain is null; false with `*handle` untouched
// while the library is not initialised or `handle` is null.
bool InitUsersQueryImpl(void** handle, const char* domain, const char* query);

// APINextUser: moves to the next record the query accepts and copies it
// (2848 bytes, a list with its list-server byte set reported as type 6)
// to `buffer`. False at the end, for a handle that is not open, while the
// library is not initialised, or when `length` is below 2848 or `buffer`
// is null (the record is consumed all the same).
bool NextUserImpl(void* handle, void* buffer, int32_t length);
// The flat APIInitUsersQuery and APIInitUsers: InitUsersQueryImpl, and the
// start tells the calling thread the positions of the domain's accounts
// (api/account_exports.h).
bool InitUsersQueryExport(void** handle, const char* domain, const char* query);
// The flat APINextUser: NextUserImpl, and the record it delivered carries
// the mark of a handed-out copy, so a SaveUser of it writes what its caller
// changed onto that account (api/account_exports.h).
bool NextUserExport(void* handle, void* buffer, int32_t length);

// APIDoneUsers: ends the enumeration and frees the handle; nothing for
// nullptr, a handle that is not open or while not initialised.
void DoneUsersImpl(void* handle);

// The position in the account file and the domain of the record last
// delivered by `handle`; false for a handle that is not open.
bool EnumerationPosition(void* handle, int32_t& index, std::string& domain);

// Ends and frees every open enumeration (library Done). Returns how many.
size_t FreeAllEnumerations();

// The number of open enumerations, for tests.
size_t OpenEnumerationCount();

}  // namespace api
