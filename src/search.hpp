// The full-text index of meetings: one row of `note_search` per meeting, rebuilt after every
// change of its sources, and the search that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meeting.hpp"
#include "auth.hpp"
#include "db.hpp"
#include "error.hpp"

struct App;

namespace search {

// Hits per page, and the highest page number served.
inline constexpr std::int64_t kPageSize = 30;
inline constexpr std::int64_t kMaxPage = 1000;
// A query is read up to this many code points; the rest is ignored.
inline constexpr std::size_t kQueryChars = 200;

// One matching meeting. `title` and `snippet` are HTML: escaped, with each match in <mark>.
struct Hit {
  Meeting meeting;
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
// Requires: the connection lock is held.
Result<void> reindex(db::Connection& c, std::string_view meeting_id);

// Removes the meeting's search row, if any (inside the caller's lock).
Result<void> forget(db::Connection& c, std::string_view meeting_id);

// Writes the whole index again from its rows (FTS5 "rebuild"). Removing a row only adds a delete
// marker: its words stay in the older segments, and so in the file and its copies, until this
// runs. Its cost grows with the whole index, so it runs once per deletion run, not per meeting.
// Requires: the connection lock is held.
Result<void> rewrite_index(db::Connection& c);

// Checks the index with FTS5's own "integrity-check"; when it cannot be opened or fails the
// check, drops it (one the library cannot open as well), creates it again and indexes every
// meeting, all in one transaction, with a warning in the log. True when it did so. Run at every
// start, after the migrations: a copy restored with a damaged index is mended there.
// Requires: the connection lock is held (or the connection is not shared yet); no transaction open.
Result<bool> mend_index(db::Connection& c);

// The search terms of a typed query: its words (runs of letters and digits) of at least two
// characters, each cut to 40 characters and lower-cased, at most eight, in order.
std::vector<std::string> terms_of(std::string_view query);

// The session owner's meetings whose title or body has a word beginning with every term of the
// query's first kQueryChars code points, one page of them (best match first, or newest first when
// `recent_first`). At most 120 calls per user a minute (TooManyRequests beyond, also for a query
// without terms). Takes the connection lock.
Result<Results> search(App& app, const Session& session, std::string_view query, std::int64_t page, bool recent_first);

}  // namespace search
