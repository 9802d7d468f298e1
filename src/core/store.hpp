// What most features use of the App: the database, the clock and the data key where something is
// sealed. A feature that needs no more takes a Store, which the App gives by name (App::store).
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "core/database.hpp"
#include "domain/time.hpp"

namespace core {

// A view of the App's parts, cheap to copy: it holds references and lives no longer than the App
// that gave it.
struct Store {
  // The database's connections under its lock rule (database.hpp).
  LockedConn conn() const { return database.conn(); }
  LockedConn read() const { return database.read(); }
  // What is kept in memory of the database's reads (kept.hpp).
  kept::Memory& kept() const { return database.kept(); }
  domain::time::Instant now() const { return clock.now(); }
  // The clock's instant in the stored form (UTC, milliseconds, "Z").
  std::string now_stamp() const { return domain::time::stamp(clock.now()); }

  Database& database;
  const base::Clock& clock;
  // The data key: what is sealed in the database is sealed with it.
  const crypto::Key& key;
  // Whether search works now: false when the start found the search index damaged and could not
  // make it again (search::mend_index), or once the index had to be dropped to take the words of
  // deleted meetings out (search::rewrite_index), until it is made again
  // (search::make_again_if_off). While it is false the index's tables are left to be written
  // again. Changed only under the writing connection's lock.
  std::atomic<bool>& search_on;
};

}  // namespace core

namespace app {

// A new random version-4 UUID: 36 lowercase characters with hyphens.
std::string new_id();

// True when the two texts are equal, compared over every byte without an early exit.
bool same_text(std::string_view a, std::string_view b);

}  // namespace app
