// The note outside the app: the Markdown document, the SRT and WebVTT subtitles of the
// transcript, and the follow-up e-mail with its mailto link. The formats are pure functions of
// the meeting snapshot (review::page); `markdown` and `subtitles` load that snapshot, and the
// route bodies below answer the downloads.
//
// (`export` is a keyword of C++, hence the namespace name.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "core/store.hpp"
#include "notes/review.hpp"
#include "recording/capture.hpp"

namespace exports {

// The meeting snapshot the formats read (review::page).
using Page = review::ReviewPage;
using Attendee = review::Attendee;
using Section = review::Section;
using ActionItem = review::ActionItem;
using Segment = review::Segment;

// A file to download: its name and its text.
struct File {
  std::string name;
  std::string text;
};

// ---- Markdown ----

// The statement the owner confirmed before recording, quoted by the consent line.
inline constexpr std::string_view kConsentStatement = capture::kConsentSentence;

// The note as a Markdown document in Portuguese: title, facts (start, state, folder, people,
// consent), agenda, sections, decisions, next steps and rough notes. Times in the meeting's zone.
std::string markdown_of(const Page& page);

// " _(transcrição HH:MM:SS–HH:MM:SS)_" when both bounds are present, else the empty text.
std::string source_range(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms);

// The owner's meeting (review::page) as "{file name of the title}.md" and its Markdown.
base::Result<File> markdown(core::Store store, const core::Session& session, std::string_view meeting_id);

// ---- subtitles ----

enum class SubtitleFormat { Srt, WebVtt };

// One cue per segment, "{speaker}: {text}" on one line. Invalid "Esta reunião não tem
// transcrição para virar legenda." without segments.
base::Result<std::string> subtitles_of(std::span<const Segment> segments, SubtitleFormat format);

// The owner's meeting (review::page) as "{file name of the title}.srt" or ".vtt" and its cues.
base::Result<File> subtitles(core::Store store, const core::Session& session, std::string_view meeting_id,
                             SubtitleFormat format);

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

// Each address URI-encoded (domain::percent::uri_encode) with its at sign kept.
std::vector<std::string> mailto_recipients(std::span<const std::string> recipients);

// The "mailto:" link with subject and body; a body that would make it longer than 1800
// characters is cut at a line end and ends with a note that the full text is in the app.
std::string mailto(const FollowUp& follow_up);

// ---- CSV ----

// The cell quoted: an apostrophe in front when it begins with "=", "+", "-", "@", a tab or a
// carriage return; every double quote doubled; the whole in double quotes (line breaks and
// commas kept as they are).
std::string csv_cell(std::string_view cell);

// The UTF-8 byte order mark, then each row as its quoted cells joined by "," and ended by CR LF.
std::string csv(std::span<const std::vector<std::string>> rows);

}  // namespace exports
