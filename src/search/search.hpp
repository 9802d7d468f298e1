// The full-text index of meetings: one row of `note_search` per meeting, rebuilt after every
// change of its sources, the search that reads it, and the index's mending: checked and made
// again at a start or later, rewritten or dropped after deletions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "core/store.hpp"
#include "store/db.hpp"

namespace core {
class Limiter;  // core/limiter.hpp
}  // namespace core

namespace search {

// Hits per page, and the highest page number served.
inline constexpr std::int64_t kPageSize = 30;
inline constexpr std::int64_t kMaxPage = 1000;
// A query is read up to this many code points; the rest is ignored.
inline constexpr std::size_t kQueryChars = 200;
// The answer to a search while the index is off: damaged and not yet made again, or dropped because
// a deletion's words could not be taken out of it in place. Either way it is made again once the
// disk has room (make_again_if_off).
inline constexpr std::string_view kSearchOff =
    "A busca está indisponível enquanto o índice de busca é refeito. Suas reuniões não foram afetadas.";

// One matching meeting. `title` and `snippet` are HTML: escaped, with each match in <mark>.
struct Hit {
  core::Meeting meeting;
  std::string title;
  std::string snippet;
};

struct Results {
  std::vector<std::string> terms;  // the terms actually searched for
  std::vector<Hit> hits;           // at most kPageSize
  std::int64_t total = 0;          // every matching meeting
  std::int64_t page = 1;           // the page served, 1..kMaxPage
};

// Replaces the meeting's index row with one built from its title, agenda, rough notes, sections,
// action items and attendee names; leaves no row for an unknown meeting or one being deleted.
// Opens no transaction: inside the caller's it commits or rolls back with it.
base::Result<void> reindex(const core::LockedConn& conn, std::string_view meeting_id);

// Keeps the meeting's index row in step with a write of its sources, as part of that write (its
// lock, its transaction), and never makes the write fail for the index's sake. A meeting being
// deleted, or gone, leaves the index (this is how a deletion takes it out of search). While
// search is off (Store::search_on: the start found the index damaged and could not make it
// again, or a deletion dropped it), the index is neither read nor written, only marked for
// rebuilding. Otherwise the row
// is replaced (reindex) under a savepoint; when that fails, only the savepoint is rolled back,
// the failure is logged and the index marked for rebuilding. The mark is a row of `search_rebuild`, written in
// the caller's transaction; the next start that can write makes the index again
// (rebuild_if_marked). Fails only when SQLite rolled the caller's whole transaction back itself
// (a full disk, an I/O error): the write is then not done and must not be reported as done.
base::Result<void> reindex_after_write(core::Store store, const core::LockedConn& conn, std::string_view meeting_id);

// Removes the meeting's search row, if any (inside the caller's lock).
base::Result<void> forget(db::Connection& c, std::string_view meeting_id);

// While search is off (Store::search_on), takes the meeting's text out of the index's own tables
// (its row of the content the index keeps, and of its sizes), without the index, which may be
// damaged past reading: a deleted meeting's title, notes, tasks and attendees then stay in no
// live row while the index waits to be made again. Each table on its own: one
// that is gone is no reason to leave the other. Nothing with search on (reindex_after_write
// removes the row). Fails as its statements fail (a broken table): the caller's write then fails
// with it, and is tried again.
base::Result<void> forget_while_off(core::Store store, const core::LockedConn& conn, std::string_view meeting_id);

// Takes the words of deleted meetings out of the index's segments, once per run of deletions (its
// cost grows with the whole index). Removing a row only adds a delete marker: its words stay in
// the older segments, and so in the file and its copies, until this runs. With search on, the
// index is written again from its rows (FTS5 "rebuild"), held under the room the disk has beyond
// db::kRoomKept (db::HeldRoom). When that cannot be done (the disk lacks its room, the index is
// damaged), or with search off (Store::search_on), the index, which holds nothing but what the
// meetings hold, is dropped where it stands: search goes off, the index is marked for rebuilding
// and its tables are emptied a few rows at a time, each batch's WAL given back after it, so that
// dropping needs the room of a batch whatever the size of the index (and gives the index's pages
// to the free list); when a table cannot be walked (a broken b-tree), the index is taken out of
// the schema instead, the VACUUM the file then owes recorded (db::owe_vacuum). While a VACUUM is
// owed, the pages that no table holds are blanked in place (db::blank_unused_pages). The index
// is made again later, once the disk has the room (make_again_if_off, or a start). Never waits
// on the index, nor for room beyond a batch's. Fails, the words staying where they are, only when
// none of this could be done: the deletion that asked for it is then not done, and is tried
// again.
// Requires: no transaction is open.
base::Result<void> rewrite_index(core::Store store, const core::LockedConn& conn);

// While search is off (Store::search_on), makes the index again as a start does (mend_index,
// then rebuild_if_marked, each only with the room it writes on the disk, and held under it), and
// turns search on once the index is sound; gives whether search is on. Takes the writing
// connection's lock itself, for as long as the making takes.
bool make_again_if_off(core::Store store);

// True when writes marked the index for rebuilding (reindex_after_write); false also for a
// database without the table of the mark.
base::Result<bool> rebuild_marked(db::Connection& c);

// What a start found of the index and did with it.
enum class IndexState {
  Sound,      // the checks passed: nothing was changed
  MadeAgain,  // it was damaged and is now made again from the meetings
  Off,        // it is damaged (or could not be checked) and could not be made again: search is off
};

// Checks the index and makes it again from the meetings when it is damaged. Run at every start,
// after the migrations: a copy restored with a damaged index is mended there.
//
// The check stays cheap and bounded, whatever the damage: the schema rows of the index's tables,
// SQLite's quick check of each of their b-trees, the structure record read by
// domain::index_structure with every page it names present, and only then FTS5's own
// "integrity-check", which trusts that record. A damage found is logged (a warning) and mended
// in one of two ways. When the tables' b-trees are sound, the index is dropped, created again and
// every meeting indexed, in one transaction. When a b-tree is broken, SQLite cannot drop that
// table (freeing its pages walks the broken tree), so the index's rows are taken out of the
// schema (writable_schema), the index created again and filled in the same transaction, which
// also records that the file owes a VACUUM (db::owe_vacuum): the broken tree's pages, orphaned by
// the schema change, stay in the file until the start's VACUUM (boot::update_database, blanking
// them while it cannot run) leaves them behind, after which the file passes "PRAGMA
// integrity_check" again (its copies are vacuumed as they are written meanwhile:
// backups::daily). When neither way
// works (the file cannot be written, or the meetings cannot be read), an error line names the
// index and `tallyroom restore`, and the result is Off. The index is made again only when the
// database's disk has, by an estimate, the room that writes (measured by `room`: the new index,
// its pages in the WAL and in the file, the old one's pages zeroed when it is dropped) and
// db::kRoomKept beside it; without it, the error line says how much room it needs, nothing is
// written and the result is Off, so that a later start with the room makes it. Whatever the
// estimate, the making is held under the room measured less db::kRoomKept (db::HeldRoom): one
// that needs more stops there and is rolled back, its error line saying so, and the result is
// Off. Never fails: a start goes on in any case.
// Requires: the connection is not shared yet (or its lock is held); no transaction open.
IndexState mend_index(db::Connection& c, const db::RoomMeasure& room = db::free_room);

// Honours the mark that writes left for the index (reindex_after_write) at a start, after
// mend_index found the index in the state `found`: an index made again there holds every meeting
// and its making took the mark away; a sound index that is marked is made again from the meetings
// (dropped, created and filled, the mark removed, in one transaction). With search off, or when
// the database cannot be written now, the mark stays for a later start and the index stays as it
// is (searched, when sound, with what it holds); so it does when the disk lacks the room the
// rebuilding writes (measured and held as mend_index measures and holds it). Never fails; gives the
// index's state now.
// Requires: the connection is not shared yet (or its lock is held); no transaction open.
IndexState rebuild_if_marked(db::Connection& c, IndexState found, const db::RoomMeasure& room = db::free_room);

// Makes the index again from the meetings whatever it holds: a damaged one as mend_index does,
// a sound one dropped, created and filled in one transaction (taking the rebuild mark away).
// Gives MadeAgain, or Off when it could not be made (logged). Used on copies of the database,
// whose index may miss writes or hold the words of deleted meetings. Never fails.
// Requires: the connection is not shared (or its lock is held); no transaction open.
IndexState make_again(db::Connection& c, const db::RoomMeasure& room = db::free_room);

// The search terms of a typed query: its words (runs of letters and digits) of at least two
// characters, each cut to 40 characters and lower-cased, at most eight, in order.
std::vector<std::string> terms_of(std::string_view query);

// The session owner's meetings whose title or body has a word beginning with every term of the
// query's first kQueryChars code points, one page of them (best match first, or newest first when
// `recent_first`). At most 120 calls per user a minute (TooManyRequests beyond, also for a query
// without terms). While search is off (Store::search_on), a query with terms is refused
// (Conflict, kSearchOff), also when it goes off during the query. `limiter` counts the calls (the
// App's). Takes a reader.
base::Result<Results> search(core::Store store, core::Limiter& limiter, const core::Session& session,
                             std::string_view query, std::int64_t page, bool recent_first);

}  // namespace search
