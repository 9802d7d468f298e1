/*
 * Filters a draft into bounded, cited notes. accept builds one Index over the transcript, then
 * walks sections, decisions and actions in draft order, cleaning and cutting each text and
 * resolving its citations through that Index. An action also sends its assignee through
 * match_attendee and its due date through parse_date; a miss in either leaves that field empty and
 * keeps the action. No state survives a call.
 */
#include "domain/summary.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "domain/text.hpp"

namespace domain::summary {

namespace {

constexpr std::size_t kHeadingChars = 120;
constexpr std::size_t kBodyChars = 8000;
constexpr std::size_t kDecisionChars = 2000;
constexpr std::size_t kActionChars = 500;

// The transcript references by id, for resolving citations.
class Index {
 public:
  // The keys view the ids and the values point at the elements of `transcript`, so it must outlive
  // the Index and stay unchanged meanwhile.
  explicit Index(std::span<const SegmentRef> transcript) {
    by_id_.reserve(transcript.size());
    for (const auto& ref : transcript) by_id_.emplace(ref.id, &ref);  // the first of a repeated id wins
  }

  Sources resolve(const std::vector<std::string>& cited) const {
    Sources out;
    std::unordered_set<std::string_view> seen;
    for (const auto& id : cited) {
      // Only resolved ids count towards the limit; unknown or repeated ones use up no place.
      if (out.segment_ids.size() == kMaxSources) break;
      if (!seen.insert(id).second) continue;
      auto it = by_id_.find(id);
      if (it == by_id_.end()) continue;
      const SegmentRef& ref = *it->second;
      out.segment_ids.push_back(ref.id);
      // The first resolved segment sets both bounds and later ones widen them: 5000 to 9000, then
      // 2000 to 4000, gives 2000 to 9000. With nothing resolved both stay empty.
      out.start_ms = out.start_ms ? std::min(*out.start_ms, ref.start_ms) : ref.start_ms;
      out.end_ms = out.end_ms ? std::max(*out.end_ms, ref.end_ms) : ref.end_ms;
    }
    return out;
  }

 private:
  std::unordered_map<std::string_view, const SegmentRef*> by_id_;
};

// The first word of a text already on one line (words are separated by single spaces there).
std::string_view first_word(std::string_view one_line) {
  std::size_t space = one_line.find(' ');
  return space == std::string_view::npos ? one_line : one_line.substr(0, space);
}

// Reads 1..max_digits ASCII digits at `at`; advances `at`.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t max_digits) {
  std::size_t start = at;
  int value = 0;
  // The digit limit keeps `value` small enough for an int. A digit beyond it is left unread, and
  // the caller then refuses it for not being "-" or the end.
  while (at < text.size() && at - start < max_digits && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + (text[at] - '0');
    ++at;
  }
  if (at == start) return std::nullopt;
  return value;
}

}  // namespace

std::optional<cctz::civil_day> parse_date(std::string_view text) {
  std::size_t at = 0;
  auto year = digits(text, at, 4);
  if (!year || at >= text.size() || text[at] != '-') return std::nullopt;
  ++at;
  auto month = digits(text, at, 2);
  if (!month || at >= text.size() || text[at] != '-') return std::nullopt;
  ++at;
  auto day = digits(text, at, 2);
  if (!day || at != text.size()) return std::nullopt;
  // civil_day normalises fields that are out of range, so 2025-2-30 becomes 2025-03-02; comparing
  // the fields with what was read refuses it.
  cctz::civil_day d(*year, *month, *day);
  if (d.year() != *year || d.month() != *month || d.day() != *day) return std::nullopt;
  return d;
}

std::string date_text(cctz::civil_day day) {
  return fmt::format("{:04}-{:02}-{:02}", day.year(), day.month(), day.day());
}

std::optional<std::string> match_attendee(std::string_view assignee, Attendees attendees) {
  const std::string key = text::lower(text::line(assignee));
  // An empty key would otherwise equal an empty attendee name.
  if (key.empty()) return std::nullopt;
  // Whole names are tried on all attendees first, so "Ana" picks the one named just "Ana" even if
  // "Ana Souza" is listed earlier.
  for (const auto& [id, name] : attendees)
    if (text::lower(name) == key) return id;
  const std::string_view word = first_word(key);
  std::optional<std::string> found;
  for (const auto& [id, name] : attendees) {
    // Kept in a named string because first_word returns a view into it.
    const std::string lowered = text::lower(text::line(name));
    if (first_word(lowered) != word) continue;
    if (found) return std::nullopt;  // two attendees share that first word
    found = id;
  }
  return found;
}

Accepted accept(Draft draft, std::span<const SegmentRef> transcript, Attendees attendees) {
  const Index index(transcript);
  Accepted out;

  for (auto& section : draft.sections) {
    // The limit counts accepted sections, so empty ones skipped below take no place.
    if (out.sections.size() == kMaxSections) break;
    std::string body = text::first_chars(text::clean(section.body), kBodyChars);
    if (body.empty()) continue;
    // A section is kept even when none of its citations resolve, unlike decisions and actions.
    out.sections.push_back(AcceptedSection{text::first_chars(text::line(section.heading), kHeadingChars),
                                           std::move(body), index.resolve(section.segment_ids)});
  }

  for (auto& decision : draft.decisions) {
    if (out.decisions.size() == kMaxDecisions) break;
    std::string body = text::first_chars(text::clean(decision.text), kDecisionChars);
    Sources sources = index.resolve(decision.segment_ids);
    if (body.empty() || sources.segment_ids.empty()) continue;
    out.decisions.push_back(AcceptedSection{std::string(), std::move(body), std::move(sources)});
  }

  for (auto& action : draft.action_items) {
    if (out.actions.size() == kMaxActions) break;
    std::string body = text::first_chars(text::line(action.text), kActionChars);
    Sources sources = index.resolve(action.segment_ids);
    if (body.empty() || sources.segment_ids.empty()) continue;
    AcceptedAction accepted{std::move(body), std::move(sources), std::nullopt, std::nullopt};
    if (action.assignee) accepted.assignee_attendee_id = match_attendee(*action.assignee, attendees);
    // parse_date refuses surrounding blanks, hence the trim.
    if (action.due_date) accepted.due_date = parse_date(text::trim(*action.due_date));
    out.actions.push_back(std::move(accepted));
  }
  return out;
}

}  // namespace domain::summary
