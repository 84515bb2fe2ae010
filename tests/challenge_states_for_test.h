// challenge_states_for_test.h - challenge-response sender states of a test
// installation: db.so linked into the installation and loaded, its
// challenge tables made in the SQLite file `db_file`.
//
//   ASSERT_NO_FATAL_FAILURE(LoadChallengeStatesForTest(db_));
//
// For tests only (GoogleTest assertions).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/paths.h"
#include "include/db_entry.h"
#include "store/config.h"
#include "store/db_library.h"
#include "tests/account_db_peer.h"

inline void LoadChallengeStatesForTest(const std::string& db_file) {
  const std::string install = store::TheConfig().GetFolders().install;
  account_db_peer::InstallLibrary(base::NativePath(install));
  ASSERT_TRUE(store::LoadDBLibrary(install)) << "db.so did not load";
  ASSERT_TRUE(store::WithDBLibrary([&](const store::DbEntryPoints& db) {
    const DbShortString c = store::MakeDbShortString(db_file);
    (void)db.challenge_create_tables(&c);
  }));
}
