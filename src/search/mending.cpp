#include "search/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "core/store.hpp"
#include "domain/index_structure.hpp"
#include "search/index_writes.hpp"
#include "store/migrations.hpp"

using base::AppError;
using base::Result;
using core::LockedConn;
using core::Store;

namespace search {

namespace {

// FTS5's own commands, written as inserts into the table's column of its name.
constexpr std::string_view kIntegrityCheck = "INSERT INTO note_search(note_search) VALUES ('integrity-check')";
constexpr std::string_view kRebuild = "INSERT INTO note_search(note_search) VALUES ('rebuild')";

// The tables FTS5 keeps the index in.
constexpr std::array<std::string_view, 5> kShadowTables = {"note_search_data", "note_search_idx", "note_search_content",
                                                           "note_search_docsize", "note_search_config"};

// The index's rows of the schema: the table, its shadow tables and what is built on them (the
// index of the rows by meeting).
constexpr std::string_view kIndexSchemaRows =
    "FROM sqlite_schema WHERE name IN ('note_search', 'note_search_data', 'note_search_idx', 'note_search_content', "
    "'note_search_docsize', 'note_search_config') OR tbl_name IN ('note_search_data', 'note_search_idx', "
    "'note_search_content', 'note_search_docsize', 'note_search_config')";

// Takes the mark away.
constexpr std::string_view kClearMark = "DELETE FROM search_rebuild";

// What a check found wrong with the index: a text for the log, and whether the b-tree of one of
// its tables is broken (SQLite itself cannot walk it, so it cannot drop it either).
struct Damage {
  std::string what;
  bool broken_tree = false;
};

// The damage the checks below FTS5 find: every table of the index in the schema, each one's
// b-tree sound (SQLite's quick check of that table and its indexes), the structure record
// readable and every leaf page it names present. Nothing when all pass. Each step costs one pass
// over pages that exist, whatever the damage, so that FTS5's own check, which trusts the
// structure record, is only run on a record that cannot make it loop or allocate without bound.
Result<std::optional<Damage>> damage_below_fts(db::Connection& c) {
  std::set<std::string, std::less<>> present;
  for (const db::Row& r : TRY(c.query(fmt::format("SELECT name {}", kIndexSchemaRows)))) present.insert(r.text(0));
  if (!present.contains("note_search")) return Damage{"the table note_search is missing"};
  for (std::string_view table : kShadowTables)
    if (!present.contains(table)) return Damage{fmt::format("the table {} is missing", table)};

  for (std::string_view table : kShadowTables) {
    // The check lists what it found (lines, one row or several), then may itself fail on the
    // broken pages: both are kept.
    std::string problems;
    auto note = [&](std::string_view text) {
      while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.empty() || line == "ok" || line.starts_with("***")) continue;
        if (!problems.empty()) problems += "; ";
        problems += line;
      }
    };
    auto check = TRY(c.prepare(fmt::format("PRAGMA quick_check({})", table)));
    for (;;) {
      auto more = check.step();
      if (!more) note(more.error().log_text());
      if (!more || !*more) break;
      note(check.row().text(0));
    }
    if (!problems.empty()) return Damage{fmt::format("{}: {}", table, problems), true};
  }

  namespace structure = domain::index_structure;
  auto record = TRY(c.query_opt("SELECT block FROM note_search_data WHERE id = ?1", {structure::kStructureRowid}));
  if (!record) return Damage{"the structure record is missing"};
  const db::Blob bytes = record->blob(0);
  const auto segments = structure::segments(bytes);
  if (!segments) return Damage{fmt::format("the structure record ({} bytes) cannot be read", bytes.size())};
  for (const structure::Segment& s : *segments) {
    if (s.first_page == 0) continue;  // a segment whose leaves a merge already took
    const auto pages =
        TRY(c.query_one("SELECT count(*) FROM note_search_data WHERE id BETWEEN ?1 AND ?2",
                        {structure::leaf_rowid(s.id, s.first_page), structure::leaf_rowid(s.id, s.last_page)}));
    if (pages.i64(0) != s.last_page - s.first_page + 1)
      return Damage{
          fmt::format("segment {} names {} leaf pages, {} exist", s.id, s.last_page - s.first_page + 1, pages.i64(0))};
  }
  return std::nullopt;
}

