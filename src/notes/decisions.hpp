// The decision log: every decision of the owner's reviewed or published, unarchived notes,
// newest meeting first, with the accent- and case-blind filter of the people list, its pages and
// the rows of its spreadsheet download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/store.hpp"
#include "domain/people.hpp"
#include "domain/time.hpp"

namespace decisions {

// One decision of the log.
struct Decision {
  std::string body;
  std::string meeting_id;
  std::string meeting_title;
  std::string meeting_date;  // starts_at, else created_at, as stored
  bool published = false;    // the meeting is published (else in review)
};

// The filter reads only this many code points of `q`.
inline constexpr std::size_t kFilterChars = domain::people::kFilterChars;
// Decisions per page, and the highest page number served.
inline constexpr std::int64_t kPageSize = 50;
inline constexpr std::int64_t kMaxPage = 10000;

// One page of the log.
struct Page {
  std::vector<Decision> decisions;  // at most kPageSize; none for a page beyond the last
  std::size_t total = 0;            // every matching decision
  std::int64_t page = 1;            // the page served, 1..kMaxPage
  std::size_t first = 1;            // position of the first decision of the page: page × 50 − 49
  std::size_t last = 0;             // (page − 1) × 50 + the number of decisions of the page
};

// The owner's decisions, newest meeting first, then meeting id, then position in the note, whose
// body and meeting title together hold every term of the filter (domain::people::filter_terms:
// its first kFilterChars code points, accents and case ignored). Takes the connection lock.
base::Result<std::vector<Decision>> matching(core::Store store, const core::Session& session, std::string_view filter);

// The page number asked for: 1 when absent or 0, kMaxPage above it.
std::int64_t page_number(std::optional<std::uint64_t> asked);

// The page of the decisions for the asked page number (page_number).
Page page_of(std::vector<Decision> all, std::optional<std::uint64_t> asked);

// The rows of the spreadsheet: the header "Decisão", "Reunião", "Data", "Nota", then per decision
// its body, the meeting title, the meeting date in the zone as "YYYY-MM-DD HH:MM" (empty when it
// is not RFC 3339) and "publicada" or "em revisão".
std::vector<std::vector<std::string>> csv_rows(std::span<const Decision> decisions, const domain::time::Zone& zone);

// Records the download in the audit log ("note.exported", "decisions-csv"). A failure is ignored:
// the download goes on. Takes the connection lock.
void record_csv_export(core::Store store, const core::Session& session);

}  // namespace decisions
