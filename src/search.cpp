#include "search.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "app.hpp"
#include "domain/text.hpp"
#include "log.hpp"
#include "migrations.hpp"

namespace search {

namespace {

constexpr std::uint32_t kSearchLimit = 120;
constexpr std::int64_t kSearchWindowSecs = 60;
constexpr std::size_t kMaxTerms = 8;
constexpr std::size_t kMaxTermChars = 40;

// The FTS5 marks around a match; `domain::text::clean` keeps them out of stored text.
constexpr std::string_view kMarkOpen = "\x01";
constexpr std::string_view kMarkClose = "\x02";

bool is_letter_or_digit(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// A part with nothing but white space is left out of the body.
bool blank(std::string_view s) { return domain::text::is_valid_utf8(s) && domain::text::trim(s).empty(); }

constexpr std::string_view kFrom =
    "FROM note_search JOIN meetings m ON m.id = note_search.meeting_id "
    "WHERE note_search MATCH ?1 AND note_search.owner_id = ?2 AND m.owner_id = ?2 AND m.status <> 'deleting'";

constexpr std::string_view kTarget = "tallyroom::search";

// FTS5's own commands, written as inserts into the table's column of its name.
constexpr std::string_view kIntegrityCheck = "INSERT INTO note_search(note_search) VALUES ('integrity-check')";
constexpr std::string_view kRebuild = "INSERT INTO note_search(note_search) VALUES ('rebuild')";

// Drops the index. A table the library cannot open (its structure record damaged) cannot be
// dropped either: it first gets the data and settings of a new, empty index of this library.
Result<void> drop_index(db::Connection& c) {
  if (c.execute("DROP TABLE IF EXISTS note_search")) return {};
  TRY_VOID(c.execute_batch("CREATE VIRTUAL TABLE temp.note_search_blank USING fts5(x)"));
  TRY(c.execute("DELETE FROM note_search_data"));
  TRY(c.execute("INSERT INTO note_search_data (id, block) SELECT id, block FROM temp.note_search_blank_data"));
  TRY(c.execute("INSERT OR REPLACE INTO note_search_config (k, v) SELECT k, v FROM temp.note_search_blank_config"));
  TRY_VOID(c.execute_batch("DROP TABLE temp.note_search_blank"));
  TRY(c.execute("DROP TABLE note_search"));
  return {};
}

}  // namespace

Result<void> rewrite_index(db::Connection& c) {
  TRY(c.execute(kRebuild));
  return {};
}

Result<bool> mend_index(db::Connection& c) {
  // The write lock first, so that a failing check below is the index's fault, not a busy file.
  auto tx = TRY(db::Transaction::begin(c));
  auto checked = c.execute(kIntegrityCheck);
  if (checked) {
    TRY_VOID(tx.commit());
    return false;
  }
  logging::warn(kTarget, "search index damaged: creating it again from the meetings",
                {{"error", checked.error().log_text()}});
  TRY_VOID(drop_index(c));
  TRY_VOID(c.execute_batch(db::search_index_schema()));
  std::int64_t meetings = 0;
  for (const db::Row& r : TRY(c.query("SELECT id FROM meetings WHERE status <> 'deleting'"))) {
    TRY_VOID(reindex(c, r.text(0)));
    ++meetings;
  }
  TRY_VOID(tx.commit());
  logging::info(kTarget, "search index created again", {{"meetings", meetings}});
  return true;
}

Result<void> forget(db::Connection& c, std::string_view meeting_id) {
  // The meeting's row is found through an index on the full-text table's content table (its
  // first column is meeting_id) and deleted by rowid: a delete by the unindexed meeting_id
  // column reads every row of the table.
  for (const db::Row& old : TRY(c.query("SELECT id FROM note_search_content WHERE c0 = ?1", {meeting_id})))
    TRY(c.execute("DELETE FROM note_search WHERE rowid = ?1", {old.i64(0)}));
  return {};
}

Result<void> reindex(db::Connection& c, std::string_view meeting_id) {
  TRY_VOID(forget(c, meeting_id));
  auto head = TRY(c.query_opt(
      "SELECT m.owner_id, m.title, m.agenda, coalesce(n.rough_notes, '') FROM meetings m "
      "LEFT JOIN notes n ON n.meeting_id = m.id WHERE m.id = ?1 AND m.status <> 'deleting'",
      {meeting_id}));
  if (!head) return {};

  std::vector<std::string> parts{head->text(2), head->text(3)};
  for (const db::Row& r :
       TRY(c.query("SELECT heading, body FROM note_sections WHERE meeting_id = ?1 ORDER BY kind DESC, position",
                   {meeting_id})))
    parts.push_back(r.text(0) + "\n" + r.text(1));
  for (const db::Row& r : TRY(c.query("SELECT body FROM action_items WHERE meeting_id = ?1 ORDER BY position", {meeting_id})))
    parts.push_back(r.text(0));
  for (const db::Row& r : TRY(c.query("SELECT name FROM attendees WHERE meeting_id = ?1", {meeting_id})))
    parts.push_back(r.text(0));

  std::string body;
  for (const std::string& p : parts) {
    if (blank(p)) continue;
    if (!body.empty()) body += '\n';
    body += p;
  }
  TRY(c.execute("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, ?4)",
                {meeting_id, head->text(0), head->text(1), body}));
  return {};
}

std::vector<std::string> terms_of(std::string_view query) {
  std::string text = domain::text::line(query);
  std::vector<std::string> terms;
  std::string piece;
  std::size_t piece_chars = 0;
  auto flush = [&] {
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
    if (c >= 0 && is_letter_or_digit(c)) {
      // Letters past the 40th still belong to the word; they are just not searched for.
      if (piece_chars < kMaxTermChars) piece.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      ++piece_chars;
    } else {
      flush();
    }
  }
  flush();
  return terms;
}

Result<Results> search(App& app, const Session& session, std::string_view query, std::int64_t page, bool recent_first) {
  TRY_VOID(app.limiter.check("search:" + session.id, kSearchLimit, kSearchWindowSecs, app.now()));
  Results out;
  out.terms = terms_of(domain::text::first_chars(query, kQueryChars));
  out.page = std::clamp<std::int64_t>(page, 1, kMaxPage);
  auto expression = domain::text::fts_query(out.terms);
  if (!expression) return out;

  static const std::string count_sql = fmt::format("SELECT count(*) {}", kFrom);
  static const std::string by_rank = fmt::format(
      "SELECT {}, highlight(note_search, 2, ?3, ?4), snippet(note_search, 3, ?3, ?4, '…', 16) {} "
      "ORDER BY rank, m.id LIMIT {} OFFSET ?5",
      app::MEETING_COLUMNS_M, kFrom, kPageSize);
  static const std::string by_recent = fmt::format(
      "SELECT {}, highlight(note_search, 2, ?3, ?4), snippet(note_search, 3, ?3, ?4, '…', 16) {} "
      "ORDER BY coalesce(m.starts_at, m.created_at) DESC, m.id LIMIT {} OFFSET ?5",
      app::MEETING_COLUMNS_M, kFrom, kPageSize);

  auto conn = app.read();
  auto total = TRY(conn->query_one(count_sql, {*expression, session.id}));
  out.total = total.i64(0);
  auto rows = TRY(conn->query(recent_first ? by_recent : by_rank,
                              {*expression, session.id, kMarkOpen, kMarkClose, (out.page - 1) * kPageSize}));
  for (const db::Row& r : rows)
    out.hits.push_back(Hit{Meeting::from_row(r), domain::text::render_snippet(r.text(16)),
                           domain::text::render_snippet(r.text(17))});
  return out;
}

}  // namespace search
