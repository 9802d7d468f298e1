/*
 * Turns a meeting page into text for use outside the program: a Markdown note, SRT or WebVTT
 * subtitles, a follow-up message with its mailto link, and CSV. The functions markdown and
 * subtitles load the page through review::page and hand it to markdown_of and subtitles_of, which
 * only build strings. A caller of follow_up brings the page itself, then passes the result to
 * mailto, which reads the chosen language from it to word the note on a shortened body. CSV stands
 * apart and takes ready rows.
 */
#include "notes/export.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "domain/percent.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"

using base::Result;

namespace exports {

namespace {

using domain::percent::uri_encode;
using domain::text::markdown_block;
using domain::text::markdown_inline;

// One code point of a UTF-8 text and the bytes it took; a bad byte reads as U+FFFD.
struct CodePoint {
  // `bytes` is a view into the walked text and is valid only as long as that text. It keeps the
  // original bytes even where `c` was replaced by U+FFFD, so copying it changes nothing.
  UChar32 c;
  std::string_view bytes;
};

// Calls `f` for the code points in order; U8_NEXT moves `i` past each one and gives a negative
// value for an ill-formed sequence. The offsets are 32-bit, so the text must be shorter than 2
// GiB. `f` cannot end the walk: a caller that has seen enough keeps its own flag, as mailto does.
template <class F>
void each_code_point(std::string_view s, F&& f) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) c = 0xFFFD;
    f(CodePoint{c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))});
  }
}

// Hours do not wrap at 24, fractions of a second are dropped and negative times read as zero:
// 3,725,999 ms gives 01:02:05.
std::string hms(std::int64_t ms) {
  ms = std::max<std::int64_t>(ms, 0);
  return fmt::format("{:02}:{:02}:{:02}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60);
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Decides whether a section is written at all, so that text with nothing left after cleaning does
// not leave a heading over an empty body.
bool blank(std::string_view s) { return domain::text::trim(domain::text::clean(s)).empty(); }

// An absent time and one that does not parse both give nothing, so callers leave out the date
// instead of failing the export.
std::optional<domain::time::Instant> instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return domain::time::parse_rfc3339(*text);
}

// ---- subtitles ----

// The cue text on one line: control characters as spaces, white space runs as one space.
std::string cue_line(std::string_view text) {
  std::string out;
  // A space is owed, not written, until the next visible character, which drops white space at
  // both ends: "\n a \n\n b " becomes "a b". A blank line left inside the text would end the cue
  // early.
  bool pending_space = false;
  each_code_point(text, [&](const CodePoint& cp) {
    bool control = (cp.c >= 0 && cp.c <= 0x1F) || (cp.c >= 0x7F && cp.c <= 0x9F);
    if (control || domain::text::is_white_space(static_cast<char32_t>(cp.c))) {
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += cp.bytes;
  });
  return out;
}

// Going byte by byte is enough, as these three ASCII characters never occur inside a longer UTF-8
// sequence. Escaping ">" also keeps the arrow "-->", which WebVTT reserves for timing lines, out
// of the cue text.
std::string vtt_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string cue_time(std::int64_t ms, char separator) {
  ms = std::max<std::int64_t>(ms, 0);
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, separator,
                     ms % 1000);
}

// ---- follow-up ----

struct Texts {
  // Both language tables fill these fields by position and all have the same type, so the compiler
  // does not notice two swapped texts. A new field needs its text at the same place in both.
  std::string_view greeting, thanks, intro, summary, decisions, next_steps, by, closing, cut_note;
};

constexpr Texts kPortuguese{"Oi, pessoal,",
                            "Obrigado pela reunião",
                            "Seguem os pontos principais.",
                            "Resumo",
                            "Decisões",
                            "Próximos passos",
                            "até",
                            "Se algo ficou diferente do que vocês lembram, me avisem.",
                            "\n[…] O texto completo está na nota do Tallyroom.\n"};

constexpr Texts kEnglish{"Hi all,",
                         "Thanks for the meeting",
                         "Here are the main points.",
                         "Summary",
                         "Decisions",
                         "Next steps",
                         "by",
                         "If anything differs from what you remember, let me know.",
                         "\n[…] The full text is in the Tallyroom note.\n"};

constexpr std::array<std::string_view, 18> kEnglishWords = {"the", "and", "for",  "are",  "our",  "you",
                                                            "to",  "of",  "we",   "is",   "on",   "be",
                                                            "by",  "it",  "will", "with", "this", "that"};
// Entries must be lower case, because reads_english lowers each word before the lookup. English
// text scores here too, through "a", "as", "do" and "no"; the ratio in reads_english leaves room
// for that.
constexpr std::array<std::string_view, 20> kPortugueseWords = {"o",   "a",   "e",   "de",   "do",  "da",   "em",
                                                               "os",  "as",  "no",  "na",   "um",  "que",  "com",
                                                               "uma", "vai", "por", "para", "não", "vamos"};

constexpr std::array<std::string_view, 12> kEnglishMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mar 5, 2025 09:30" in the zone.
std::string english_date(domain::time::Instant at, const domain::time::Zone& zone) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(at);
  cctz::civil_second cs = cctz::convert(secs, zone.tz());
  return fmt::format("{} {}, {} {:02}:{:02}", kEnglishMonths[static_cast<std::size_t>(cs.month() - 1)], cs.day(),
                     cs.year(), cs.hour(), cs.minute());
}

