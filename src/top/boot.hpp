// Start-up: turns the configuration into the one App of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "store/db.hpp"

namespace boot {

// The data key, from TALLYROOM_DATA_KEY (no file is looked at) or, outside production, from
// "master.key" in the data directory: read when it exists, else created exclusively with 32
// random bytes as 44 base64 characters, mode 0600, the data directory made with mode 0700 when
// missing. A key file that exists is never replaced: one that cannot be read, that holds no key
// (not text, not base64, not 32 bytes) or that is a link to nothing fails Internal, naming the
// file and what is wrong with it. A key that cannot be created for lack of room fails as the full
// disk it is (AppError::no_room); on a disk mounted read-only, or in a directory this user may
// not write, the error says so.
// Production without the variable: Invalid "TALLYROOM_DATA_KEY é obrigatório em produção.".
base::Result<crypto::Key> data_key(const core::Config& config);

// What a start did to the database: the migrations applied, and whether search works.
struct Updated {
  std::vector<std::int64_t> applied;
  bool search_on = true;
};

// Brings an open database up to date at a start: the pending migrations (db::migrate, applied at
// `now`), then the search index checked and, when damaged, made again (search::mend_index), or
// made again because writes marked it so (search::rebuild_if_marked), then the VACUUM the
// database owes (db::vacuum_owed: owed by an index made again, and by any start that ended before
// its VACUUM did). Each of these is tried only when, by its estimate, the database's disk has the
// room it writes and db::kRoomKept beside it by `room` (the VACUUM's: db::vacuum_bytes), and
// runs held under the room measured less db::kRoomKept (db::HeldRoom), so that one whose estimate
// was short stops there and is rolled back: the start's own upkeep never takes the room kept for
// people's writes. The WAL's room is given back after each (db::give_back_room), and before the
// VACUUM; a VACUUM that does not run, or fails, stays owed to the next start, told with the room
// it needs, and the pages no table holds are blanked meanwhile (db::blank_unused_pages). An index
// that cannot be made again leaves search off, or the mark for a later start. Fails only when a
// migration fails. Every command that starts on the database runs it: `migrate` directly, `serve`,
// `jobs` and `seed` through build.
base::Result<Updated> update_database(db::Connection& c, std::chrono::system_clock::time_point now,
                                      const db::RoomMeasure& room = db::free_room);

// The outbound part of `context` (outbound::Outbound) on its lookups. With a runtime, requests
// from its fibers wait in transfers whose connections stay within what the connection caps of
// the process's descriptor limit leave them (server::Crowd::Caps::transfers); without, every request
// blocks its thread.
outbound::Outbound outbound(runtime::Context& context);

// In this order: the data key, the database opened and brought up to date (update_database), the
// outbound part (outbound), the providers on its client, the calendar settings, the storage, the
// clock, and App on `context`, which outlives it, given all of it at once (with search off when
// the index could not be made again, and its features' caches: make_caches). A failing step's
// error is returned and nothing after it runs.
base::Result<std::shared_ptr<app::App>> build(runtime::Context& context, core::Config config);

// Gives the parts of an App the caches its features keep in memory (calendar_cache), empty. build
// calls it; so does anything else that makes an App. What is kept of the database's reads is the
// database's own (core/kept.hpp).
void make_caches(app::AppParts& parts);

// The configuration of a `serve` whose listener is bound at `addr` ("127.0.0.1:41234", IPv6 in
// brackets): when the bind address asked for any free port (port 0) and the public URL is still
// the default built from it, the public URL takes the bound address, and with it both OAuth
// redirect URIs (build), so that none of them names port 0.
core::Config listening_at(core::Config config, std::string_view addr);

}  // namespace boot
