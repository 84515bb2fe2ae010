// domain_exports.h - the domain exports of the flat interface: count, list,
// look up, read, write, add, rename and delete domains, convert single
// settings of a domain record held by the caller, and read or change a
// domain's address binding.
//
//   char list[4096];
//   int32_t n = api::GetDomainListImpl(list, sizeof list);   // "a.com\0b.org\0\0", 13
//   std::array<std::byte, 913> rec{};
//   api::SetDomainSettingImpl(rec.data(), 913, 5, "admin@a.com", 11);
//   int32_t r = api::AddDomainImpl("c.net", rec.data(), 913);   // 0, -1, -3 or -5
//   int32_t i = api::GetDomainIndexImpl("C.NET");               // 2
//
// Results as the flat interface gives them: -5 while the library is not
// initialised (checked first, by every function), -3 for a bad index (below
// 0 or not below the count) or a buffer or record length too small, -1 for
// an unknown setting id, a refused name or a failed read or write. Buffers
// are the caller's: lengths are byte counts, a null buffer counts as length
// 0, texts are written without terminator unless a function says so, and a
// failing call writes nothing.
//
// A damaged "domains.cfg" (a length that is not a whole number of
// entries, store::DomainTableDamage) is changed by none of them: AddDomain,
// SaveDomain, RenameDomain, DeleteDomain and SetDomainIP answer -1 before
// they change anything, the damage noted as not stored; the count, the
// list and LoadDomain answer from its whole entries and note the damage as
// not read.
//
// Thread safety: every function may be called from any thread. AddDomain,
// RenameDomain, DeleteDomain, SetDomainIP and SaveDomain hold lkGeneral from
// their first check to their return, so the table, the index they work on
// and the files change together; the reading functions read the table under
// the same lock. The record conversions touch only the caller's record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/domains/domains.h"