// Changes only A to Z; other bytes, including those of accented letters, stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t encoded_length(std::string_view s) { return uri_encode(s).size(); }

}  // namespace

// ---- Markdown ----

std::string source_range(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms) {
  // A range needs both ends. The result starts with its own space, so callers append it directly:
  // 65,000 and 130,000 ms give " _(transcrição 00:01:05–00:02:10)_".
  if (!start_ms || !end_ms) return {};
  return fmt::format(" _(transcrição {}–{})_", hms(*start_ms), hms(*end_ms));
}

std::string markdown_of(const Page& page) {
  const core::Meeting& m = page.meeting;
  const domain::time::Zone zone = domain::time::zone_or_utc(m.timezone);
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };

  line("# " + markdown_inline(m.title));
  line("");
  if (auto start = instant(m.starts_at))
    line(fmt::format("- Quando: {} ({})", domain::time::human(*start, zone), zone.name()));
  line(fmt::format("- Estado: {}", page.note_status == "published" ? "publicada" : "rascunho, não publicada"));
  if (page.folder_name) line("- Pasta: " + markdown_inline(*page.folder_name));
  if (!page.attendees.empty()) {
    std::vector<std::string> names;
    for (const Attendee& a : page.attendees) names.push_back(markdown_inline(a.name));
    line("- Participantes: " + join(names, ", "));
  }
  // The whole line depends on the meeting's own consent time; attendee times alone do not produce
  // it. Attendees without a readable time are left out of the list, and with none left the "de
  // acordo" part goes too.
  if (auto consent = instant(m.consent_confirmed_at)) {
    std::vector<std::string> entries;
    for (const Attendee& a : page.attendees)
      if (auto at = instant(a.consent_confirmed_at))
        entries.push_back(fmt::format("{} ({})", markdown_inline(a.name), domain::time::human(*at, zone)));
    std::string agreed = entries.empty() ? "" : "; de acordo: " + join(entries, ", ");
    line(fmt::format("- Consentimento: gravação iniciada {} após a declaração \"{}\"{}",
                     domain::time::human(*consent, zone), markdown_inline(kConsentStatement), agreed));
  }
  line("");

  if (!blank(m.agenda)) {
    line("## Pauta");
    line("");
    line(markdown_block(m.agenda));
    line("");
  }
  for (const Section& s : page.summary) {
    std::string heading = markdown_inline(s.heading);
    // Tested after the conversion, so a heading that converts to nothing also gets the default
    // instead of a bare "##".
    if (heading.empty()) heading = "Resumo";
    line("## " + heading + source_range(s.source_start_ms, s.source_end_ms));
    line("");
    line(markdown_block(s.body));
    line("");
  }
  if (!page.decisions.empty()) {
    line("## Decisões");
    line("");
    for (const Section& d : page.decisions)
      line("- " + markdown_inline(d.body) + source_range(d.source_start_ms, d.source_end_ms));
    line("");
  }
  if (!page.actions.empty()) {
    line("## Próximos passos");
    line("");
    for (const ActionItem& a : page.actions) {
      std::vector<std::string> parts;
      if (a.assignee_name) parts.push_back("responsável: " + markdown_inline(*a.assignee_name));
      if (a.due_date) parts.push_back("prazo: " + *a.due_date);
      std::string extra = parts.empty() ? "" : " (" + join(parts, ", ") + ")";
      line(fmt::format("- [{}] {}{}", a.done ? "x" : " ", markdown_inline(a.body), extra));
    }
    line("");
  }
  if (!blank(page.rough_notes)) {
    line("## Notas da reunião");
    line("");
    line(markdown_block(page.rough_notes));
  }
  return out;
}

Result<File> markdown(core::Store store, const core::Session& session, std::string_view meeting_id) {
  const Page page = TRY(review::page(store, session, meeting_id));
  return File{domain::text::file_name(page.meeting.title) + ".md", markdown_of(page)};
}

