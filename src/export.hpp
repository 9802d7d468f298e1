// The note outside the app: the Markdown document, the SRT and WebVTT subtitles of the
// transcript, and the follow-up e-mail with its mailto link. The formats are pure functions of
// the meeting snapshot; nothing here reads the clock or the database.
//
// (`export` is a keyword of C++, hence the namespace name.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "error.hpp"

namespace exports {

// ---- the fields of the meeting snapshot that the formats read ----

struct Attendee {
  std::string id;
  std::string name;
  std::optional<std::string> email;
  std::string source;
  std::optional<std::string> consent_confirmed_at;
};

// A summary section or a decision.
struct Section {
  std::string id;
  std::string kind;
  std::string heading;
  std::string body;
  std::string origin;
  std::vector<std::string> source_segment_ids;
  std::optional<std::int64_t> source_start_ms;
  std::optional<std::int64_t> source_end_ms;
  std::string updated_at;
};

struct ActionItem {
  std::string id;
  std::string body;
  std::optional<std::string> assignee_attendee_id;
  std::optional<std::string> assignee_name;
  std::optional<std::string> due_date;  // "YYYY-MM-DD"
  bool done = false;
  std::string origin;
  std::optional<std::int64_t> source_start_ms;
  std::optional<std::int64_t> source_end_ms;
  std::vector<std::string> source_segment_ids;
};

struct Segment {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string speaker_label;
  std::optional<std::string> speaker_name;
  std::string text;
};

struct Page {
  Meeting meeting;
  std::string rough_notes;
  std::string note_status;  // "empty", "draft" or "published"
  std::optional<std::string> published_at;
  std::optional<std::string> folder_name;
  std::optional<std::string> template_name;
  std::int64_t audio_kept = 0;
  std::vector<Attendee> attendees;
  std::vector<Section> summary;
  std::vector<Section> decisions;
  std::vector<ActionItem> actions;
  std::vector<Segment> segments;
};

// ---- Markdown ----

// The statement the owner confirmed before recording, quoted by the consent line.
inline constexpr std::string_view kConsentStatement =
    "Eu avisei todas as pessoas desta reunião que ela será gravada e transcrita, e cada uma concordou.";

// The note as a Markdown document in Portuguese: title, facts (start, state, folder, people,
// consent), agenda, sections, decisions, next steps and rough notes. Times in the meeting's zone.
std::string markdown_of(const Page& page);

// " _(transcrição HH:MM:SS–HH:MM:SS)_" when both bounds are present, else the empty text.
std::string source_range(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms);

// ---- subtitles ----

enum class SubtitleFormat { Srt, WebVtt };

// One cue per segment, "{speaker}: {text}" on one line. Invalid "Esta reunião não tem
// transcrição para virar legenda." without segments.
Result<std::string> subtitles_of(std::span<const Segment> segments, SubtitleFormat format);

// ---- follow-up e-mail ----

struct FollowUp {
  std::string subject;
  std::string body;
  std::vector<std::string> recipients;  // lower case, attendee order, without the user
  bool english = false;
};

// The follow-up e-mail of a published note; nothing for a note that is not published.
std::optional<FollowUp> follow_up(const Page& page, std::string_view user_email);

// True when the text holds more than two words of the English list and
// 3 × Portuguese words < 2 × English words.
bool reads_english(std::string_view text);

// Every byte except ASCII letters, digits and - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// Each address percent-encoded with its at sign kept.
std::vector<std::string> mailto_recipients(std::span<const std::string> recipients);

// The "mailto:" link with subject and body; a body that would make it longer than 1800
// characters is cut at a line end and ends with a note that the full text is in the app.
std::string mailto(const FollowUp& follow_up);

}  // namespace exports