// Every check, FTS5's own last. A check that cannot read the index's tables is a damage too.
// Requires: the write lock is held (FTS5's check is written as an insert), so that a failure is
// the index's fault and not a busy file.
std::optional<Damage> damage_of(db::Connection& c) {
  auto below = damage_below_fts(c);
  if (!below) return Damage{below.error().log_text(), true};
  if (*below) return *below;
  if (auto checked = c.execute(kIntegrityCheck); !checked) return Damage{checked.error().log_text()};
  return std::nullopt;
}

// Drops the index without letting FTS5 read its structure record, which may be damaged: a table
// whose record FTS5 cannot read can be neither opened nor dropped, and reading some damaged
// records costs FTS5 seconds and gigabytes (every statement on the table reads it first, DROP
// included). The data and settings of a new, empty index of this library take their place
// first. Without those two tables, there is no record to read and the table is dropped as it is.
Result<void> drop_index(db::Connection& c) {
  const auto tables = TRY(c.query_one(
      "SELECT count(*) FROM sqlite_schema WHERE name IN ('note_search', 'note_search_data', 'note_search_config')"));
  if (tables.i64(0) != 3) {
    TRY(c.execute("DROP TABLE IF EXISTS note_search"));
    return {};
  }
  TRY_VOID(c.execute_batch("CREATE VIRTUAL TABLE temp.note_search_blank USING fts5(x)"));
  TRY(c.execute("DELETE FROM note_search_data"));
  TRY(c.execute("INSERT INTO note_search_data (id, block) SELECT id, block FROM temp.note_search_blank_data"));
  TRY(c.execute("INSERT OR REPLACE INTO note_search_config (k, v) SELECT k, v FROM temp.note_search_blank_config"));
  TRY_VOID(c.execute_batch("DROP TABLE temp.note_search_blank"));
  TRY(c.execute("DROP TABLE note_search"));
  return {};
}

// Creates the index and indexes every meeting not being deleted; gives their number. The index
// then holds what every write left: a mark for rebuilding goes with the same transaction.
Result<std::int64_t> create_and_fill(db::Connection& c) {
  TRY_VOID(c.execute_batch(db::search_index_schema()));
  std::int64_t meetings = 0;
  for (const db::Row& r : TRY(c.query("SELECT id FROM meetings WHERE status <> 'deleting'"))) {
    TRY_VOID(index_row(c, r.text(0)));
    ++meetings;
  }
  TRY(c.execute(kClearMark));
  return meetings;
}

// The index of sound tables made again the ordinary way: dropped, created and filled, in one
// transaction (which also takes the rebuild mark away); gives the number of meetings indexed.
Result<std::int64_t> drop_and_fill(db::Connection& c) {
  auto tx = TRY(db::Transaction::begin(c));
  TRY_VOID(drop_index(c));
  const auto meetings = TRY(create_and_fill(c));
  TRY_VOID(tx.commit());
  return meetings;
}

// The index taken out of the schema without walking its tables (one may be broken past walking,
// and SQLite walks a table to drop it): their rows leave the schema and, when `fill`, a new index
// takes their place, in one transaction that also records the VACUUM the database then owes; the
// old pages, in no table now, stay in the file until that VACUUM (boot::update_database). Gives
// the number of meetings indexed.
Result<std::int64_t> out_of_schema(db::Connection& c, bool fill) {
  TRY_VOID(c.execute_batch("PRAGMA writable_schema = ON"));
  auto replaced = [&]() -> Result<std::int64_t> {
    auto tx = TRY(db::Transaction::begin(c));
    TRY(c.execute(fmt::format("DELETE {}", kIndexSchemaRows)));
    // Reloads the schema without those rows (and ends writable_schema); the change of the schema
    // cookie makes every other connection reload it too.
    TRY_VOID(c.execute_batch("PRAGMA writable_schema = RESET"));
    const std::int64_t meetings = fill ? TRY(create_and_fill(c)) : 0;
    // The old pages stay in the file until a VACUUM: owed from this very commit on, so that a
    // start ended before its VACUUM leaves it to the next one.
    TRY_VOID(db::owe_vacuum(c));
    TRY_VOID(tx.commit());
    return meetings;
  }();
  // After a rollback as well: the schema this connection holds is read again from the file.
  (void)c.execute_batch("PRAGMA writable_schema = RESET");
  return replaced;
}

