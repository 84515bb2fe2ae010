// domain_table_damage.h - a "domains.cfg" whose length is not a whole
// number of entries (96 bytes; 32 in the older layout the stored settings
// may still name) because its last entry was cut by a copy or a disk that
// ended early: what notes it, what refuses a change of it, and its repair.
//
//   if (store::RefuseDamagedDomainTable()) return kResultUnknown;  // before any change
//   store::NoteDomainTableDamage();                                // in a listing
//   base::Result<base::CutRecordAside> r = store::RepairDomainTable();
//
// Policies:
// - Such a file is damaged (base/files/record_file.h): a load takes its
//   whole entries, so the domain whose entry was cut is not in the table;
//   no change writes it, since a save writes the table in memory, without
//   the cut entry and with a count that no longer names it.
// - Every writer of the table (the domain changes and every save of the
//   settings, which writes it) asks the file as it is now, under the hold
//   its writers take (one stat).
#pragma once

#include <string>

#include "base/files/record_file.h"
#include "base/result.h"

namespace store {

// The damage of the stored "domains.cfg" now (base::CutRecordDamage: a
// length that is not a whole number of entries of the stored layout, its
// last entry cut by a copy or a disk that ended early); "" for a whole or
// missing file. A load takes its whole entries (the domain the cut entry named is
// not in the table); no change writes it (a save would drop the cut entry
// and the count with it) until RepairDomainTable sets the cut bytes aside.
// One stat of the file for a whole one.
std::string DomainTableDamage();
// Whether a change of the domains must be refused: true, with the damage
// noted as not stored ("...; it is not changed"), for a damaged
// "domains.cfg" (DomainTableDamage). Callers refuse before changing
// anything else.
bool RefuseDamagedDomainTable();
// Notes the damage of the stored "domains.cfg", when it has one, as not
// read ("...: they were not read"): the table in memory holds its whole
// entries only. The listings of the domains call it.
void NoteDomainTableDamage();
// Sets the cut bytes of "domains.cfg" aside when its length is not a whole
// number of entries (base::SetCutRecordAside under a ConfigChangeHold, as
// SaveSettings takes it): every whole entry stays, bytes and place
// unchanged; the cut bytes go to "domains.cfg.cut" beside it (or the next
// free name). The shared change count moves first, so every process loads
// the table anew before it changes it. A whole file is left as it is
// (cut_bytes 0); kNotFound when there is none; other errors as
// SetCutRecordAside (the file then as it was).
base::Result<base::CutRecordAside> RepairDomainTable();

}  // namespace store