// ---- subtitles ----

Result<std::string> subtitles_of(std::span<const Segment> segments, SubtitleFormat format) {
  if (segments.empty())
    return std::unexpected(base::AppError::invalid("Esta reunião não tem transcrição para virar legenda."));
  const bool vtt = format == SubtitleFormat::WebVtt;
  const char separator = vtt ? '.' : ',';
  std::string out = vtt ? "WEBVTT\n\n" : "";
  std::size_t number = 0;
  for (const Segment& s : segments) {
    ++number;
    const std::string& speaker = s.speaker_name ? *s.speaker_name : s.speaker_label;
    // Speaker and text are joined before they are put on one line, so a line break in the
    // speaker's name cannot split the cue either.
    std::string text = cue_line(speaker + ": " + s.text);
    if (vtt) text = vtt_escape(text);
    else out += fmt::format("{}\n", number);
    const std::int64_t start = std::max<std::int64_t>(s.start_ms, 0);
    // A segment that ends at or before its start is stretched to one millisecond: start 5000 and
    // end 5000 are written as 5000 to 5001.
    const std::int64_t end = std::max<std::int64_t>(std::max(s.end_ms, s.start_ms + 1), 0);
    out += fmt::format("{} --> {}\n{}\n\n", cue_time(start, separator), cue_time(end, separator), text);
  }
  // Each cue ends with a blank line; the one after the last cue is taken off so that the file ends
  // with a single line feed.
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t' || out.back() == '\r'))
    out.pop_back();
  out += '\n';
  return out;
}

Result<File> subtitles(core::Store store, const core::Session& session, std::string_view meeting_id,
                       SubtitleFormat format) {
  const Page page = TRY(review::page(store, session, meeting_id));
  std::string text = TRY(subtitles_of(page.segments, format));
  const char* extension = format == SubtitleFormat::Srt ? ".srt" : ".vtt";
  return File{domain::text::file_name(page.meeting.title) + extension, std::move(text)};
}

// ---- follow-up ----

bool reads_english(std::string_view text) {
  std::int64_t en = 0;
  std::int64_t pt = 0;
  std::string word;
  // Closes the word gathered so far and scores it. It runs at every non-letter and once more after
  // the walk, without which a last word that ends the text would be lost.
  auto count = [&] {
    if (word.empty()) return;
    const std::string lowered = domain::text::lower(word);
    if (std::find(kEnglishWords.begin(), kEnglishWords.end(), lowered) != kEnglishWords.end()) ++en;
    if (std::find(kPortugueseWords.begin(), kPortugueseWords.end(), lowered) != kPortugueseWords.end()) ++pt;
    word.clear();
  };
  each_code_point(text, [&](const CodePoint& cp) {
    // Letters beyond ASCII count, so "não" stays one word. Digits, hyphens and apostrophes end a
    // word: "it's" scores as "it" and "s".
    bool letter =
        (cp.c >= 'a' && cp.c <= 'z') || (cp.c >= 'A' && cp.c <= 'Z') || (cp.c >= 0x80 && u_isUAlphabetic(cp.c));
    if (letter) word += cp.bytes;
    else count();
  });
  count();
  // English needs at least three hits, and the Portuguese hits must stay below two thirds of them:
  // with 6 English hits, 3 Portuguese pass (9 < 12) and 4 do not (12 < 12). Short or undecided
  // text therefore reads as Portuguese.
  return en > 2 && 3 * pt < 2 * en;
}