namespace api {

// The number of domains (database mode refreshes the table first).
int32_t GetDomainCountImpl();
// Every name followed by one zero byte, then one more zero byte ("\0" with
// no domains). The whole `length` bytes are zeroed before the text is
// copied; the result is the text's length; -3 (nothing written) when it is
// longer than `length`.
// With `names`, the names listed are put there on success.
int32_t GetDomainListImpl(char* buffer, int32_t length, std::vector<std::string>* names = nullptr);
// The name of domain `index` (the `length` bytes are zeroed first, no
// terminator is added); its length; -3 for a bad index or a name longer
// than `length`.
//
// The functions below that take an index and a `serial` (a domain's
// serial, store::DomainSerial, or null) act on the domain it names: the one
// at `index` while it is, else where it stands now (also renamed); -3 when
// it is no longer in the table.
int32_t GetDomainNameImpl(int32_t index, char* buffer, int32_t length, const uint64_t* serial = nullptr);
// The index of `name` (any letter case; international names, address
// literals and "subdomains.dat" aliases as the store resolves them); -1
// when unknown or null.
int32_t GetDomainIndexImpl(const char* name);
// Copies the 913-byte record of domain `index` into `buffer`: 913; -3 for a
// bad index or `length` below 913; -1 when the record could not be read.
int32_t LoadDomainImpl(int32_t index, void* buffer, int32_t length, const uint64_t* serial = nullptr);
// Writes 913 bytes of `record` as the record of domain `index` and tells the
// components: 0, `*saved_at` (when given) := the index written; -3 bad
// index or `length` below 913; -1 read or write failed. With `loaded` (the
// record as the caller read it) only the fields in which `record` differs
// from it are written onto the record as stored now (MergeDomainChanges).
// A load's mark (api/known_records.h) never reaches the store.
int32_t SaveDomainImpl(int32_t index, const void* record, int32_t length, const store::DomainRecord* loaded = nullptr,
                       const uint64_t* serial = nullptr, int32_t* saved_at = nullptr);
// `mine` made from `loaded`, put onto `stored`: every field (a row of the
// record's table) in which `mine` differs from `loaded` comes from `mine`,
// every other from `stored`. Texts compare by their text (the bytes behind
// a text's length count for nothing).
store::DomainRecord MergeDomainChanges(const store::DomainRecord& loaded, const store::DomainRecord& mine,
                                       const store::DomainRecord& stored);
// Adds domain `name` (cut to 255 bytes) with the 913-byte `record`: the
// table entry, "settings.cfg" and "domains.cfg", the account database in
// database mode, then the domain's "domain.cfg". 0; -3 `length` below 913;
// -1 when the name is empty, over 91 bytes, holds a character a domain name
// may not hold, is no safe folder name, or is a local domain already, or
// when "domain.cfg" could not be written: the new entry, its folder (when
// this call made it) and the database's domain are then removed again.
// `*added` (when given) := the new domain's serial on success; the domain
// comes at the end of the positions the calling thread resolves indexes
// against (api/told_positions.h).
int32_t AddDomainImpl(const char* name, const void* record, int32_t length, uint64_t* added = nullptr);
// Renames domain `old_name` (a name of the table, any letter case) to
// `new_name` (cut to 255 bytes, stored lower-case): the database, the
// domain's configuration folder and the table entry, then its binding is
// written back and the configuration saved. 0; -3 when either is null or
// both are the same pointer; -1 when the new name holds a character a
// domain name may not hold, is empty, over 91 bytes, no safe folder name or
// another domain's name, when `old_name` is no domain, or when the store
// refused or the table could not be stored (the folder and the entry are
// then renamed back).
int32_t RenameDomainImpl(const char* old_name, const char* new_name);
// Deletes domain `index`: its mail folder (mail folder setting + name), its
// configuration folder, the database's domain and the table entry; saves
// the configuration. 0 (also when a folder could not be removed); -3 bad
// index; -1 when the database refused or the table could not be stored
// (the stored table still names the domain and its folders stay).
// `*deleted` (when given) := the deleted domain's serial on success; the
// domain leaves the calling thread's positions.
int32_t DeleteDomainImpl(int32_t index, const uint64_t* serial = nullptr, uint64_t* deleted = nullptr);
// Puts field `id` of the caller's record into `buffer` (texts without
// terminator; id 32: the whole record as a compressed record text). The
// bytes written; -3 `record_length` below 913 or buffer too small; -1
// unknown id (2, 26 to 31, any other).
int32_t GetDomainSettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
// Takes field `id` of the caller's record from `value` (texts trimmed and
// cut to the field; id 32 replaces up to 913 bytes from a compressed record
// text). 0; -3 `record_length` below 913; -1 unknown id.
int32_t SetDomainSettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);
// Applies the configuration folder's "default.ini" to the caller's record
// when `force` is not 0 or the account-defaults setting (id 77) is on: 913;
// 0 when not applied (the record unchanged); -3 `record_length` below 913.
int32_t SetDomainDefaultsImpl(void* record, int32_t record_length, uint8_t force);
// The addresses domain `index` is bound to (";"-separated, the `length`
// bytes zeroed first, no terminator); its length; -3 for a bad index or a
// text longer than `length`.
int32_t GetDomainIPImpl(int32_t index, char* buffer, int32_t length, const uint64_t* serial = nullptr);
// Binds domain `index` to the `length` bytes at `value` (not trimmed, cut
// to 255): "bind.dat" is rewritten, or removed for an empty text; saves the
// configuration. 0; -3 bad index; -1 when the binding could not be stored.
int32_t SetDomainIPImpl(int32_t index, const char* value, int32_t length, const uint64_t* serial = nullptr);

// The flat exports: the Impl functions with the positions each caller was
// told (api/told_positions.h) and the records this process handed out
// (api/known_records.h). GetDomainCount, GetDomainList and GetDomainIndex
// tell the calling thread the positions of the domain table as they are;
// GetDomainName, LoadDomain, SaveDomain, DeleteDomain, GetDomainIP and
// SetDomainIP by an index reach the domain at that position of the list
// the thread was told last (else the process), wherever it stands now
// (renamed or not), and fail (-3, nothing changed) when it is gone or the
// index lies past the told positions. A process never told anything uses
// the places as they are. The caller's own AddDomain puts the new domain at
// the end of its positions, its own DeleteDomain takes the domain out.
// LoadDomain stamps a mark into the unused tails of the record's texts
// (where a text leaves room; SetDomainSetting keeps it): SaveDomain of a
// record carrying it writes only the fields changed since that copy (or
// since the same holder's last save) onto that domain, wherever it stands;
// a record without this process's mark is written whole, and one whose
// copy is no longer kept is refused (-1).
int32_t GetDomainCountExport();
int32_t AddDomainExport(const char* name, const void* record, int32_t length);
int32_t GetDomainListExport(char* buffer, int32_t length);
int32_t GetDomainNameExport(int32_t index, char* buffer, int32_t length);
int32_t GetDomainIndexExport(const char* name);
int32_t LoadDomainExport(int32_t index, void* buffer, int32_t length);
int32_t SaveDomainExport(int32_t index, const void* record, int32_t length);
int32_t DeleteDomainExport(int32_t index);
int32_t GetDomainIPExport(int32_t index, char* buffer, int32_t length);
int32_t SetDomainIPExport(int32_t index, const char* value, int32_t length);

}  // namespace api
