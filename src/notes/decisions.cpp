/*
 * Loads the decision sections of a user's notes with one query, filters them in memory and shapes
 * the result for the screen or a spreadsheet. The query alone sets the order; page_of and csv_rows
 * keep it, so page_of must be given the whole filtered list and cuts its slice by position.
 * Recording a download is a separate call that returns nothing, so its outcome cannot reach the
 * caller.
 */
#include "notes/decisions.hpp"

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/meeting.hpp"

namespace decisions {

base::Result<std::vector<Decision>> matching(core::Store store, const core::Session& session, std::string_view filter) {
  namespace people = domain::people;
  auto conn = store.read();
  const std::vector<std::string> terms = people::filter_terms(filter);
  auto found = TRY(
      conn->query("SELECT s.body, m.id, m.title, coalesce(m.starts_at, m.created_at), m.status FROM note_sections s "
                  "JOIN meetings m ON m.id = s.meeting_id\n"
                  "         WHERE s.owner_id = ?1 AND m.owner_id = ?1 AND s.kind = 'decision' "
                  "AND m.status IN ('review', 'published') AND m.archived_at IS NULL\n"
                  "         ORDER BY coalesce(m.starts_at, m.created_at) DESC, m.id, s.position",
                  {session.id}));
  std::vector<Decision> out;
  for (const db::Row& r : found) {
    std::string body = r.text(0);
    std::string title = r.text(2);
    // No terms means no filter. Body and title are folded as one text, so one term may be found in
    // the body and another in the title; the space keeps the last word of one from running into
    // the first of the other.
    if (!terms.empty() && !people::has_terms(people::filter_fold(body + " " + title), terms)) continue;
    out.push_back(Decision{std::move(body), r.text(1), std::move(title), r.text(3), r.text(4) == "published"});
  }
  return out;
}

std::int64_t page_number(std::optional<std::uint64_t> asked) {
  if (!asked || *asked == 0) return 1;
  // Compared while still unsigned: a huge number becomes kMaxPage instead of turning negative in
  // the cast.
  return *asked > static_cast<std::uint64_t>(kMaxPage) ? kMaxPage : static_cast<std::int64_t>(*asked);
}

Page page_of(std::vector<Decision> all, std::optional<std::uint64_t> asked) {
  Page out;
  out.total = all.size();
  out.page = page_number(asked);
  const std::size_t skip = static_cast<std::size_t>(out.page - 1) * kPageSize;
  if (skip < all.size()) {
    const std::size_t end = std::min(all.size(), skip + static_cast<std::size_t>(kPageSize));
    out.decisions.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(skip)),
                         std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  // With 120 decisions, page 3 skips 100 and spans 101 to 120; page 4 skips 150, takes none and
  // gives first 151 and last 150.
  out.first = skip + 1;
  out.last = skip + out.decisions.size();
  return out;
}

std::vector<std::vector<std::string>> csv_rows(std::span<const Decision> decisions, const domain::time::Zone& zone) {
  std::vector<std::vector<std::string>> out;
  out.reserve(decisions.size() + 1);
  out.push_back({"Decisão", "Reunião", "Data", "Nota"});
  for (const Decision& d : decisions) {
    std::string date;
    if (auto at = domain::time::parse_rfc3339(d.meeting_date))
      date = cctz::format("%Y-%m-%d %H:%M", std::chrono::floor<std::chrono::seconds>(*at), zone.tz());
    out.push_back({d.body, d.meeting_title, std::move(date), d.published ? "publicada" : "em revisão"});
  }
  return out;
}

void record_csv_export(core::Store store, const core::Session& session) {
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  // The download does not depend on its audit row.
  (void)app::audit(conn, session.id, std::nullopt, "note.exported", "decisions-csv", now);
}

}  // namespace decisions
