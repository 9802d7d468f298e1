/*
 * Builds the HTML that the server-rendered pages share: the whole document, small fragments such
 * as badges, selects and source links, and the notes, action and section forms of a meeting.
 * layout wraps a body in the head, navigation, banner and flashes described by a PageFrame, and
 * error_page goes through it too. Fixed markup enters through html::trusted, and variable text
 * through html::format. A refused form arrives as a Refill: the meeting forms match it by post
 * address with refill_for, and on a null result marked and reason write nothing. Only the badge
 * table, built on first use, is kept between calls.
 */
#include "ui/frame.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <chrono>

#include <cctz/civil_time.h>

#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "notes/review.hpp"
#include "recording/capture.hpp"

using core::Session;

namespace ui {

namespace {

constexpr std::string_view kBrand = R"(<a href="/" class="brand"><span aria-hidden="true">◐</span> Tallyroom</a>)";

// Pairs of address and visible label, drawn in this order by navigation for a signed-in page.
constexpr std::pair<std::string_view, std::string_view> kNavLinks[] = {
    {"/", "Reuniões"},      {"/calendar", "Agenda"}, {"/actions", "Tarefas"},  {"/decisions", "Decisões"},
    {"/people", "Pessoas"}, {"/search", "Buscar"},   {"/settings", "Ajustes"},
};

// A dialog element stays hidden until it is opened, and its form with method "dialog" closes it
// without sending a request. layout writes it only when the frame has a session.
constexpr std::string_view kShortcuts =
    R"(<dialog id="shortcuts" class="shortcuts" aria-labelledby="shortcuts-h">)"
    R"(<h2 id="shortcuts-h">Atalhos de teclado</h2>)"
    R"(<dl><dt><kbd>?</kbd></dt><dd>Mostrar estes atalhos</dd>)"
    R"(<dt><kbd>/</kbd></dt><dd>Buscar</dd>)"
    R"(<dt><kbd>c</kbd></dt><dd>Criar uma nota</dd></dl>)"
    R"(<h3>Na agenda</h3>)"
    R"(<dl><dt><kbd>t</kbd></dt><dd>Hoje</dd>)"
    R"(<dt><kbd>j</kbd> ou <kbd>→</kbd></dt><dd>Próximo período</dd>)"
    R"(<dt><kbd>k</kbd> ou <kbd>←</kbd></dt><dd>Período anterior</dd>)"
    R"(<dt><kbd>d</kbd> <kbd>w</kbd> <kbd>m</kbd> <kbd>a</kbd></dt><dd>Dia, semana, mês, lista</dd>)"
    R"(<dt><kbd>Esc</kbd></dt><dd>Fechar o evento aberto</dd></dl>)"
    R"(<form method="dialog"><button class="btn" type="submit">Fechar</button></form></dialog>)";

// The brand's half-filled circle as the tab's icon, in the accent colour of each scheme. Written
// into the head as a data: address (the policy's img-src allows data:), so no page load asks the
// server for /favicon.ico. Percent-encoded where a URL or the attribute needs it.
constexpr std::string_view kIcon =
    R"(<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E)"
    R"(%3Cstyle%3Ecircle%7Bfill:none;stroke:%232f5d50;stroke-width:2%7Dpath%7Bfill:%232f5d50%7D)"
    R"(@media (prefers-color-scheme:dark)%7Bcircle%7Bstroke:%237cc0a8%7Dpath%7Bfill:%237cc0a8%7D%7D%3C/style%3E)"
    R"(%3Ccircle cx='8' cy='8' r='6.5'/%3E%3Cpath d='M8 1.5a6.5 6.5 0 0 0 0 13z'/%3E%3C/svg%3E">)";

// The exclamation mark is hidden from screen readers, so the word alone carries the meaning there.
// The same holds for the other decorative glyphs in these fragments.
constexpr std::string_view kLateTag = R"(<span class="tag late"><span aria-hidden="true">!</span> atrasada</span>)";

// Without a session only the brand link is written. Logging out changes state, so it is a POST
// form with the CSRF field rather than a link in the list.
Html navigation(const Session* session) {
  Html out = html::trusted(R"(<nav aria-label="Principal" class="nav">)");
  out += html::trusted(kBrand);
  if (session) {
    out += html::trusted("<ul>");
    for (auto [href, text] : kNavLinks) out += html::format(R"(<li><a href="{}">{}</a></li>)", href, text);
    // The local user's account gets the links but no logout button.
    if (session->email != auth::LOCAL_USER_EMAIL) {
      out += html::trusted(R"(<li><form method="post" action="/logout">)");
      out += csrf_field(session->csrf);
      out += html::trusted(R"(<button class="link" type="submit">Sair</button></form></li>)");
    }
    out += html::trusted("</ul>");
  }
  out += html::trusted("</nav>");
  return out;
}

// Only the exact state "paused" gives the paused look; any other state reads as GRAVANDO. The
// elapsed time is written as text at render time, and the start, paused milliseconds and state go
// beside it as data attributes.
Html banner_line(const capture::LiveBanner& b) {
  bool paused = b.state == "paused";
  return html::format(
      R"(<div class="rec-banner{}" role="status" data-rec-banner><span class="rec-dot" aria-hidden="true"></span>)"
      R"(<strong>{}</strong> <span class="rec-title">{}</span> )"
      R"(<span class="rec-time" data-elapsed data-started="{}" data-paused-ms="{}" data-state="{}">{}</span> )"
      R"(<a href="/meetings/{}">Ir para a nota</a></div>)",
      paused ? " paused" : "", paused ? "PAUSADO" : "GRAVANDO", b.meeting_title, b.started_at, b.paused_ms, b.state,
      clock_text(b.elapsed_ms), b.meeting_id);
}

// RFC 3339 in UTC with "+00:00": seconds always, a fraction only when it is not zero.
std::string utc_datetime(domain::time::Instant at) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the remainder is never negative: half a
  // second before the epoch becomes second -1 plus 500000000 ns. A plain cast would round towards
  // zero and leave a negative fraction.
  auto secs = floor<seconds>(at);
  auto nanos = duration_cast<nanoseconds>(at - secs).count();
  std::string frac;
  // Picks the shortest of three, six or nine digits that loses nothing: 500000000 ns gives ".500",
  // 250000 ns gives ".000250" and 1500 ns gives ".000001500". The order matters, since a whole
  // number of milliseconds also passes the microsecond test.
  if (nanos % 1000000 == 0 && nanos != 0) frac = fmt::format(".{:03}", nanos / 1000000);
  else if (nanos % 1000 == 0 && nanos != 0) frac = fmt::format(".{:06}", nanos / 1000);
  else if (nanos != 0) frac = fmt::format(".{:09}", nanos);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}+00:00", secs, frac);
}