std::optional<FollowUp> follow_up(const Page& page, std::string_view user_email) {
  if (page.note_status != "published") return std::nullopt;
  std::vector<std::string> texts;
  for (const Section& s : page.summary) texts.push_back(s.body);
  for (const Section& d : page.decisions) texts.push_back(d.body);
  for (const ActionItem& a : page.actions) texts.push_back(a.body);
  FollowUp f;
  // Judged on the bodies of the note, finished action items included; the title, headings and
  // agenda have no say.
  f.english = reads_english(join(texts, "\n"));
  const Texts& t = f.english ? kEnglish : kPortuguese;
  const domain::time::Zone zone = domain::time::zone_or_utc(page.meeting.timezone);

  const std::string title = domain::text::line(page.meeting.title);
  std::string when;
  if (auto start = instant(page.meeting.starts_at))
    when = ", " + (f.english ? english_date(*start, zone) : domain::time::human(*start, zone));

  std::string body = fmt::format("{}\n\n{} ({}{}). {}\n", t.greeting, t.thanks, title, when, t.intro);
  for (const Section& s : page.summary) {
    std::string text(domain::text::trim(s.body));
    // Checked before the heading is written, so an empty section disappears together with its
    // heading.
    if (text.empty()) continue;
    std::string heading(domain::text::trim(s.heading));
    if (heading.empty()) heading = t.summary;
    body += fmt::format("\n{}\n{}\n", heading, text);
  }
  if (!page.decisions.empty()) {
    body += fmt::format("\n{}\n", t.decisions);
    for (const Section& d : page.decisions) body += "- " + domain::text::line(d.body) + "\n";
  }
  // Finished items are left out of the message, so the heading is written only when at least one
  // item is still open.
  bool open = std::any_of(page.actions.begin(), page.actions.end(), [](const ActionItem& a) { return !a.done; });
  if (open) {
    body += fmt::format("\n{}\n", t.next_steps);
    for (const ActionItem& a : page.actions) {
      if (a.done) continue;
      std::string who = a.assignee_name ? " — " + domain::text::line(*a.assignee_name) : "";
      std::string due = a.due_date ? fmt::format(" ({} {})", t.by, *a.due_date) : "";
      body += "- " + domain::text::line(a.body) + who + due + "\n";
    }
  }
  body += fmt::format("\n{}\n", t.closing);
  f.body = std::move(body);
  f.subject = fmt::format("{}: {}", t.summary, title);

  // Addresses are compared and kept in lower case, so spellings that differ only in case become
  // one recipient. The first occurrence sets the order, and the user's own address is left out.
  const std::string own = ascii_lower(user_email);
  for (const Attendee& a : page.attendees) {
    if (!a.email) continue;
    std::string address = ascii_lower(domain::text::trim(*a.email));
    if (address.empty() || address == own) continue;
    if (std::find(f.recipients.begin(), f.recipients.end(), address) != f.recipients.end()) continue;
    f.recipients.push_back(std::move(address));
  }
  return f;
}

std::vector<std::string> mailto_recipients(std::span<const std::string> recipients) {
  std::vector<std::string> out;
  // Each address is encoded by itself, before mailto joins them, so the commas between recipients
  // stay literal separators.
  for (const std::string& r : recipients) out.push_back(uri_encode(r, "@"));
  return out;
}

std::string mailto(const FollowUp& f) {
  constexpr std::size_t kLimit = 1800;
  const std::string head =
      fmt::format("mailto:{}?subject={}&body=", join(mailto_recipients(f.recipients), ","), uri_encode(f.subject));
  const std::string body = uri_encode(f.body);
  if (head.size() + body.size() <= kLimit) return head + body;

  const std::string_view note = (f.english ? kEnglish : kPortuguese).cut_note;
  const std::size_t reserved = head.size() + encoded_length(note);
  // The limit counts encoded bytes of the whole link, so head and note are paid for first: with
  // 300 reserved, 1500 remain for the body. The test keeps the unsigned subtraction from wrapping
  // when the head alone is too long; the body is then just the note, and the link exceeds the
  // limit.
  const std::size_t budget = reserved > kLimit ? 0 : kLimit - reserved;
  // `used` counts encoded bytes against the budget, while `offset` and `cut` count raw bytes of
  // the body. `cut` moves only past a line feed, so the text is shortened by whole lines and never
  // inside a character. If not even the first line fits, nothing but the note remains.
  std::size_t used = 0;
  std::size_t cut = 0;  // bytes of the body kept: up to and with the last line feed that fitted
  bool stopped = false;
  std::size_t offset = 0;
  each_code_point(f.body, [&](const CodePoint& cp) {
    if (stopped) return;
    used += encoded_length(cp.bytes);
    if (used > budget) {
      stopped = true;
      return;
    }
    offset += cp.bytes.size();
    if (cp.c == '\n') cut = offset;
  });
  // The kept part ends with a line feed and the note begins with one, which leaves a blank line
  // between them.
  std::string kept = f.body.substr(0, cut);
  kept += note;
  return head + uri_encode(kept);
}

// ---- CSV ----

std::string csv_cell(std::string_view cell) {
  std::string out = "\"";
  // Spreadsheets take a cell that starts with one of these characters as a formula or skip the
  // character; the apostrophe makes it text, so =1+1 is written as "'=1+1". A plain negative
  // number such as -5 becomes text as well.
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos) out += '\'';
  for (char c : cell) {
    // Quotes inside a cell are doubled: a"b is written as "a""b". As every cell is quoted, commas
    // and line breaks in it need no further care.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv(std::span<const std::vector<std::string>> rows) {
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding, without which
  // accented letters may be misread. With no rows it is the entire output.
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += csv_cell(row[i]);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace exports