// The index made again without walking its tables (out_of_schema, filled).
Result<std::int64_t> replace_index(db::Connection& c) { return out_of_schema(c, true); }

// Megabytes, for the log lines that people read.
long long megabytes(std::uint64_t bytes) { return static_cast<long long>((bytes + 999'999) / 1'000'000); }

// What making the index again writes on the database's disk, as far as it can be told before: the
// new index (the text of every meeting, kept once in the index's rows and up to twice more as its
// words: short words, such as codes, take nearly three times their text; and a few hundred bytes
// of each meeting's row), its pages once in the WAL and once more in the file when the WAL is
// copied into it; and, when the old index is dropped the ordinary way (`old_pages`), its pages
// zeroed in the WAL as they are freed. Only an estimate: the making itself is held under the room
// there is (hold_for_upkeep).
Result<std::uint64_t> remake_bytes(db::Connection& c, bool old_pages) {
  const auto text = TRY(c.query_one(
      "SELECT (SELECT coalesce(sum(length(CAST(title AS BLOB)) + length(CAST(agenda AS BLOB)) + 300), 0) "
      "FROM meetings WHERE status <> 'deleting') "
      "+ (SELECT coalesce(sum(length(CAST(rough_notes AS BLOB))), 0) FROM notes) "
      "+ (SELECT coalesce(sum(length(CAST(heading AS BLOB)) + length(CAST(body AS BLOB))), 0) FROM note_sections) "
      "+ (SELECT coalesce(sum(length(CAST(body AS BLOB))), 0) FROM action_items) "
      "+ (SELECT coalesce(sum(length(CAST(name AS BLOB))), 0) FROM attendees)"));
  const std::uint64_t index = 3 * static_cast<std::uint64_t>(std::max<std::int64_t>(text.i64(0), 0)) + 64 * 1024;
  std::uint64_t old = 0;
  if (old_pages) {
    // The pages of the index's tables as they are; a table that cannot be walked is not dropped
    // this way.
    auto pages = c.query_one(
        fmt::format("SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name IN (SELECT name {})", kIndexSchemaRows));
    if (pages) old = static_cast<std::uint64_t>(std::max<std::int64_t>(pages->i64(0), 0));
  }
  return 2 * index + old;
}

// Nothing when the database's disk has the room that making the index again writes, and the room
// kept for people's writes beside it (or it cannot be measured); otherwise why it is not made
// now: the room it needs and the room there is.
std::optional<std::string> short_of_room(db::Connection& c, const db::RoomMeasure& room, bool old_pages) {
  auto estimate = remake_bytes(c, old_pages);
  if (!estimate) return std::nullopt;  // unmeasured: tried under the hold, which stops it at the room there is
  const std::uint64_t needed = *estimate + db::kRoomKept;
  const std::optional<std::uint64_t> free = room(db::file_of(c).parent_path());
  if (!free || *free >= needed) return std::nullopt;
  return fmt::format("making it again needs {} MB free on the database's disk, and {} MB are", megabytes(needed),
                     megabytes(*free));
}

// The hold of a step of the index's upkeep (db::HeldRoom): the room the disk has beyond what is
// kept for people's writes, or `at_least` when that is more, `file_share` of it for the database
// file to grow by. Nothing when the room cannot be measured: the step is tried, and a write the
// disk refuses rolls it back.
std::optional<db::HeldRoom> hold_for_upkeep(db::Connection& c, const db::RoomMeasure& room, double file_share,
                                            std::uint64_t at_least = 0) {
  std::optional<std::uint64_t> bytes = db::upkeep_room(c, room);
  if (!bytes) return std::nullopt;
  bytes = std::max(*bytes, at_least);
  auto held = db::HeldRoom::begin(c, *bytes, static_cast<std::uint64_t>(static_cast<double>(*bytes) * file_share));
  if (!held) return std::nullopt;  // the page limit could not be read: its step fails on the same file
  return std::move(*held);
}

// The error of a step that stopped, with what stopped it when it was the room: the hold keeps
// db::kRoomKept free on the disk, however much the step turned out to need.
std::string stopped_by(const AppError& error) {
  if (!error.for_lack_of_room()) return error.log_text();
  return fmt::format("{} (it stopped where the {} MB kept free for people's writes begin, and was rolled back)",
                     error.log_text(), megabytes(db::kRoomKept));
}

// The start goes on without search, and says why and what helps.
IndexState search_off(std::string_view damage, std::string_view error) {
  logging::error(kTarget,
                 "search index note_search damaged and not made again: search stays off until it is made again "
                 "(at a start, or by the worker's hourly try once the disk has room), or until `tallyroom restore` "
                 "brings back a copy whose index is sound",
                 {{"damage", std::string(damage)}, {"error", std::string(error)}});
  return IndexState::Off;
}

// The room a step of the index's drop may take on the database's disk: the room beyond what is
// kept for people's writes, and at least this much, a batch's worth of the kept room, which the
// step gives back as soon as it ends (its WAL emptied) along with more: the pages it frees.
constexpr std::uint64_t kDropStepRoom = 2'000'000;

// The hold of a step of the index's drop: the database file does not grow.
std::optional<db::HeldRoom> hold_for_drop(db::Connection& c, const db::RoomMeasure& room) {
  return hold_for_upkeep(c, room, 0, kDropStepRoom);
}

// The index's tables emptied where they stand, each on its own and a few rows at a time: every
// batch is a transaction of its own under the drop's hold, its WAL given back after it, so that
// emptying needs the room of a batch whatever the size of the index (a batch the hold refuses is
// halved, down to one row). The index's words (its segments and their index), its copy of the
// meetings' text and its sizes all go, and their pages to the free list; the index is then no
// index (FTS5 can read nothing of it) until it is made again, with search off meanwhile. A table
// that is gone holds nothing; one that cannot be emptied (its b-tree broken, or no room for one
// row) keeps what it holds, and the failure is returned.
Result<void> empty_index_tables(db::Connection& c, const db::RoomMeasure& room) {
  constexpr std::string_view kBatches[][2] = {
      {"note_search_data", "DELETE FROM note_search_data WHERE id IN (SELECT id FROM note_search_data LIMIT {})"},
      {"note_search_idx",
       "DELETE FROM note_search_idx WHERE (segid, term) IN (SELECT segid, term FROM note_search_idx LIMIT {})"},
      {"note_search_docsize",
       "DELETE FROM note_search_docsize WHERE id IN (SELECT id FROM note_search_docsize LIMIT {})"},
      {"note_search_content",
       "DELETE FROM note_search_content WHERE id IN (SELECT id FROM note_search_content LIMIT {})"},
  };
  std::optional<AppError> failed;
  for (const auto& [table, batch] : kBatches) {
    auto present = c.query_opt("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", {table});
    if (present && !*present) continue;
    auto emptied = [&]() -> Result<void> {
      if (!present) return std::unexpected(present.error());
      std::int64_t rows = 256;
      for (;;) {
        auto removed = [&]() -> Result<std::int64_t> {
          const auto held = hold_for_drop(c, room);
          return c.execute(fmt::format(fmt::runtime(batch), rows));
        }();
        (void)db::give_back_room(c);  // a reader that keeps the WAL leaves it to grow, within the hold
        if (!removed && removed.error().for_lack_of_room() && rows > 1) {
          rows /= 2;
          continue;
        }
        if (!removed) return std::unexpected(removed.error());
        if (*removed == 0) return {};
      }
    }();
    if (emptied) continue;
    logging::error(kTarget, "a table of the search index cannot be emptied: it keeps what it holds for now",
                   {{"table", std::string(table)}, {"error", stopped_by(emptied.error())}});
    if (!failed) failed = emptied.error();
  }
  if (failed) return std::unexpected(*failed);
  return {};
}

// Drops the index where it stands, with search off: its tables emptied (empty_index_tables), or,
// when one cannot be, the index taken out of the schema (out_of_schema), its pages left to be
// blanked in place. Both take at most a batch's room (hold_for_drop).
Result<void> drop_in_place(db::Connection& c, const db::RoomMeasure& room) {
  auto emptied = empty_index_tables(c, room);
  if (emptied) return {};
  auto taken = [&]() -> Result<std::int64_t> {
    const auto held = hold_for_drop(c, room);
    return out_of_schema(c, false);
  }();
  if (!taken) {
    logging::error(kTarget, "search index not taken out of the schema: the words of deleted meetings stay in it",
                   {{"error", stopped_by(taken.error())}});
    return std::unexpected(taken.error());
  }
  logging::warn(kTarget,
                "search index taken out of the schema: its tables could not be emptied, its pages are blanked where "
                "they are until a start's VACUUM leaves them behind",
                {{"error", emptied.error().log_text()}});
  return {};
}

}  // namespace

Result<void> rewrite_index(Store store, const LockedConn& conn) {
  db::Connection& c = *conn;
  const db::RoomMeasure& room = store.database.room_measure();
  if (store.search_on) {
    auto rewritten = [&]() -> Result<void> {
      const auto held = hold_for_upkeep(c, room, 0.5);
      TRY(c.execute(kRebuild));
      return {};
    }();
    if (!rewritten) {
      // The index holds nothing but what the meetings hold: rather than keep the words of deleted
      // meetings until the disk has room or a start mends it, it goes, and is made again later.
      logging::error(kTarget,
                     "search index not rewritten after deletions: it is dropped, so that the words of deleted "
                     "meetings go now, and made again once the disk has room; search is off meanwhile",
                     {{"error", stopped_by(rewritten.error())}});
      store.search_on = false;
      const std::string reason = fmt::format("the index was dropped after deletions: {}", rewritten.error().log_text());
      if (auto marked = c.execute(kMark, {reason, store.now_stamp()}); !marked)
        logging::warn(kTarget, "search index not marked for rebuilding: a start finds it dropped all the same",
                      {{"error", marked.error().log_text()}});
    }
  }
  // With search off (now, or since the start), whatever the index holds goes where it stands.
  if (!store.search_on) TRY_VOID(drop_in_place(c, room));
  // Pages that no table holds (an index taken out of the schema, by a start or just now) keep what
  // they held until the VACUUM owed: blanked until then.
  if (TRY(db::vacuum_owed(c))) {
    auto blanked = db::blank_unused_pages(c);
    if (!blanked) {
      logging::error(kTarget, "the pages no table holds are not blanked: they keep the words they held for now",
                     {{"error", blanked.error().log_text()}});
      return std::unexpected(blanked.error());
    }
  }
  return {};
}

bool make_again_if_off(Store store) {
  if (store.search_on) return true;
  auto conn = store.conn();
  if (store.search_on) return true;
  const db::RoomMeasure& room = store.database.room_measure();
  const IndexState found = mend_index(*conn, room);
  if (rebuild_if_marked(*conn, found, room) == IndexState::Off) return false;
  store.search_on = true;
  logging::info(kTarget, "search is on again: the index is sound");
  return true;
}

IndexState mend_index(db::Connection& c, const db::RoomMeasure& room) {
  std::optional<db::Transaction> tx;
  if (auto begun = db::Transaction::begin(c)) {
    tx.emplace(std::move(*begun));
  } else {
    // No write lock (another process writes, or the file is read-only): the checks below FTS5
    // still read, and nothing can be mended.
    auto below = damage_below_fts(c);
    if (below && !*below) {
      logging::warn(kTarget, "search index checked without FTS5's own check: the database cannot be written now",
                    {{"error", begun.error().log_text()}});
      return IndexState::Sound;
    }
    return search_off(below ? (*below)->what : below.error().log_text(), begun.error().log_text());
  }

  const std::optional<Damage> damage = damage_of(c);
  if (!damage) {
    (void)tx->commit();  // nothing was written
    return IndexState::Sound;
  }
  // Made again only with the room it writes: a start that filled the disk would leave every
  // write after it refused. The index then stays as it is, search off, until a start with room.
  if (auto short_by = short_of_room(c, room, !damage->broken_tree)) return search_off(damage->what, *short_by);
  logging::warn(kTarget, "search index damaged: creating it again from the meetings", {{"damage", damage->what}});
  // Whatever the estimate, the making stops where the room kept for people's writes begins.
  const auto held = hold_for_upkeep(c, room, 0.5);

  // Sound b-trees: dropped and made again the ordinary way.
  std::string error = "a table's b-tree is broken";
  if (!damage->broken_tree) {
    auto made = [&]() -> Result<std::int64_t> {
      TRY_VOID(drop_index(c));
      const auto meetings = TRY(create_and_fill(c));
      TRY_VOID(tx->commit());
      return meetings;
    }();
    if (made) {
      logging::info(kTarget, "search index created again", {{"meetings", *made}});
      return IndexState::MadeAgain;
    }
    // Without the room for it, the other way, which writes as much, is not tried.
    if (made.error().for_lack_of_room()) return search_off(damage->what, stopped_by(made.error()));
    error = made.error().log_text();
  }
  tx.reset();  // rolls back whatever the ordinary way did

  auto replaced = replace_index(c);
  if (!replaced) {
    if (replaced.error().for_lack_of_room()) return search_off(damage->what, stopped_by(replaced.error()));
    return search_off(damage->what, fmt::format("{}; {}", error, replaced.error().log_text()));
  }
  logging::info(kTarget, "search index created again", {{"meetings", *replaced}});
  return IndexState::MadeAgain;
}

IndexState rebuild_if_marked(db::Connection& c, IndexState found, const db::RoomMeasure& room) {
  if (found != IndexState::Sound) return found;  // made again just now (mark and all), or still off
  auto mark = c.query_opt("SELECT reason, marked_at FROM search_rebuild WHERE id = 1");
  if (!mark) {
    logging::warn(kTarget, "the search index's rebuild mark could not be read", {{"error", mark.error().log_text()}});
    return found;
  }
  if (!*mark) return found;
  const std::string reason = (*mark)->text(0);
  const std::string since = (*mark)->text(1);
  if (auto short_by = short_of_room(c, room, true)) {
    logging::warn(kTarget, "search index marked for rebuilding and not made again now: a later start with room does it",
                  {{"reason", reason}, {"since", since}, {"error", *short_by}});
    return found;
  }
  auto made = [&] {
    const auto held = hold_for_upkeep(c, room, 0.5);
    return drop_and_fill(c);
  }();
  if (!made) {
    logging::warn(kTarget, "search index marked for rebuilding and not made again now: a later start does it",
                  {{"reason", reason}, {"since", since}, {"error", stopped_by(made.error())}});
    return found;
  }
  logging::info(kTarget, "search index made again, as writes had marked it",
                {{"reason", reason}, {"since", since}, {"meetings", *made}});
  return IndexState::MadeAgain;
}

Result<bool> rebuild_marked(db::Connection& c) {
  const auto table = TRY(c.query_opt("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'search_rebuild'"));
  if (!table) return false;
  return TRY(c.query_opt("SELECT 1 FROM search_rebuild")).has_value();
}

IndexState make_again(db::Connection& c, const db::RoomMeasure& room) {
  const IndexState found = mend_index(c, room);
  if (found != IndexState::Sound) return found;
  auto made = [&] {
    const auto held = hold_for_upkeep(c, room, 0.5);
    return drop_and_fill(c);
  }();
  if (!made) {
    logging::warn(kTarget, "search index not made again", {{"error", stopped_by(made.error())}});
    return IndexState::Off;
  }
  return IndexState::MadeAgain;
}

Result<void> forget_while_off(Store store, const LockedConn& conn, std::string_view meeting_id) {
  if (store.search_on) return {};
  db::Connection& c = *conn;
  // The rows of the index's own tables, written without the index (which may be damaged past
  // reading), each table on its own: one that is gone holds nothing, and takes nothing from the
  // others. The sizes are found by the ids of the content's rows; without the content they are
  // numbers of no meeting.
  auto present = [&](std::string_view table) -> Result<bool> {
    return TRY(c.query_opt("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", {table})).has_value();
  };
  if (!TRY(present("note_search_content"))) return {};
  const bool sizes = TRY(present("note_search_docsize"));
  for (const db::Row& old : TRY(c.query("SELECT id FROM note_search_content WHERE c0 = ?1", {meeting_id}))) {
    if (sizes) TRY(c.execute("DELETE FROM note_search_docsize WHERE id = ?1", {old.i64(0)}));
    TRY(c.execute("DELETE FROM note_search_content WHERE id = ?1", {old.i64(0)}));
  }
  return {};
}

}  // namespace search