// Posted text as a page writes it back: a NUL, which no page can hold, as U+FFFD.
std::string replaced_nul(std::string_view posted) {
  std::string out;
  // A first estimate only: each NUL grows from one byte to three, so the string may still have to
  // grow.
  out.reserve(posted.size());
  for (char c : posted) {
    if (c == '\0') out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

// The day of a "YYYY-MM-DD" text with a four-digit year, or nothing.
std::optional<cctz::civil_day> parse_day(std::string_view text) {
  // The length test comes first, so that the fixed positions read here and below exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With only digits left, std::stoi cannot throw, and forms it would accept, such as a sign or a
  // leading space, are already refused. Four digits also fit an int.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  int y = std::stoi(std::string(text.substr(0, 4)));
  int m = std::stoi(std::string(text.substr(5, 2)));
  int d = std::stoi(std::string(text.substr(8, 2)));
  // civil_day normalises fields that are out of range instead of refusing them: 2024-02-30 becomes
  // 2024-03-01. Comparing the parts with what was read turns such a date into nothing.
  cctz::civil_day day(y, m, d);
  if (day.year() != y || day.month() != m || day.day() != d) return std::nullopt;
  return day;
}

}  // namespace

// The frame stores the addresses of the session and the banner, so both must outlive it; the title
// and the flashes are its own strings. refresh, skip and address stay unset for the caller to fill
// in.
PageFrame signed_in(std::string title, const Session& session, const capture::LiveBanner* banner,
                    std::optional<std::string_view> ok, std::optional<std::string_view> error) {
  PageFrame frame;
  frame.title = std::move(title);
  frame.session = &session;
  frame.banner = banner;
  if (ok) frame.ok = std::string(*ok);
  if (error) frame.error = std::string(*error);
  return frame;
}

// The password test comes before the lookup, so a posted password is never written back into a
// page, whatever the form. The result is a copy, independent of the posted map.
std::string Refill::value(std::string_view name) const {
  if (!fields || name == "password") return {};
  auto it = fields->find(std::string(name));
  return it == fields->end() ? std::string() : replaced_nul(it->second);
}

// The result is a view into the posted map and is valid only as long as that map is unchanged. An
// empty choice gives nothing, which select shows as its empty first option.
std::optional<std::string_view> Refill::choice(std::string_view name) const {
  if (!fields) return std::nullopt;
  auto it = fields->find(std::string(name));
  if (it == fields->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// A browser leaves an unticked box out of the post, so an absent field reads as empty and counts
// as unticked.
bool Refill::checked(std::string_view name) const {
  const std::string v = value(name);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// With an empty focus, names("body", true) holds and names("due") does not. Pass `first` as true
// for one field of a form only, and identically to mark and note, or the reason's id would appear
// twice or the mark would point at nothing.
bool Refill::names(std::string_view name, bool first) const { return focus.empty() ? first : focus == name; }

// Starts with a space so that it can follow the previous attribute directly. It refers to the id
// that note writes, so a field that takes the mark needs the note for the same name as well.
Html Refill::mark(std::string_view name, bool first) const {
  if (!names(name, first)) return {};
  return html::format(R"( autofocus aria-invalid="true" aria-describedby="{}")", kReasonId);
}

Html Refill::note(std::string_view name, bool first) const {
  if (!names(name, first)) return {};
  return html::format(R"(<p class="field-error" id="{}"><span aria-hidden="true">!</span> {}</p>)", kReasonId, reason);
}

// The whole address is compared, so the caller must build exactly the one its form posts to, ids
// included. That is how one refused item among many gets its text back while its neighbours keep
// their stored values.
const Refill* refill_for(const Refill* refill, std::string_view action) {
  return refill && refill->action == action ? refill : nullptr;
}

// Every field of the refused form gets its posted value, but only the field in error gets the mark
// as well. A password comes out as an empty value.
Html refilled(const Refill* form, std::string_view name, bool first) {
  if (!form) return {};
  return html::format(R"( value="{}"{})", form->value(name), form->mark(name, first));
}

// Takes the null of an unmatched form, so callers can place it in a template without a branch;
// reason and opened do the same.
Html marked(const Refill* form, std::string_view name, bool first) { return form ? form->mark(name, first) : Html(); }

Html reason(const Refill* form, std::string_view name, bool first) { return form ? form->note(name, first) : Html(); }

Html opened(const Refill* form) { return form ? html::trusted(" open") : Html(); }

Html csrf_field(std::string_view csrf) { return html::format(R"(<input type="hidden" name="csrf" value="{}">)", csrf); }

// The optional pieces are prepared first, then the document is written from top to bottom, one
// part per line. Most absent parts leave a blank line, which HTML ignores between these elements.
std::string layout(const PageFrame& frame, const Html& body) {
  Html refresh;
  // Inside noscript, so only a browser without scripting reloads the page by itself.
  if (frame.refresh)
    refresh = html::format(R"(<noscript><meta http-equiv="refresh" content="{}"></noscript>)", *frame.refresh);
  Html flashes;
  if (frame.ok)
    flashes += html::format(R"(<p class="flash ok" role="status"><span aria-hidden="true">✓</span> {}</p>)", *frame.ok);
  if (frame.error)
    flashes +=
        html::format(R"(<p class="flash err" role="alert"><span aria-hidden="true">!</span> {}</p>)", *frame.error);

  std::string out;
  // Room for the body plus 4096 bytes for the surrounding markup. It saves reallocations and is
  // not a limit.
  out.reserve(body.str().size() + 4096);
  auto line = [&](const Html& part) {
    out += part.str();
    out += '\n';
  };
  using html::trusted;
  line(trusted("<!doctype html>"));
  line(trusted(R"(<html lang="pt-BR">)"));
  line(trusted("<head>"));
  line(trusted(R"(<meta charset="utf-8">)"));
  line(trusted(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"));
  line(trusted(R"(<meta name="color-scheme" content="light dark">)"));
  line(html::format("<title>{} · Tallyroom</title>", frame.title));
  line(trusted(kIcon));
  line(trusted(R"(<link rel="stylesheet" href="/assets/app.css">)"));
  line(trusted(R"(<link rel="stylesheet" href="/assets/calendar.css">)"));
  line(refresh);
  line(frame.address.empty() ? Html() : html::format(R"(<link rel="canonical" href="{}">)", frame.address));
  // Whose page this is: the browser script keeps a recording's audio under its account, and a page
  // of another account (or of none) never sends, counts or deletes it.
  if (frame.session) line(html::format(R"(<meta name="account" content="{}">)", frame.session->id));
  // defer lets the script sit in the head yet run after the document is parsed, when the elements
  // of the body exist.
  line(trusted(R"(<script src="/assets/app.js" defer></script>)"));
  line(trusted("</head>"));
  line(trusted("<body>"));
  // The skip links come first in the body, so they are the first stops of the Tab key, before the
  // navigation.
  Html skip = trusted(R"(<a class="skip" href="#main">Pular para o conteúdo</a>)");
  if (frame.skip) skip += html::format(R"(<a class="skip" href="#{}">{}</a>)", frame.skip->first, frame.skip->second);
  line(skip);
  line(html::format(R"(<header class="top">{}</header>)", navigation(frame.session)));
  line(frame.banner ? banner_line(*frame.banner) : Html());
  // tabindex -1 lets the skip link move the focus here without making the region a stop of its own
  // in the Tab order.
  line(trusted(R"(<main id="main" tabindex="-1">)"));
  line(flashes);
  line(body);
  line(trusted("</main>"));
  // Empty when the page loads: a live region announces text that is put into it later.
  line(trusted(R"(<div id="announce" class="sr-only" role="status" aria-live="polite"></div>)"));
  line(frame.session ? trusted(kShortcuts) : Html());
  line(trusted("</body>"));
  out += "</html>";
  return out;
}

// The session may be null, which gives a page without navigation links or shortcuts. No banner is
// set here, even for a signed-in session.
std::string error_page(const Session* session, std::uint16_t status, std::string_view message) {
  std::string_view heading = "Não deu certo";
  std::string_view sentence;
  switch (status) {
    case 403:
      heading = "Não permitido";
      sentence = "Este formulário expirou ou veio de outro lugar. Volte, recarregue a página e tente de novo.";
      break;
    case 404:
      heading = "Não encontrado";
      sentence = "Esta página não existe, foi apagada, ou não é sua.";
      break;
    case 429:
      heading = "Devagar";
      sentence = "Muitas tentativas seguidas. Espere um minuto.";
      break;
    case 500:
      heading = "Erro interno";
      sentence = "Algo falhou do nosso lado. Nada do que você salvou antes se perdeu.";
      break;
    // Any other status keeps the general heading and an empty advice paragraph, so the message has
    // to explain itself.
    default: break;
  }
  Html body = html::format(
      R"(<section class="narrow"><h1>{}</h1><p>{}</p><p class="muted">{}</p><p><a class="btn" href="/">Ir para as reuniões</a></p></section>)",
      heading, message, sentence);
  PageFrame frame;
  frame.title = std::string(heading);
  frame.session = session;
  return layout(frame, body);
}

// Only exactly 1 takes the singular; zero and negative counts take the plural.
std::string counted(std::int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Fractions of a second are cut, not rounded: 1999 ms gives 00:00:01. 3725000 ms is 3725 s, so 1
// hour, 125 s / 60 = 2 minutes and 5 seconds, or 01:02:05. A hundred hours show as 100:00:00.
std::string clock_text(std::int64_t ms) {
  if (ms < 0) ms = 0;
  std::int64_t secs = ms / 1000;
  return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, (secs % 3600) / 60, secs % 60);
}

Html badge(domain::status::MeetingStatus status) {
  // Seven fixed texts, built once: a page of cards asks for one per card.
  static const std::array<Html, domain::status::ALL.size()> built = [] {
    // The table is filled and read through the same cast, so the number of every status must stay
    // below ALL.size(). A status left out of ALL would get an empty badge or an index past the
    // end.
    std::array<Html, domain::status::ALL.size()> out;
    for (domain::status::MeetingStatus s : domain::status::ALL)
      out[static_cast<std::size_t>(s)] = html::format(
          R"(<span class="badge s-{}"><span aria-hidden="true">{}</span> {}</span>)", s.word(), s.glyph(), s.label());
    return out;
  }();
  return built[static_cast<std::size_t>(status)];
}

// The datetime attribute holds the instant in UTC for programs, while the visible text is in the
// meeting's zone. The resolved zones are compared, not the names passed in.
Html when(std::optional<std::string_view> starts_at, std::string_view meeting_zone, std::string_view viewer_zone) {
  auto at = starts_at ? domain::time::parse_rfc3339(*starts_at) : std::nullopt;
  if (!at) return html::trusted(R"(<span class="muted">Sem horário</span>)");
  auto zone = domain::time::zone_or_utc(meeting_zone);
  auto viewer = domain::time::zone_or_utc(viewer_zone);
  Html note;
  if (!(zone == viewer)) note = html::format(R"( <span class="muted">({})</span>)", zone.name());
  return html::format(R"(<time datetime="{}">{}</time>{})", utc_datetime(*at), domain::time::human(*at, zone), note);
}

// Leaves both the label and the select open. The caller adds the options and then closes them in
// the order select, label, as the select template does.
Html select_open(std::string_view name, std::string_view label, std::string_view empty_label, const Html& mark) {
  return html::format(R"(<label>{}<select name="{}"{}><option value="">{}</option>)", label, name, mark, empty_label);
}

Html select_option(std::string_view value, std::string_view text, bool selected) {
  return html::format(R"(<option value="{}"{}>{}</option>)", value, selected ? " selected" : "", text);
}

Html table_head(std::span<const std::string_view> columns) {
  Html out = html::trusted("<thead><tr>");
  for (std::string_view c : columns) out += html::format(R"(<th scope="col">{}</th>)", c);
  return out + html::trusted("</tr></thead>");
}

// Stops at the shorter of the two lists: three columns with two cells give two cells, and a cell
// without a column is dropped.
Html table_row(std::span<const std::string_view> columns, std::span<const Html> cells) {
  Html out = html::trusted("<tr>");
  for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i)
    out += html::format(R"(<td data-label="{}">{}</td>)", columns[i], cells[i]);
  return out + html::trusted("</tr>");
}

// A start of 0 ms counts as present, because the test is on the optional and not on its value. The
// view returned points into the caller's segment ids.
std::optional<std::string_view> source_target(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                                              std::span<const std::string> segment_ids) {
  if (!start_ms || !end_ms || segment_ids.empty()) return std::nullopt;
  return segment_ids.front();
}

Html source_link(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                 std::span<const std::string> segment_ids) {
  // A target exists only when both times are set, so the times can be dereferenced below without
  // another test. For 65000 and 90000 ms the link reads "Fonte 00:01:05–00:01:30".
  const auto target = source_target(start_ms, end_ms, segment_ids);
  if (!target) return html::trusted(R"(<span class="source none">Sem trecho de origem</span>)");
  return html::format(R"(<a class="source" href="#seg-{}"><span aria-hidden="true">↳</span> Fonte {}–{}</a>)", *target,
                      clock_text(*start_ms), clock_text(*end_ms));
}

std::string human_time(std::string_view stamp, const domain::time::Zone& zone) {
  auto at = domain::time::parse_rfc3339(stamp);
  return at ? domain::time::human(*at, zone) : std::string();
}

// "2025-03-07" becomes "07/03/2025". Text that does not parse is returned as stored and unescaped,
// so it must still go through html::format.
std::string due_text(std::string_view stored) {
  auto day = parse_day(stored);
  return day ? due_text(*day) : std::string(stored);
}

std::string due_text(cctz::civil_day day) {
  return fmt::format("{:02}/{:02}/{:04}", day.day(), day.month(), day.year());
}

// "manual" has no case of its own: it falls to the last line, together with any unknown origin.
std::string_view origin_label(std::string_view origin) {
  if (origin == "edited") return "editado por você";
  if (origin == "generated") return "rascunho gerado";
  return "escrito por você";
}

// Splits at the last "@", which stays with the second half, and the wbr between the halves allows
// the break. With no "@", or with one at the very start, there is no first half to split off, so
// the text stays whole.
Html email_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0)
    return html::format(R"(<span class="email" title="{}"><span>{}</span></span>)", address, address);
  return html::format(R"(<span class="email" title="{}"><span>{}</span><wbr><span>{}</span></span>)", address,
                      address.substr(0, at), address.substr(at));
}

// Used for the row ids in action_items, so links to a row must be built with it too.
std::string action_anchor(std::string_view action_id) { return fmt::format("act-{}", action_id); }

// ---- meeting fragments ----

Html meeting_head(const core::Meeting& m, std::optional<std::string_view> template_name, std::string_view viewer_zone) {
  Html chip;
  if (template_name) chip = html::format(R"(<span class="chip">Modelo: {}</span>)", *template_name);
  // Turns the optional string into an optional view without copying it; the view points into `m`,
  // which lives through the call.
  std::optional<std::string_view> starts;
  if (m.starts_at) starts = *m.starts_at;
  return html::format(
      "<p><a href=\"/\">← Reuniões</a></p>\n<div class=\"page-head\"><h1>{}</h1><div class=\"meta\">{} {} {}</div></div>",
      m.title, when(starts, m.timezone, viewer_zone), badge(m.status), chip);
}

// The text shown is chosen in this order: for a stale revision the stored notes beside the refused
// text, else `text`, else the refused text, else the stored notes.
Html notes_panel(std::string_view csrf, std::string_view meeting_id, std::int64_t revision,
                 std::string_view stored_notes, std::optional<std::string_view> text, const Refill* refill) {
  const Refill* again = refill_for(refill, fmt::format("/meetings/{}/notes", meeting_id));
  // A save refused for a stale revision: the stored notes to go on from, and beside them the text
  // that was not saved, to be copied over. That text stays editable, so that what is typed into it
  // (the refusal gives it the focus) is kept, but it has no name: it is never posted or saved.
  const bool stale = again && again->names("revision");
  Html field;
  if (stale) {
    // Only the textarea with the stored notes has a name and autosave. The mark goes on the
    // unsaved copy, which takes the focus and is described by the reason written below it.
    field = html::format(
        R"(<div class="notes-compare"><div><label for="rough">Notas salvas</label>)"
        R"(<textarea id="rough" name="rough_notes" rows="14" maxlength="20000" data-autosave>{}</textarea></div>)"
        R"(<div><label>Seu texto, não salvo<textarea rows="14" data-copy-source{}>{}</textarea></label>)"
        R"(<button class="btn small" type="button" data-copy hidden>Copiar seu texto</button>{}</div></div>)",
        stored_notes, again->mark("revision"), again->value("rough_notes"), again->note("revision"));
  } else {
    std::string shown(stored_notes);
    // `text` wins over a refused save of the notes. It comes straight from a post, so its NULs are
    // replaced here, which Refill::value already does for the other case.
    if (text) shown = replaced_nul(*text);
    else if (again) shown = again->value("rough_notes");
    field = html::format(
        R"(<label class="sr-only" for="rough">Notas</label>)"
        R"(<textarea id="rough" name="rough_notes" rows="14" maxlength="20000" data-autosave placeholder="Escreva do seu jeito. Frases soltas bastam."{}>{}</textarea>{})",
        marked(again, "rough_notes", true), shown, reason(again, "rough_notes", true));
  }
  // The form posts the revision the caller passed together with the notes. After a stale save this
  // must be the revision of the stored notes, or the next save would be refused again.
  return html::format(
      R"(<section class="panel" aria-labelledby="notes-h"><h2 id="notes-h">Notas da reunião</h2>)"
      R"(<form method="post" action="/meetings/{}/notes" class="stack" data-autosave-form>{})"
      R"(<input type="hidden" name="revision" value="{}" data-revision>{})"
      R"(<div class="row"><button class="btn" type="submit">Salvar notas</button> <span class="hint" data-save-state aria-live="polite"></span></div>)"
      R"(</form></section>)",
      meeting_id, csrf_field(csrf), revision, field);
}

Html action_items(const Session& session, std::string_view meeting_id, std::string_view meeting_zone,
                  std::span<const review::ActionItem> items, std::span<const review::Attendee> attendees, bool editable,
                  domain::time::Instant now, const Refill* refill) {
  auto zone = domain::time::zone_or_utc(meeting_zone);
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The calendar day in the meeting's zone, not in UTC: at 01:00 UTC on 8 March it is still 7
  // March at UTC-3, so an item due on the 7th is not yet late.
  cctz::civil_day today(cctz::convert(seconds, zone.tz()));
  const Html csrf = csrf_field(session.csrf);
  Html out;
  for (const review::ActionItem& item : items) {
    // A finished item is never late, nor is one without a readable date, and an item due today is
    // not late yet. The stored date decides, even when the form below shows a refused one.
    bool late = false;
    if (!item.done && item.due_date)
      if (auto day = parse_day(*item.due_date)) late = *day < today;
    const Html late_tag = late ? html::trusted(kLateTag) : Html();
    if (editable) {
      // A refused edit of this item comes back with what was typed.
      const Refill* again = refill_for(refill, fmt::format("/meetings/{}/actions/{}", meeting_id, item.id));
      std::optional<std::string_view> current;
      if (item.assignee_attendee_id) current = *item.assignee_attendee_id;
      std::string body = item.body;
      std::string due = item.due_date.value_or("");
      bool done = item.done;
      // The posted values replace all four fields together. An assignee or a tick that the user
      // cleared therefore stays cleared, instead of falling back to the stored one.
      if (again) {
        body = again->value("body");
        current = again->choice("assignee_id");
        due = again->value("due");
        done = again->checked("done");
      }
      // Forms cannot nest in HTML, so the edit form is closed before the row that holds the delete
      // form, and each carries its own CSRF field. The arguments follow the placeholders in order,
      // so the ids are repeated for each address.
      out += html::format(
          R"(<li class="action-edit" id="{}"><form method="post" action="/meetings/{}/actions/{}" class="action-form">{})"
          R"(<label class="grow">Tarefa<input name="body" value="{}" required maxlength="500"{}></label>{}{})"
          R"(<label>Prazo<input type="date" name="due" value="{}"{}></label>{})"
          R"(<label class="check"><input type="checkbox" name="done" value="1"{}> <span>Feita</span></label>)"
          R"(<button class="btn small" type="submit">Salvar</button></form>)"
          R"(<div class="row">{} <span class="tag">{}</span> {})"
          R"(<form method="post" action="/meetings/{}/actions/{}/delete" class="inline">{})"
          R"(<button class="btn small ghost" type="submit">Remover</button></form></div></li>)",
          action_anchor(item.id), meeting_id, item.id, csrf, body, marked(again, "body", true),
          reason(again, "body", true),
          select("assignee_id", "Responsável", attendees, current, "Sem responsável", again), due, marked(again, "due"),
          reason(again, "due"), done ? " checked" : "",
          source_link(item.source_start_ms, item.source_end_ms, item.source_segment_ids), origin_label(item.origin),
          late_tag, meeting_id, item.id, csrf);
    } else {
      Html chip;
      if (item.assignee_name) chip = html::format(R"( <span class="chip">{}</span>)", *item.assignee_name);
      Html due;
      if (item.due_date) due = html::format(R"( <span class="muted nowrap">prazo {}</span>)", due_text(*item.due_date));
      // The hidden field posts the state to change to, not the current one: an open item sends "1"
      // and a finished one sends "0". The button's label names the same change, while its glyph
      // shows the present state.
      out += html::format(
          R"(<li class="action-view{}" id="{}"><form method="post" action="/meetings/{}/actions/{}/done" class="inline">{})"
          R"(<input type="hidden" name="done" value="{}">)"
          R"(<button class="btn small ghost" type="submit" aria-label="{}"><span aria-hidden="true">{}</span></button></form>)"
          R"( <span>{}</span>{}{} {}</li>)",
          item.done ? " done" : "", action_anchor(item.id), meeting_id, item.id, csrf, item.done ? "0" : "1",
          item.done ? "Marcar como em aberto" : "Marcar como feita", item.done ? "☑" : "☐", item.body, chip, due,
          late_tag);
    }
  }
  return out;
}

// A "summary" section has a heading, a taller text box and the regenerate form; every other kind
// is edited as a decision. Saving, regenerating and deleting are sibling forms within one article.
Html section_editor(const Session& session, std::string_view meeting_id, const review::Section& section,
                    bool regenerating, const Refill* refill) {
  const bool summary = section.kind == "summary";
  const Html csrf = csrf_field(session.csrf);
  // A refused edit of this section comes back with what was typed.
  const Refill* again = refill_for(refill, fmt::format("/meetings/{}/sections/{}", meeting_id, section.id));
  const std::string heading_text = again ? again->value("heading") : section.heading;
  const std::string body_text = again ? again->value("body") : section.body;
  // A section of another kind still posts a heading, an empty one, so both kinds send the same
  // fields.
  const Html heading =
      summary ? html::format(R"(<label>Título da seção<input name="heading" value="{}" maxlength="120"{}></label>{})",
                             heading_text, marked(again, "heading"), reason(again, "heading"))
              : html::trusted(R"(<input type="hidden" name="heading" value="">)");
  Html out = html::format(
      R"(<article class="section-edit" id="sec-{}"><form method="post" action="/meetings/{}/sections/{}" class="stack">{}{})"
      R"(<label>{}<textarea name="body" maxlength="8000" required rows="{}"{}>{}</textarea></label>{})"
      R"(<div class="row"><button class="btn small" type="submit">Salvar</button> {} <span class="tag">{}</span></div></form>)",
      section.id, meeting_id, section.id, csrf, heading, summary ? "Texto" : "Decisão", summary ? 4 : 2,
      marked(again, "body", true), body_text, reason(again, "body", true),
      source_link(section.source_start_ms, section.source_end_ms, section.source_segment_ids),
      origin_label(section.origin));
  out += html::trusted(R"(<div class="row">)");
  if (summary) {
    // While a regeneration runs, a status text takes the place of the button, so this page offers
    // no second start.
    if (regenerating) {
      out += html::trusted(R"(<span class="hint" role="status">Regenerando esta seção…</span>)");
    } else {
      out +=
          html::format(R"(<form method="post" action="/meetings/{}/sections/{}/regenerate" class="inline">{})"
                       R"(<button class="btn small ghost" type="submit">Regenerar a partir da fonte</button></form>)",
                       meeting_id, section.id, csrf);
    }
  }
  // Also closes the row opened above and the article, so it has to be the last piece for both
  // kinds of section.
  out += html::format(R"(<form method="post" action="/meetings/{}/sections/{}/delete" class="inline">{})"
                      R"(<button class="btn small ghost" type="submit">Remover</button></form></div></article>)",
                      meeting_id, section.id, csrf);
  return out;
}

}  // namespace ui
