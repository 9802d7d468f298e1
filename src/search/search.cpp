/*
 * Keeps the full-text rows of meetings in step with their sources and answers searches from them.
 * A write ends in reindex_after_write, which goes through reindex to index_row; that deletes the
 * old row with forget and inserts one gathered anew from the meeting's tables. When this fails,
 * the index is marked for rebuilding instead, so the write itself can stand. A search turns the
 * typed text into terms, the terms into an FTS5 expression, then counts the matches and reads one
 * page with the same filter.
 */
#include "search/search.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "base/log.hpp"
#include "core/limiter.hpp"
#include "core/store.hpp"
#include "domain/text.hpp"
#include "search/index_writes.hpp"

using base::AppError;
using base::Result;
using core::LockedConn;
using core::Store;

namespace search {

namespace {

constexpr std::uint32_t kSearchLimit = 120;
constexpr std::int64_t kSearchWindowSecs = 60;
constexpr std::size_t kMaxTerms = 8;
constexpr std::size_t kMaxTermChars = 40;

// The FTS5 marks around a match; `domain::text::clean` keeps them out of stored text.
constexpr std::string_view kMarkOpen = "\x01";
constexpr std::string_view kMarkClose = "\x02";

// Decides where words end in terms_of. ASCII is answered by ranges alone; above it, the Unicode
// general category decides, so "ã" counts and "–" ends a word.
bool is_letter_or_digit(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// A part with nothing but white space is left out of the body.
bool blank(std::string_view s) { return domain::text::is_valid_utf8(s) && domain::text::trim(s).empty(); }

// Shared by the count and both page queries, so the total and the hits come from the same filter.
// ?1 is the FTS5 expression and ?2 the owner; the page queries number their own parameters from
// ?3.
constexpr std::string_view kFrom =
    "FROM note_search JOIN meetings m ON m.id = note_search.meeting_id "
    "WHERE note_search MATCH ?1 AND note_search.owner_id = ?2 AND m.owner_id = ?2 AND m.status <> 'deleting'";

}  // namespace

Result<void> reindex_after_write(Store store, const LockedConn& conn, std::string_view meeting_id) {
  db::Connection& c = *conn;
  // Read before anything can fail: only a transaction that was open here and is gone later proves
  // that the caller's write was lost.
  const bool in_transaction = c.in_transaction();
  // SQLite ends a transaction itself on some failures; the caller's write went with it.
  auto write_lost = [&] { return in_transaction && !c.in_transaction(); };
  std::string reason = "search is off: the index was damaged and could not be made again";
  if (store.search_on) {
    // The savepoint makes the delete and insert of index_row one unit: a failed insert also brings
    // the old row back, while the caller's earlier statements stay.
    TRY_VOID(c.execute_batch("SAVEPOINT search_row"));
    auto row = reindex(conn, meeting_id);
    if (row) return c.execute_batch("RELEASE search_row");
    // With the transaction gone, the savepoint is gone too, so there is nothing to roll back to
    // and the error must reach the caller.
    if (write_lost()) return row;
    (void)c.execute_batch("ROLLBACK TO search_row; RELEASE search_row");
    reason = fmt::format("the search row of meeting {} could not be written: {}", meeting_id, row.error().log_text());
    logging::error(kTarget, "search row not written: the write is kept, and the next start makes the index again",
                   {{"meeting", std::string(meeting_id)}, {"error", row.error().log_text()}});
  }
  auto marked = c.execute(kMark, {reason, store.now_stamp()});
  // A mark that fails is only logged while the caller's transaction lives; the write still
  // succeeds.
  if (!marked) {
    if (write_lost()) return std::unexpected(marked.error());
    logging::error(kTarget, "search index not marked for rebuilding: it misses this write until it is made again",
                   {{"meeting", std::string(meeting_id)}, {"error", marked.error().log_text()}});
  } else if (*marked == 1 && !store.search_on) {
    logging::warn(kTarget,
                  "search is off: writes leave the index as it is, and the next start that can write makes it "
                  "again from the meetings");
  }
  return {};
}

Result<void> forget(db::Connection& c, std::string_view meeting_id) {
  // The meeting's row is found through an index on the full-text table's content table (its
  // first column is meeting_id) and deleted by rowid: a delete by the unindexed meeting_id
  // column reads every row of the table.
  for (const db::Row& old : TRY(c.query("SELECT id FROM note_search_content WHERE c0 = ?1", {meeting_id})))
    TRY(c.execute("DELETE FROM note_search WHERE rowid = ?1", {old.i64(0)}));
  return {};
}

Result<void> reindex(const LockedConn& conn, std::string_view meeting_id) { return index_row(*conn, meeting_id); }

Result<void> index_row(db::Connection& c, std::string_view meeting_id) {
  // Deleting comes first and does not depend on the meeting existing, so a meeting that is gone or
  // being deleted ends with no row at the return below.
  TRY_VOID(forget(c, meeting_id));
  // The left join and coalesce keep a meeting without notes: its rough notes read as empty text.
  auto head =
      TRY(c.query_opt("SELECT m.owner_id, m.title, m.agenda, coalesce(n.rough_notes, '') FROM meetings m "
                      "LEFT JOIN notes n ON n.meeting_id = m.id WHERE m.id = ?1 AND m.status <> 'deleting'",
                      {meeting_id}));
  if (!head) return {};

  std::vector<std::string> parts{head->text(2), head->text(3)};
  for (const db::Row& r : TRY(c.query(
           "SELECT heading, body FROM note_sections WHERE meeting_id = ?1 ORDER BY kind DESC, position", {meeting_id})))
    parts.push_back(r.text(0) + "\n" + r.text(1));
  for (const db::Row& r :
       TRY(c.query("SELECT body FROM action_items WHERE meeting_id = ?1 ORDER BY position", {meeting_id})))
    parts.push_back(r.text(0));
  for (const db::Row& r : TRY(c.query("SELECT name FROM attendees WHERE meeting_id = ?1", {meeting_id})))
    parts.push_back(r.text(0));

  std::string body;
  for (const std::string& p : parts) {
    if (blank(p)) continue;
    // The newline keeps the last word of one part from joining the first of the next. Parts
    // "Budget", " " and "Ana" give "Budget\nAna".
    if (!body.empty()) body += '\n';
    body += p;
  }
  TRY(c.execute("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, ?4)",
                {meeting_id, head->text(0), head->text(1), body}));
  return {};
}

// For example, "Plano 3 de abril-2024" gives "plano", "de", "abril" and "2024"; the lone "3" is
// too short.
std::vector<std::string> terms_of(std::string_view query) {
  std::string text = domain::text::line(query);
  std::vector<std::string> terms;
  std::string piece;
  std::size_t piece_chars = 0;
  auto flush = [&] {
    // The length is counted in code points, not bytes, so a lone "é" (two bytes) is dropped.
    if (piece_chars >= 2 && terms.size() < kMaxTerms) terms.push_back(domain::text::lower(piece));
    piece.clear();
    piece_chars = 0;
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length && terms.size() < kMaxTerms;) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT has moved i past the character and gives a negative value for malformed UTF-8, which
    // therefore ends a word as a space does.
    if (c >= 0 && is_letter_or_digit(c)) {
      // Letters past the 40th still belong to the word; they are just not searched for.
      if (piece_chars < kMaxTermChars)
        piece.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      ++piece_chars;
    } else {
      flush();
    }
  }
  // A word that runs to the end of the text has no separator after it to flush it.
  flush();
  return terms;
}

Result<Results> search(Store store, core::Limiter& limiter, const core::Session& session, std::string_view query,
                       std::int64_t page, bool recent_first) {
  TRY_VOID(limiter.check("search:" + session.id, kSearchLimit, kSearchWindowSecs, store.now()));
  Results out;
  out.terms = terms_of(domain::text::first_chars(query, kQueryChars));
  // Clamping also bounds the offset: page 0 is served as 1, and page 5000 as 1000, whose offset is
  // 29970.
  out.page = std::clamp<std::int64_t>(page, 1, kMaxPage);
  auto expression = domain::text::fts_query(out.terms);
  // Without usable terms the answer is an empty page, given before the check for search being off.
  if (!expression) return out;
  if (!store.search_on) return std::unexpected(AppError::conflict(std::string(kSearchOff)));

  static const std::string count_sql = fmt::format("SELECT count(*) {}", kFrom);
  // Columns 2 and 3 are title and body, in the order index_row inserts them. Ordering by m.id
  // after the rank keeps ties in a fixed order, so pages do not overlap.
  static const std::string by_rank = fmt::format(
      "SELECT {}, highlight(note_search, 2, ?3, ?4), snippet(note_search, 3, ?3, ?4, '…', 16) {} "
      "ORDER BY rank, m.id LIMIT {} OFFSET ?5",
      app::MEETING_COLUMNS_M, kFrom, kPageSize);
  // A meeting without a start time is placed by its creation time.
  static const std::string by_recent = fmt::format(
      "SELECT {}, highlight(note_search, 2, ?3, ?4), snippet(note_search, 3, ?3, ?4, '…', 16) {} "
      "ORDER BY coalesce(m.starts_at, m.created_at) DESC, m.id LIMIT {} OFFSET ?5",
      app::MEETING_COLUMNS_M, kFrom, kPageSize);

  auto conn = store.read();
  // An index that a deletion dropped meanwhile cannot be read: search is off by then.
  auto off_now = [&](const AppError& error) -> AppError {
    return store.search_on ? error : AppError::conflict(std::string(kSearchOff));
  };
  auto total = conn->query_one(count_sql, {*expression, session.id});
  if (!total) return std::unexpected(off_now(total.error()));
  out.total = total->i64(0);
  auto rows = conn->query(recent_first ? by_recent : by_rank,
                          {*expression, session.id, kMarkOpen, kMarkClose, (out.page - 1) * kPageSize});
  if (!rows) return std::unexpected(off_now(rows.error()));
  // The title and snippet follow the columns of MEETING_COLUMNS_M, so changing their number moves
  // 16 and 17.
  for (const db::Row& r : *rows)
    out.hits.push_back(Hit{core::Meeting::from_row(r), domain::text::render_snippet(r.text(16)),
                           domain::text::render_snippet(r.text(17))});
  return out;
}

}  // namespace search
