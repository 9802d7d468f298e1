/*
 * Renders the application's HTML pages as strings from data its callers have already loaded. A
 * page function joins fragments into a body, describes the surroundings in a PageFrame (often
 * through signed_in) and hands both to layout, which adds head, navigation, banner and flashes.
 * Plain text is escaped where it enters a template, while finished fragments go in as they are, so
 * each string must be known to be one or the other. Nothing is kept between calls, and pages that
 * depend on the time are given it as now.
 */
#include "ui.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <cctz/civil_time.h>

#include "json.hpp"
#include "app.hpp"
#include "calendars.hpp"
#include "domain/percent.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "export.hpp"
#include "jobs.hpp"
#include "meetings.hpp"
#include "review.hpp"

namespace ui {

namespace {

using domain::text::escape;

constexpr std::string_view kBrand = R"(<a href="/" class="brand"><span aria-hidden="true">◐</span> Tallyroom</a>)";

// The order here is the order of the menu. Both parts are printed without escaping, so an entry
// must already be valid HTML.
constexpr std::pair<std::string_view, std::string_view> kNavLinks[] = {
    {"/", "Reuniões"},         {"/calendar", "Agenda"}, {"/actions", "Tarefas"},  {"/decisions", "Decisões"},
    {"/people", "Pessoas"},    {"/search", "Buscar"},   {"/settings", "Ajustes"},
};

// Adjacent literals join into one string. layout prints it for signed-in pages only. The form with
// method "dialog" closes the dialog in the browser without sending a request.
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

// Without a session the result is the brand link alone, which is what the login, signup and
// signed-out error pages show.
std::string navigation(const Session* session) {
  std::string out = R"(<nav aria-label="Principal" class="nav">)";
  out += kBrand;
  if (session) {
    out += "<ul>";
    for (auto [href, text] : kNavLinks) out += fmt::format(R"(<li><a href="{}">{}</a></li>)", href, text);
    // The local user gets no logout button. For everyone else logging out is a POST with the CSRF
    // field, not a link, since it changes state.
    if (session->email != auth::LOCAL_USER_EMAIL) {
      out += R"(<li><form method="post" action="/logout">)";
      out += csrf_field(session->csrf);
      out += R"(<button class="link" type="submit">Sair</button></form></li>)";
    }
    out += "</ul>";
  }
  out += "</nav>";
  return out;
}

// The elapsed time is printed as text and its ingredients (start, paused milliseconds, state) are
// repeated as data attributes, so that a script can keep the clock going from the same numbers.
std::string banner_line(const capture::LiveBanner& b) {
  // Any state other than "paused" is shown as recording.
  bool paused = b.state == "paused";
  return fmt::format(
      R"(<div class="rec-banner{}" role="status" data-rec-banner><span class="rec-dot" aria-hidden="true"></span>)"
      R"(<strong>{}</strong> <span class="rec-title">{}</span> )"
      R"(<span class="rec-time" data-elapsed data-started="{}" data-paused-ms="{}" data-state="{}">{}</span> )"
      R"(<a href="/meetings/{}">Ir para a nota</a></div>)",
      paused ? " paused" : "", paused ? "PAUSADO" : "GRAVANDO", escape(b.meeting_title), escape(b.started_at),
      b.paused_ms, escape(b.state), clock_text(b.elapsed_ms), escape(b.meeting_id));
}

// RFC 3339 in UTC with "+00:00": seconds always, a fraction only when it is not zero.
std::string utc_datetime(domain::time::Instant at) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder is never negative, even before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = floor<seconds>(at);
  auto nanos = duration_cast<nanoseconds>(at - secs).count();
  std::string frac;
  // The shortest of 3, 6 or 9 digits that loses nothing is used: 250000000 ns gives ".250",
  // 1500000 ns gives ".001500" and 1 ns gives ".000000001".
  if (nanos % 1000000 == 0 && nanos != 0) frac = fmt::format(".{:03}", nanos / 1000000);
  else if (nanos % 1000 == 0 && nanos != 0) frac = fmt::format(".{:06}", nanos / 1000);
  else if (nanos != 0) frac = fmt::format(".{:09}", nanos);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}+00:00", secs, frac);
}

// The day of a "YYYY-MM-DD" text with a four-digit year, or nothing.
std::optional<cctz::civil_day> parse_day(std::string_view text) {
  // The length is tested first, which makes the fixed positions read here and below valid.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With digits proven at these eight positions, the std::stoi calls below cannot throw.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  int y = std::stoi(std::string(text.substr(0, 4)));
  int m = std::stoi(std::string(text.substr(5, 2)));
  int d = std::stoi(std::string(text.substr(8, 2)));
  // civil_day normalises instead of failing: 2025-02-30 becomes 2025-03-02. Comparing the parts
  // with what was read is what rejects such dates.
  cctz::civil_day day(y, m, d);
  if (day.year() != y || day.month() != m || day.day() != d) return std::nullopt;
  return day;
}

constexpr std::string_view kLateTag = R"(<span class="tag late"><span aria-hidden="true">!</span> atrasada</span>)";

// The frame of a signed-in page with its banner and flashes.
PageFrame signed_in(std::string title, const Session& session, const capture::LiveBanner* banner,
                    std::optional<std::string_view> ok, std::optional<std::string_view> error) {
  // The frame keeps the addresses of session and banner, so both must outlive the call of layout;
  // the flash texts are copied. A null banner means that no recording is announced.
  PageFrame frame;
  frame.title = std::move(title);
  frame.session = &session;
  frame.banner = banner;
  if (ok) frame.ok = std::string(*ok);
  if (error) frame.error = std::string(*error);
  return frame;
}

}  // namespace

// Returns finished markup with the token already escaped. Templates insert it as it is; escaping
// it again would show the tag as text.
std::string csrf_field(std::string_view csrf) {
  return fmt::format(R"(<input type="hidden" name="csrf" value="{}">)", escape(csrf));
}

// Title and flashes are escaped here, so callers pass plain text; text escaped before would show
// "&amp;" on the page. The body is the opposite case: it is inserted untouched, so its builder
// must have escaped what it contains.
std::string layout(const PageFrame& frame, std::string_view body) {
  std::string refresh;
  // The reload sits inside noscript, so it works only in browsers without scripting. With
  // scripting, pages that wait carry a data-poll attribute instead.
  if (frame.refresh) refresh = fmt::format(R"(<noscript><meta http-equiv="refresh" content="{}"></noscript>)", *frame.refresh);
  std::string flashes;
  if (frame.ok)
    flashes += fmt::format(R"(<p class="flash ok" role="status"><span aria-hidden="true">✓</span> {}</p>)", escape(*frame.ok));
  if (frame.error)
    flashes += fmt::format(R"(<p class="flash err" role="alert"><span aria-hidden="true">!</span> {}</p>)",
                           escape(*frame.error));

  std::string out;
  // Room for the body plus 4 KB of surrounding markup, to avoid repeated growth. It is no limit:
  // the string still grows when the frame needs more.
  out.reserve(body.size() + 4096);
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("<!doctype html>");
  line(R"(<html lang="pt-BR">)");
  line("<head>");
  line(R"(<meta charset="utf-8">)");
  line(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)");
  line(R"(<meta name="color-scheme" content="light dark">)");
  line(fmt::format("<title>{} · Tallyroom</title>", escape(frame.title)));
  line(R"(<link rel="stylesheet" href="/assets/app.css">)");
  line(R"(<link rel="stylesheet" href="/assets/calendar.css">)");
  // Empty when no reload was asked for; like a missing banner or flash, that leaves just a blank
  // line, which means nothing in HTML here.
  line(refresh);
  line(R"(<script src="/assets/app.js" defer></script>)");
  line("</head>");
  line("<body>");
  line(R"(<a class="skip" href="#main">Pular para o conteúdo</a>)");
  line(fmt::format(R"(<header class="top">{}</header>)", navigation(frame.session)));
  line(frame.banner ? banner_line(*frame.banner) : std::string());
  // tabindex -1 lets the skip link above move the keyboard focus here without making the element a
  // stop of the Tab key.
  line(R"(<main id="main" tabindex="-1">)");
  line(flashes);
  line(body);
  line("</main>");
  line(R"(<div id="announce" class="sr-only" role="status" aria-live="polite"></div>)");
  // Signed-out pages get no shortcuts dialog.
  line(frame.session ? kShortcuts : std::string_view());
  line("</body>");
  out += "</html>";
  return out;
}

// The message is the caller's own explanation; heading and second sentence depend on the status. A
// status without a case keeps the general heading and an empty second paragraph. The session may
// be null: the page is then drawn for someone who is signed out.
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
    default:
      break;
  }
  std::string body = fmt::format(
      R"(<section class="narrow"><h1>{}</h1><p>{}</p><p class="muted">{}</p><p><a class="btn" href="/">Ir para as reuniões</a></p></section>)",
      escape(heading), escape(message), escape(sentence));
  // The frame is filled by hand because signed_in needs a session, and here there may be none. No
  // banner is set either, so an error page does not announce a running recording.
  PageFrame frame;
  frame.title = std::string(heading);
  frame.session = session;
  return layout(frame, body);
}

// Formats milliseconds as HH:MM:SS, dropping the fraction: 1999 gives "00:00:01". Hours do not
// wrap at a day, so 90061000 gives "25:01:01". A negative value counts as 0.
std::string clock_text(std::int64_t ms) {
  if (ms < 0) ms = 0;
  std::int64_t secs = ms / 1000;
  return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, (secs % 3600) / 60, secs % 60);
}

// Word, glyph and label are inserted without escaping, so a status must supply text that is valid
// HTML. The word also becomes part of the CSS class, after "s-".
std::string badge(domain::status::MeetingStatus status) {
  return fmt::format(R"(<span class="badge s-{}"><span aria-hidden="true">{}</span> {}</span>)", status.word(),
                     status.glyph(), status.label());
}

// Shows a time in the meeting's own zone. The viewer's zone does not change the hour; it only
// decides whether the zone's name is added, so that someone elsewhere does not take the hour for
// their own. The datetime attribute carries the same instant in UTC.
std::string when(std::optional<std::string_view> starts_at, std::string_view meeting_zone,
                 std::string_view viewer_zone) {
  // A missing start and one that cannot be parsed end the same way, as "Sem horário".
  auto at = starts_at ? domain::time::parse_rfc3339(*starts_at) : std::nullopt;
  if (!at) return R"(<span class="muted">Sem horário</span>)";
  auto zone = domain::time::zone_or_utc(meeting_zone);
  auto viewer = domain::time::zone_or_utc(viewer_zone);
  std::string note;
  if (!(zone == viewer)) note = fmt::format(R"( <span class="muted">({})</span>)", escape(zone.name()));
  return fmt::format(R"(<time datetime="{}">{}</time>{})", utc_datetime(*at), escape(domain::time::human(*at, zone)),
                     note);
}

// name and label go in unescaped, so they must be fixed text of the program, while the options
// come from data and are escaped. The first option has an empty value, which is what the form
// sends when nothing is chosen.
std::string select(std::string_view name, std::string_view label,
                   std::span<const std::pair<std::string, std::string>> options, std::optional<std::string_view> current,
                   std::string_view empty_label) {
  std::string out = fmt::format(R"(<label>{}<select name="{}"><option value="">{}</option>)", label, name,
                                escape(empty_label));
  for (const auto& [value, text] : options) {
    // When current matches none of the options, nothing is marked and the browser falls back to
    // the first entry, the empty one.
    bool selected = current && *current == value;
    out += fmt::format(R"(<option value="{}"{}>{}</option>)", escape(value), selected ? " selected" : "", escape(text));
  }
  out += "</select></label>";
  return out;
}

std::string select(std::string_view name, std::string_view label, std::span<const review::Choice> options,
                   std::optional<std::string_view> current, std::string_view empty_label) {
  // Copies id and name into the pairs the other overload takes. pairs must live until that call
  // returns, since it is passed as a span.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const review::Choice& c : options) pairs.emplace_back(c.id, c.name);
  return select(name, label, pairs, current, empty_label);
}

// Both times and at least one segment are needed; otherwise the text says there is no source. The
// link goes to the first segment, through the "seg-" id that transcript gives each list item, so
// the two prefixes must stay the same.
std::string source_link(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                        std::span<const std::string> segment_ids) {
  if (!start_ms || !end_ms || segment_ids.empty()) return R"(<span class="source none">Sem trecho de origem</span>)";
  return fmt::format(R"(<a class="source" href="#seg-{}"><span aria-hidden="true">↳</span> Fonte {}–{}</a>)",
                     escape(segment_ids.front()), clock_text(*start_ms), clock_text(*end_ms));
}

// Any origin other than "edited" and "generated" reads as written by the user. The results are
// literals, so the returned view stays valid.
std::string_view origin_label(std::string_view origin) {
  if (origin == "edited") return "editado por você";
  if (origin == "generated") return "rascunho gerado";
  return "escrito por você";
}

// The frame has no session, so the page shows no menu and no shortcuts. The notice of an expired
// session is part of the body and independent of error, so both can appear. The e-mail typed
// before is filled in again, the password is not.
std::string login(std::optional<std::string_view> error, std::string_view email, bool expired, std::string_view next) {
  std::string body = "<section class=\"narrow\">\n<h1>Entrar</h1>\n<p class=\"lead\">Suas notas de reunião, só suas.</p>\n";
  if (expired)
    body += R"(<p class="flash warn" role="status"><span aria-hidden="true">!</span> Sua sessão expirou. Entre de novo para continuar de onde parou.</p>)";
  body += "\n";
  // next travels through the form as a hidden field, so that the address asked for before the
  // login is still known when the form is sent.
  body += fmt::format(
      R"(<form method="post" action="/login" class="stack"><input type="hidden" name="next" value="{}">)"
      R"(<label>E-mail <input type="email" name="email" value="{}" autocomplete="username" required maxlength="254"></label>)"
      R"(<label>Senha <input type="password" name="password" autocomplete="current-password" required maxlength="200"></label>)"
      R"(<button class="btn primary" type="submit">Entrar</button></form>)",
      escape(next), escape(email));
  body += "\n<p>Primeira vez? <a href=\"/signup\">Crie sua conta</a>.</p>\n</section>";
  PageFrame frame;
  frame.title = "Entrar";
  if (error) frame.error = std::string(*error);
  return layout(frame, body);
}

// Name and e-mail come back after a refused attempt, the password does not. The lengths in the
// fields are checked by the browser alone; they save a round trip but do not replace a check by
// the server.
std::string signup(std::optional<std::string_view> error, std::string_view email, std::string_view name) {
  std::string body =
      "<section class=\"narrow\">\n<h1>Criar conta</h1>\n"
      "<p class=\"lead\">Uma conta por pessoa. Ninguém mais vê suas reuniões.</p>\n";
  body += fmt::format(
      R"(<form method="post" action="/signup" class="stack">)"
      R"(<label>Nome <input name="name" value="{}" required maxlength="80" autocomplete="name"></label>)"
      R"(<label>E-mail <input type="email" name="email" value="{}" required maxlength="254" autocomplete="username"></label>)"
      R"(<label>Senha <span class="hint">pelo menos 12 caracteres</span> <input type="password" name="password" required minlength="12" maxlength="200" autocomplete="new-password"></label>)"
      R"(<label>Fuso horário <input name="timezone" value="America/Sao_Paulo" required maxlength="64" data-timezone></label>)"
      R"(<button class="btn primary" type="submit">Criar conta</button></form>)",
      escape(name), escape(email));
  body += "\n<p>Já tem conta? <a href=\"/login\">Entre</a>.</p>\n</section>";
  PageFrame frame;
  frame.title = "Criar conta";
  if (error) frame.error = std::string(*error);
  return layout(frame, body);
}

// ---- meeting fragments ----

std::string meeting_card(const Meeting& m, std::optional<std::string_view> folder_name, std::int64_t attendees,
                         std::int64_t consented, std::int64_t open_actions, std::string_view viewer_zone) {
  // Consent is counted only while the meeting is a draft. No attendees reads as "only you", 2 of 2
  // as ready and 1 of 2 as a warning; in the other states this part stays empty.
  std::string readiness;
  if (m.status == MeetingStatus::Draft) {
    if (attendees == 0) {
      readiness = R"(<span class="ready ok"><span aria-hidden="true">✓</span> Só você na lista</span>)";
    } else if (consented == attendees) {
      readiness = fmt::format(R"(<span class="ready ok"><span aria-hidden="true">✓</span> {} de {} consentimentos</span>)",
                              consented, attendees);
    } else {
      readiness = fmt::format(R"(<span class="ready warn"><span aria-hidden="true">!</span> {} de {} consentimentos</span>)",
                              consented, attendees);
    }
  }
  std::string folder;
  if (folder_name)
    folder = fmt::format(R"(<span class="chip"><span aria-hidden="true">▤</span> {}</span>)", escape(*folder_name));
  // Zero open tasks prints nothing instead of "0 tarefa(s)".
  std::string open;
  if (open_actions > 0) open = fmt::format(R"(<span class="muted">{} tarefa(s) em aberto</span>)", open_actions);
  std::string calendar = m.source == "calendar" ? R"(<span class="muted">do calendário</span>)" : "";
  // Turns the optional string into an optional view without copying. The view points into m, which
  // outlives the call.
  std::optional<std::string_view> starts;
  if (m.starts_at) starts = *m.starts_at;
  // Title and id are escaped here; the other values are fragments that were escaped when they were
  // built.
  return fmt::format(
      "<li class=\"card\">\n<a class=\"card-link\" href=\"/meetings/{}\"><span class=\"card-title\">{}</span></a>\n"
      "<div class=\"card-meta\">{} {} {} {} {} {}</div>\n</li>",
      escape(m.id), escape(m.title), when(starts, m.timezone, viewer_zone), badge(m.status), readiness, folder, open,
      calendar);
}

// The common top of the live, review and published pages. viewer_zone is passed on to when, where
// it decides only whether the zone is named.
std::string meeting_head(const Meeting& m, std::optional<std::string_view> template_name,
                         std::string_view viewer_zone) {
  std::string chip;
  if (template_name) chip = fmt::format(R"(<span class="chip">Modelo: {}</span>)", escape(*template_name));
  std::optional<std::string_view> starts;
  if (m.starts_at) starts = *m.starts_at;
  return fmt::format(
      "<p><a href=\"/\">← Reuniões</a></p>\n<div class=\"page-head\"><h1>{}</h1><div class=\"meta\">{} {} {}</div></div>",
      escape(m.title), when(starts, m.timezone, viewer_zone), badge(m.status), chip);
}

// text, when given, replaces the stored notes, so that what the user typed survives a page that is
// shown again. The hidden revision tells the save which version this text was based on and must
// belong to the same load as the notes.
std::string notes_panel(std::string_view csrf, std::string_view meeting_id, std::int64_t revision,
                        std::string_view stored_notes, std::optional<std::string_view> text) {
  return fmt::format(
      R"(<section class="panel" aria-labelledby="notes-h"><h2 id="notes-h">Notas da reunião</h2>)"
      R"(<form method="post" action="/meetings/{}/notes" class="stack" data-autosave-form>{})"
      R"(<input type="hidden" name="revision" value="{}" data-revision>)"
      R"(<label class="sr-only" for="rough">Notas</label>)"
      R"(<textarea id="rough" name="rough_notes" rows="14" maxlength="20000" data-autosave placeholder="Escreva do seu jeito. Frases soltas bastam.">{}</textarea>)"
      R"(<div class="row"><button class="btn" type="submit">Salvar notas</button> <span class="hint" data-save-state aria-live="polite"></span></div>)"
      R"(</form></section>)",
      escape(meeting_id), csrf_field(csrf), revision, escape(text ? *text : stored_notes));
}

// Returns bare list items, and an empty string when there are none. Callers test for that and put
// the surrounding list or their own "nothing here" text around it. Editable items become forms;
// the others become a line with a button that toggles their completion.
std::string action_items(const Session& session, std::string_view meeting_id, std::string_view meeting_zone,
                         std::span<const ActionItem> items,
                         std::span<const std::pair<std::string, std::string>> attendees, bool editable,
                         domain::time::Instant now) {
  auto zone = domain::time::zone_or_utc(meeting_zone);
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // "Today" is the current day in the meeting's zone, not the viewer's, so a task becomes late
  // when the day ends where the meeting took place.
  cctz::civil_day today(cctz::convert(seconds, zone.tz()));
  std::string csrf = csrf_field(session.csrf);
  std::string id = escape(meeting_id);
  std::string out;
  for (const auto& item : items) {
    // Late means open and due strictly before today: on 10 March a task due on the 9th is late and
    // one due on the 10th is not. A due date that parse_day refuses is never late.
    bool late = false;
    if (!item.done && item.due)
      if (auto day = parse_day(*item.due)) late = *day < today;
    std::string_view late_tag = late ? kLateTag : std::string_view();
    std::string item_id = escape(item.id);
    if (editable) {
      std::optional<std::string_view> current;
      if (item.assignee_id) current = *item.assignee_id;
      // The delete form stands beside the edit form, not inside it, because HTML forms cannot be
      // nested. The arguments go by position, and id, item_id and csrf come a second time for that
      // form.
      out += fmt::format(
          R"(<li class="action-edit"><form method="post" action="/meetings/{}/actions/{}" class="action-form">{})"
          R"(<label class="grow">Tarefa<input name="body" value="{}" required maxlength="500"></label>{})"
          R"(<label>Prazo<input type="date" name="due" value="{}"></label>)"
          R"(<label class="check"><input type="checkbox" name="done" value="1"{}> <span>Feita</span></label>)"
          R"(<button class="btn small" type="submit">Salvar</button></form>)"
          R"(<div class="row">{} <span class="tag">{}</span> {})"
          R"(<form method="post" action="/meetings/{}/actions/{}/delete" class="inline">{})"
          R"(<button class="btn small ghost" type="submit">Remover</button></form></div></li>)",
          id, item_id, csrf, escape(item.body),
          select("assignee_id", "Responsável", attendees, current, "Sem responsável"), escape(item.due.value_or("")),
          item.done ? " checked" : "", source_link(item.start_ms, item.end_ms, item.segment_ids),
          escape(origin_label(item.origin)), late_tag, id, item_id, csrf);
    } else {
      std::string chip;
      if (item.assignee_name) chip = fmt::format(R"( <span class="chip">{}</span>)", escape(*item.assignee_name));
      std::string due;
      if (item.due) due = fmt::format(R"( <span class="muted">prazo {}</span>)", escape(*item.due));
      // The hidden field sends the state wanted after the click, the opposite of the present one:
      // a finished item sends "0", an open one "1". Label and symbol follow the same test.
      out += fmt::format(
          R"(<li class="action-view{}"><form method="post" action="/meetings/{}/actions/{}/done" class="inline">{})"
          R"(<input type="hidden" name="done" value="{}">)"
          R"(<button class="btn small ghost" type="submit" aria-label="{}"><span aria-hidden="true">{}</span></button></form>)"
          R"( <span>{}</span>{}{} {}</li>)",
          item.done ? " done" : "", id, item_id, csrf, item.done ? "0" : "1",
          item.done ? "Marcar como em aberto" : "Marcar como feita", item.done ? "☑" : "☐", escape(item.body), chip,
          due, late_tag);
    }
  }
  return out;
}

// One editor serves two kinds. A summary section has a visible heading and can be regenerated; any
// other kind is treated as a decision, with a smaller text box and neither of the two.
std::string section_editor(const Session& session, std::string_view meeting_id, const NoteSection& section,
                           bool regenerating) {
  bool summary = section.kind == "summary";
  std::string csrf = csrf_field(session.csrf);
  std::string id = escape(meeting_id);
  std::string sid = escape(section.id);
  // Decisions send an empty hidden heading, so that the form has the same fields for both kinds.
  std::string heading =
      summary ? fmt::format(R"(<label>Título da seção<input name="heading" value="{}" maxlength="120"></label>)",
                            escape(section.heading))
              : std::string(R"(<input type="hidden" name="heading" value="">)");
  std::string out = fmt::format(
      R"(<article class="section-edit" id="sec-{}"><form method="post" action="/meetings/{}/sections/{}" class="stack">{}{})"
      R"(<label>{}<textarea name="body" maxlength="8000" required rows="{}">{}</textarea></label>)"
      R"(<div class="row"><button class="btn small" type="submit">Salvar</button> {} <span class="tag">{}</span></div></form>)",
      sid, id, sid, csrf, heading, summary ? "Texto" : "Decisão", summary ? 4 : 2, escape(section.body),
      source_link(section.start_ms, section.end_ms, section.segment_ids), escape(origin_label(section.origin)));
  out += R"(<div class="row">)";
  if (summary) {
    // While a job for this section is under way, a status text takes the button's place, so a
    // second regeneration cannot be asked for from here.
    if (regenerating) {
      out += R"(<span class="hint" role="status">Regenerando esta seção…</span>)";
    } else {
      out += fmt::format(
          R"(<form method="post" action="/meetings/{}/sections/{}/regenerate" class="inline">{})"
          R"(<button class="btn small ghost" type="submit">Regenerar a partir da fonte</button></form>)",
          id, sid, csrf);
    }
  }
  // Deleting has its own form in the row below the editor, since forms cannot be nested. The same
  // string closes the row and the article opened above.
  out += fmt::format(
      R"(<form method="post" action="/meetings/{}/sections/{}/delete" class="inline">{})"
      R"(<button class="btn small ghost" type="submit">Remover</button></form></div></article>)",
      id, sid, csrf);
  return out;
}

// True while a job of that kind has not ended. With no section_id one such job is enough; with
// one, the job's payload must name that section.
bool job_in_flight(std::span<const Job> jobs, std::string_view kind, std::optional<std::string_view> section_id) {
  for (const auto& job : jobs) {
    // "failed" and "succeeded" are the two ends. Every other state counts as under way, a waiting
    // or retrying job included.
    if (job.kind != kind || job.state == "failed" || job.state == "succeeded") continue;
    if (!section_id) return true;
    // The last argument turns exceptions off: malformed text gives a discarded value, which is not
    // an object and is skipped by the next line.
    auto payload = nlohmann::ordered_json::parse(job.payload, nullptr, false);
    if (!payload.is_object()) continue;
    auto it = payload.find("section_id");
    // The type is tested before get_ref, which would throw on a value that is not a string. A
    // payload of {"section_id":"s1"} matches the section "s1".
    if (it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == *section_id) return true;
  }
  return false;
}

// ---- home page ----

namespace {

// Indexed by month number minus one, so the order is fixed. Each name begins with an unaccented
// lower-case letter, which day_group relies on for its capital.
constexpr std::string_view kMonths[] = {"janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
                                        "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};

std::string_view weekday_name(cctz::weekday w) {
  switch (w) {
    case cctz::weekday::monday: return "segunda-feira";
    case cctz::weekday::tuesday: return "terça-feira";
    case cctz::weekday::wednesday: return "quarta-feira";
    case cctz::weekday::thursday: return "quinta-feira";
    case cctz::weekday::friday: return "sexta-feira";
    case cctz::weekday::saturday: return "sábado";
    case cctz::weekday::sunday: return "domingo";
  }
  return "";
}

// "quinta-feira, 5 de março".
std::string day_label(cctz::civil_day date) {
  return fmt::format("{}, {} de {}", weekday_name(cctz::get_weekday(date)), date.day(), kMonths[date.month() - 1]);
}

// The heading of a day in the recent list, relative to today: "Hoje", "Ontem", the day label for
// later days and the last week, else the month (with the year when it is not this year's).
std::string day_group(cctz::civil_day date, cctz::civil_day today) {
  // Positive for days past, negative for days to come. With today on 12 March 2025, 6 March (6
  // days) reads "quinta-feira, 6 de março", 5 March (7 days) reads "Março" and 30 December 2024
  // reads "Dezembro de 2024".
  auto days = today - date;
  if (days == 0) return "Hoje";
  if (days == 1) return "Ontem";
  if (days < 0 || days <= 6) return day_label(date);
  std::string month(kMonths[date.month() - 1]);
  // Arithmetic on the first byte is enough because that byte is a plain ASCII letter in each of
  // the names: "março" becomes "Março", with its "ç" untouched.
  month[0] = static_cast<char>(month[0] - 'a' + 'A');
  if (date.year() != today.year()) month += fmt::format(" de {}", date.year());
  return month;
}

// The same instant can fall on different days: 01:30 UTC on 6 March is still 5 March in São Paulo.
// Headings and dates sent by forms therefore go through here with the viewer's zone.
cctz::civil_day local_day(domain::time::Instant at, const domain::time::Zone& zone) {
  return cctz::civil_day(cctz::convert(at, zone.tz()));
}

std::string clock_time(domain::time::Instant at, const domain::time::Zone& zone) {
  auto cs = cctz::convert(at, zone.tz());
  return fmt::format("{:02}:{:02}", cs.hour(), cs.minute());
}

// The link that opens an agenda item's note, or the form that prepares one from a timed event.
std::string prepare_or_open(const Session& session, const calendars::Shown& item, const domain::time::Zone& zone) {
  // An event that already has a note links to it, even when it lasts all day. An all-day event
  // without a note offers nothing, and a timed one gets the import form.
  if (item.meeting_id)
    return fmt::format(R"(<a class="btn small" href="/meetings/{}">Abrir nota</a>)", escape(*item.meeting_id));
  if (item.event.all_day) return "";
  // The form sends the event's day in the given zone together with its key. Month and day are
  // padded to two digits, the shape of an ISO date.
  auto day = local_day(item.event.starts_at, zone);
  return fmt::format(
      R"(<form method="post" action="/calendar/import" class="inline">{}<input type="hidden" name="event_id" value="{}">)"
      R"(<input type="hidden" name="date" value="{:04}-{:02}-{:02}">)"
      R"(<button class="btn primary small" type="submit" aria-label="Preparar notas: {}">Preparar notas</button></form>)",
      csrf_field(session.csrf), escape(item.key), day.year(), day.month(), day.day(), escape(item.event.title));
}

// href and content are inserted as they are, so the caller encodes the address and escapes the
// text. current_mark keeps aria-current off a chip that is highlighted but is not one of the
// folder views.
std::string chip(std::string_view href, std::string_view content, bool on, bool current_mark) {
  return fmt::format(R"(<a class="chip{}" href="{}"{}>{}</a>)", on ? " on" : "", href,
                     on && current_mark ? R"( aria-current="page")" : "", content);
}

// Puts a heading wherever the day label changes from one card to the next. Cards must therefore
// arrive ordered by time; a label that came back after another one would get a second heading.
std::string recent_list(std::span<const meetings::Card> cards, const domain::time::Zone& viewer, domain::time::Instant now) {
  if (cards.empty()) return R"(<p class="empty">Ainda não há notas. Depois da primeira reunião, elas aparecem aqui.</p>)";
  auto today = local_day(now, viewer);
  std::string out;
  // Being optional, it tells "no group yet" from a group whose label is empty, which is what a
  // time that cannot be parsed gives.
  std::optional<std::string> previous;
  for (const meetings::Card& card : cards) {
    // A meeting without a start is filed under the day it was created.
    const std::string& stamp = card.meeting.starts_at ? *card.meeting.starts_at : card.meeting.created_at;
    auto at = domain::time::parse_rfc3339(stamp);
    std::string label = at ? day_group(local_day(*at, viewer), today) : "";
    if (!previous || *previous != label) {
      // Closes the previous group's list before the next one opens. The last list is closed after
      // the loop, which is correct because an empty input has returned already.
      if (previous) out += "</ul>";
      out += fmt::format(R"(<h3 class="day-h">{}</h3><ul class="cards">)", escape(label));
      previous = label;
    }
    out += meeting_card(card.meeting, card.folder_name, card.attendees, card.consented, card.open_actions, viewer.name());
  }
  out += "</ul>";
  return out;
}

}  // namespace

// Unlike recent_list it has no headings and keeps the given order. With no cards the empty text
// stands alone, without a list around it.
std::string card_list(std::span<const meetings::Card> cards, std::string_view viewer_zone, std::string_view empty_text) {
  if (cards.empty()) return fmt::format(R"(<p class="empty">{}</p>)", escape(empty_text));
  std::string out = R"(<ul class="cards">)";
  for (const meetings::Card& card : cards)
    out += meeting_card(card.meeting, card.folder_name, card.attendees, card.consented, card.open_actions, viewer_zone);
  out += "</ul>";
  return out;
}

// Builds the home page as a list of lines joined at the end. The two wrappers "home-grid" and
// "lists" are opened early and closed by the last two lines, so a new section has to be added
// before those.
std::string home(const Session& session, const capture::LiveBanner* banner, const meetings::Home& data,
                 const HomeContext& context, domain::time::Instant now, std::optional<std::string_view> ok,
                 std::optional<std::string_view> error) {
  auto viewer = domain::time::zone_or_utc(session.timezone);
  std::optional<std::string_view> folder = context.folder;
  // An empty folder parameter means the same as none, so "Todas" is highlighted and no folder is
  // preselected.
  if (folder && folder->empty()) folder.reset();
  std::vector<std::string> lines;

  lines.push_back(
      R"(<div class="page-head"><h1>Reuniões</h1><form class="search-inline" role="search" method="get" action="/search">)"
      R"(<label class="sr-only" for="q">Buscar nas notas</label>)"
      R"(<input id="q" type="search" name="q" placeholder="Buscar nas notas" maxlength="200">)"
      R"(<button class="btn" type="submit">Buscar</button></form></div>)");
  lines.push_back(R"(<div class="home-grid">)");

  // New note.
  lines.push_back(R"(<section class="panel new-note" aria-labelledby="new-h">)");
  lines.push_back(R"(<h2 id="new-h">Nova nota</h2>)");
  lines.push_back(R"(<form method="post" action="/meetings" class="stack">)");
  lines.push_back(csrf_field(session.csrf));
  lines.push_back(R"(<label>Título<input name="title" required maxlength="160" placeholder="Ex.: Conversa com a Acme"></label>)");
  // The proposed start is five minutes from now on the viewer's clock: at 14:02 the field shows
  // 14:07. The zone is named next to it, since a datetime-local field carries none.
  lines.push_back(fmt::format(
      R"(<label>Quando <span class="hint">{}</span><input type="datetime-local" name="starts_local" value="{}"></label>)",
      escape(viewer.name()), escape(domain::time::input_value(now + std::chrono::seconds(300), viewer))));
  lines.push_back(select("template_id", "Modelo", context.templates, std::nullopt, "Sem modelo (só Resumo)"));
  // The folder being viewed is preselected, so a note created there goes to the same place unless
  // the user changes it.
  lines.push_back(select("folder_id", "Pasta", context.folders, folder, "Escolher ao publicar"));
  lines.push_back(R"(<button class="btn primary" type="submit">Criar nota</button>)");
  lines.push_back("</form>");
  lines.push_back(R"(<p><a class="btn ghost" href="/calendar"><span aria-hidden="true">▦</span> Abrir a agenda</a></p>)");
  lines.push_back("</section>");

  // Folder chips.
  lines.push_back(R"(<div class="lists">)");
  std::string chips = R"(<nav class="chips" aria-label="Pastas">)";
  chips += chip("/", "Todas", !folder && !context.archived, true);
  std::optional<std::string_view> folder_name;
  for (const auto& [id, name] : context.folders) {
    bool on = folder && *folder == id;
    // The name is remembered only when the id belongs to a listed folder. An unknown id highlights
    // no folder, and the export link below is left out.
    if (on) folder_name = name;
    chips += chip("/?folder=" + domain::percent::form_encode(id), R"(<span aria-hidden="true">▤</span> )" + escape(name), on, true);
  }
  // The chip also appears with a count of 0 while the archive is being viewed, so the present view
  // keeps its marker.
  if (data.archived > 0 || context.archived)
    chips += chip("/?archived=1", fmt::format("Arquivadas ({})", data.archived), context.archived, false);
  chips += "</nav>";
  lines.push_back(std::move(chips));
  if (folder_name)
    lines.push_back(fmt::format(
        R"(<p><a class="btn ghost small" href="/settings/export.tar?folder={}" download>Exportar a pasta {} (.tar)</a></p>)",
        domain::percent::form_encode(*folder), escape(*folder_name)));

  // Overdue tasks.
  if (!data.due.empty()) {
    lines.push_back(R"(<section class="panel warn-panel" aria-labelledby="overdue-h">)");
    lines.push_back(R"(<h2 id="overdue-h"><span aria-hidden="true">!</span> Tarefas atrasadas</h2>)");
    lines.push_back(R"(<ul class="plain">)");
    for (const meetings::DueTask& task : data.due)
      lines.push_back(fmt::format(R"(<li><a href="/meetings/{}">{}</a> <span class="muted">— {} · venceu em {}</span></li>)",
                                  escape(task.meeting_id), escape(task.body), escape(task.meeting_title),
                                  escape(task.due_date)));
    lines.push_back("</ul>");
    lines.push_back(R"(<p><a href="/actions">Ver todas as tarefas</a></p>)");
    lines.push_back("</section>");
  }

  // Recording now.
  if (!data.live.empty())
    lines.push_back(R"(<section aria-labelledby="live-h"><h2 id="live-h">Gravando agora</h2>)" +
                    card_list(data.live, viewer.name(), "") + "</section>");

  // The rest of today's agenda.
  if (!context.today.empty()) {
    std::string today = R"(<section class="panel" aria-labelledby="today-h"><h2 id="today-h">Hoje na agenda</h2><ul class="plain">)";
    for (const calendars::Shown& item : context.today) {
      // Only the start is compared, so the mark is right as long as the caller leaves out events
      // that have ended.
      std::string now_mark = now >= item.event.starts_at ? R"( <span class="ready">agora</span>)" : "";
      // The join button waits for the calendar pages' recognised meeting services.
      today += fmt::format(
          R"(<li><span class="seg-time">{}–{}</span> <strong>{}</strong>{} <span class="muted">· {}</span> {} {}</li>)",
          clock_time(item.event.starts_at, viewer), clock_time(item.event.ends_at, viewer), escape(item.event.title),
          now_mark, escape(item.calendar), "", prepare_or_open(session, item, viewer));
    }
    today += R"(</ul><p><a href="/calendar?view=day">Ver o dia na agenda</a></p></section>)";
    lines.push_back(std::move(today));
  }

  // Upcoming and recent.
  lines.push_back(fmt::format(R"(<section aria-labelledby="up-h"><h2 id="up-h">{}</h2>{}</section>)",
                              context.archived ? "Arquivadas" : "Próximas",
                              card_list(data.upcoming, viewer.name(),
                                        "Nenhuma reunião marcada. Crie uma nota ou importe do calendário.")));
  lines.push_back(R"(<section aria-labelledby="recent-h"><h2 id="recent-h">Recentes</h2>)" +
                  recent_list(data.recent, viewer, now) + "</section>");
  // These two close "lists" and then "home-grid".
  lines.push_back("</div>");
  lines.push_back("</div>");

  std::string body;
  for (const std::string& line : lines) {
    // A line break goes between lines, not before the first one.
    if (!body.empty()) body += '\n';
    body += line;
  }
  PageFrame frame = signed_in("Reuniões", session, banner, ok, error);
  return layout(frame, body);
}

// ---- live recording page ----

namespace {

constexpr std::string_view kConsentPhrase =
    "Eu avisei todas as pessoas desta reunião que ela será gravada e transcrita, e cada uma concordou.";

// The first word of a name split at white space; the whole name when it has none.
std::string first_word(std::string_view name) {
  // "Ana Maria" gives "Ana", and leading blanks are skipped. A name of blanks alone has no word,
  // so it is returned whole.
  std::string_view rest = domain::text::trim(name);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' && rest[end] != '\r') ++end;
  std::string_view word = rest.substr(0, end);
  return std::string(word.empty() ? name : word);
}

// Shows the controls of a running capture. The data attributes hand the page's script what it
// needs to go on: the capture and its state, the CSRF token, and the sequence number and offset of
// the next chunk, so that a reloaded page continues the count instead of starting at 0.
std::string recording_panel(const Session& session, const Meeting& m, const capture::CaptureView& c,
                            std::uint32_t chunk_seconds, domain::time::Instant now) {
  const bool paused = c.state == "paused";
  // "2025-03-05T14:07:30+00:00" becomes "2025-03-05 14:07": the "T" is replaced and the first 16
  // characters are kept. No zone conversion takes place.
  std::string consent_time = c.consent_at;
  std::replace(consent_time.begin(), consent_time.end(), 'T', ' ');
  consent_time = consent_time.substr(0, 16);
  std::string out = fmt::format(
      "<section class=\"panel recording{}\" aria-labelledby=\"rec-h\" data-capture\n"
      "data-meeting=\"{}\" data-capture-id=\"{}\" data-state=\"{}\" data-csrf=\"{}\" data-next-seq=\"{}\" "
      "data-next-offset=\"{}\"\n"
      "data-chunk-seconds=\"{}\" data-max-bytes=\"2000000\">\n",
      paused ? " paused" : "", escape(m.id), escape(c.id), escape(c.state), escape(session.csrf), c.next_seq,
      c.next_offset_ms, chunk_seconds);
  out += fmt::format(
      R"(<h2 id="rec-h"><span class="rec-dot" aria-hidden="true"></span> <span data-rec-label>{}</span></h2>)"
      "\n",
      paused ? "Pausado" : "Gravando");
  out += fmt::format(
      R"(<p class="timer"><span class="sr-only">Tempo gravado: </span><span data-elapsed data-started="{}" data-paused-ms="{}" data-state="{}">{}</span></p>)"
      "\n",
      escape(c.started_at), c.paused_ms, escape(c.state), clock_text(capture::elapsed_ms(c, now)));
  out += R"(<label class="level">Nível do microfone <meter min="0" max="1" low="0.05" high="0.8" optimum="0.4" value="0" data-level></meter></label>)"
         "\n";
  out += fmt::format(R"(<p class="upload-state" data-upload-state>{} trecho(s) recebidos.</p>)"
                     "\n",
                     c.chunks);
  out += R"(<p class="warn-text" data-reconnect-note>Esta aba não está enviando áudio agora. Reconecte o microfone para continuar, ou pare a gravação.</p>)"
         "\n";
  // Numbered placeholders let the meeting id and the CSRF field serve both forms. {1} is the last
  // part of the address, "resume" or "pause", and must agree with the button text in {3}: both
  // come from the same flag.
  out += fmt::format(
      R"(<div class="controls"><button class="btn" type="button" data-reconnect hidden>Reconectar microfone</button>)"
      R"(<form method="post" action="/meetings/{0}/capture/{1}" class="inline" data-pause-form>{2}<button class="btn" type="submit" data-pause>{3}</button></form>)"
      R"(<form method="post" action="/meetings/{0}/capture/stop" class="inline" data-stop-form>{2}<button class="btn stop" type="submit" data-stop><span aria-hidden="true">■</span> Parar e transcrever</button></form></div>)"
      "\n",
      escape(m.id), paused ? "resume" : "pause", csrf_field(session.csrf), paused ? "Retomar" : "Pausar");
  out += fmt::format(
      R"(<p class="hint">Consentimento registrado em {}. Parar coloca exatamente uma transcrição na fila.</p>)"
      "\n</section>",
      escape(consent_time));
  return out;
}

// Shown when no capture is running. Missing consents are listed as a warning, but the start button
// stays in place. Writing without a recording is a form of its own, so it does not send the
// consent box.
std::string start_panel(const Session& session, const Meeting& m, std::span<const LiveAttendee> attendees) {
  std::vector<std::string_view> missing;
  for (const auto& a : attendees)
    if (!a.consent_confirmed_at) missing.push_back(a.name);
  std::string readiness;
  if (missing.empty()) {
    readiness = R"(<p class="ready ok"><span aria-hidden="true">✓</span> Todas as pessoas da lista estão marcadas como de acordo.</p>)";
  } else {
    std::string names;
    // The names are joined as plain text and escaped once, when the sentence is built.
    for (auto n : missing) names += (names.empty() ? "" : ", ") + std::string(n);
    readiness = fmt::format(R"(<p class="ready warn"><span aria-hidden="true">!</span> Falta confirmar: {}.</p>)",
                            escape(names));
  }
  // The notices follow the account's setting for deleting audio, so what participants are told
  // matches what is configured. They come back as plain text and are escaped where the text boxes
  // are filled.
  auto [pt, en] = consent_messages(session.delete_audio_after_transcript, m.title);
  std::string out = R"(<section class="panel capture-panel" aria-labelledby="cap-h" data-capture-start>)"
                    "\n"
                    R"(<h2 id="cap-h">Gravar com consentimento</h2>)"
                    "\n";
  out += readiness + "\n";
  out += fmt::format(
      R"(<form method="post" action="/meetings/{}/capture/start" class="stack" data-start-form>{})"
      R"(<label class="check"><input type="checkbox" name="consent" value="yes" data-consent-box> <span>{}</span></label>)"
      R"(<button class="btn rec" type="submit" data-start><span aria-hidden="true">●</span> Começar a gravar</button>)"
      R"(<p class="hint">O áudio vai em trechos cifrados e é apagado depois da transcrição, se você não mudar isso em Ajustes.</p></form>)"
      "\n",
      escape(m.id), csrf_field(session.csrf), escape(kConsentPhrase));
  out += fmt::format(
      R"(<form method="post" action="/meetings/{}/finish" class="inline">{}<button class="btn ghost" type="submit">Escrever sem gravar</button></form>)"
      "\n",
      escape(m.id), csrf_field(session.csrf));
  out += R"(<p class="mic-error" role="alert" hidden data-mic-error></p>)"
         "\n";
  out += fmt::format(
      R"(<details class="notice"><summary>Aviso para enviar antes de gravar</summary>)"
      R"(<p class="hint">Cole no chat da reunião ou leia em voz alta. Depois marque quem concordou.</p>)"
      R"(<label>Português<textarea readonly rows="4" data-copy-source>{}</textarea></label>)"
      R"(<button class="btn small" type="button" data-copy hidden>Copiar aviso em português</button>)"
      R"(<label>English<textarea readonly rows="4" data-copy-source>{}</textarea></label>)"
      R"(<button class="btn small" type="button" data-copy hidden>Copy English notice</button>)"
      R"(</details>)"
      "\n</section>",
      escape(pt), escape(en));
  return out;
}

// What can be done with a participant depends on the meeting's state. In a draft, consent can be
// marked and unmarked and people can be removed; in a live meeting consent can only be added; in
// other states neither form is shown.
std::string participants_panel(const Session& session, const Meeting& m, std::span<const LiveAttendee> attendees) {
  const bool draft = m.status == MeetingStatus::Draft;
  const bool live = m.status == MeetingStatus::Live;
  std::string out = R"(<section class="panel" aria-labelledby="att-h"><h2 id="att-h">Participantes</h2>)";
  if (attendees.empty()) {
    out += R"(<p class="empty">Só você. Adicione quem vai participar.</p>)";
  } else {
    out += R"(<ul class="plain attendees">)";
    for (const auto& a : attendees) {
      std::string email;
      if (a.email) email = fmt::format(R"( <span class="muted">{}</span>)", escape(*a.email));
      const bool agreed = a.consent_confirmed_at.has_value();
      std::string state = agreed ? R"(<span class="ready ok"><span aria-hidden="true">✓</span> concordou</span>)"
                                 : R"(<span class="ready warn"><span aria-hidden="true">!</span> sem confirmação</span>)";
      std::string consent_form;
      // Unmarking is offered in drafts only. Someone who agreed therefore has no form here once
      // the recording is live, while someone who has not agreed can still be marked.
      if (agreed && draft)
        consent_form = fmt::format(
            R"(<form method="post" action="/meetings/{}/attendees/{}/consent" class="inline">{}<input type="hidden" name="consent" value="0"><button class="btn small ghost" type="submit">Desmarcar</button></form>)",
            escape(m.id), escape(a.id), csrf_field(session.csrf));
      else if (!agreed && (draft || live))
        consent_form = fmt::format(
            R"(<form method="post" action="/meetings/{}/attendees/{}/consent" class="inline">{}<input type="hidden" name="consent" value="1"><button class="btn small" type="submit">Marcar que {} concordou</button></form>)",
            escape(m.id), escape(a.id), csrf_field(session.csrf), escape(first_word(a.name)));
      std::string remove_form;
      if (draft)
        remove_form = fmt::format(
            R"(<form method="post" action="/meetings/{}/attendees/{}/delete" class="inline">{}<button class="btn small ghost" type="submit" aria-label="Tirar {} da lista">Tirar</button></form>)",
            escape(m.id), escape(a.id), csrf_field(session.csrf), escape(a.name));
      out += fmt::format(
          R"(<li class="attendee"><span><strong>{}</strong>{}</span> {} <span class="row-actions">{}{}</span></li>)",
          escape(a.name), email, state, consent_form, remove_form);
    }
    out += "</ul>";
  }
  out += fmt::format(R"(<form method="post" action="/meetings/{}/attendees" class="add-row">{})", escape(m.id),
                     csrf_field(session.csrf));
  out += R"(<label>Nome<input name="name" required maxlength="120"></label>)";
  out += R"(<label>E-mail <span class="hint">opcional</span><input type="email" name="email" maxlength="254"></label>)";
  // During a live meeting the browser does not send the form without this box, because the person
  // joins while the recording is already under way.
  if (live)
    out += R"(<label class="check"><input type="checkbox" name="consent" value="1" required> <span>Esta pessoa concordou com a gravação</span></label>)";
  out += R"(<button class="btn" type="submit">Adicionar</button></form></section>)";
  return out;
}

std::string history_panel(const LiveHistory& h, const domain::time::Zone& viewer) {
  // An empty result tells live to leave the panel out, together with its line break.
  if (h.meetings.empty() && h.open_items.empty()) return {};
  std::string out = R"(<section class="panel" aria-labelledby="before-h"><h2 id="before-h">Antes desta reunião</h2>)";
  if (!h.meetings.empty()) {
    out += R"(<h3>Últimas notas com essas pessoas</h3><ul class="plain">)";
    for (const auto& p : h.meetings) {
      auto at = p.starts_at ? domain::time::parse_rfc3339(*p.starts_at) : std::nullopt;
      // Earlier meetings are shown in the viewer's zone and without naming a zone, unlike the
      // page's own heading, which uses the meeting's.
      std::string when = at ? domain::time::human(*at, viewer) : std::string();
      out += fmt::format(R"(<li><a href="/meetings/{}">{}</a> <span class="muted">{}</span></li>)", escape(p.id),
                         escape(p.title), escape(when));
    }
    out += "</ul>";
  }
  if (!h.open_items.empty()) {
    out += R"(<h3>Em aberto com elas</h3><ul class="plain">)";
    for (const auto& o : h.open_items) {
      // The date is escaped here because the finished text goes into the template as it is.
      std::string due = o.due_date ? " · prazo " + escape(*o.due_date) : std::string();
      out += fmt::format(R"(<li>{} <span class="muted">— {}{} · <a href="/meetings/{}">{}</a></span></li>)",
                         escape(o.body), escape(o.assignee), due, escape(o.meeting_id), escape(o.meeting_title));
    }
    out += "</ul>";
  }
  out += "</section>";
  return out;
}

// Turns each line of the agenda into a list item, dropping blank ones: "A\r\n\nB" gives the two
// items A and B. An agenda of blanks alone gives an empty string, and the caller leaves the panel
// out.
std::string agenda_panel(std::string_view agenda) {
  std::string items;
  std::size_t start = 0;
  // start may equal the size after a final line break. substr accepts that position and gives an
  // empty line, find gives npos, and the loop ends at the break below.
  while (start <= agenda.size()) {
    std::size_t end = agenda.find('\n', start);
    std::string_view line = agenda.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = domain::text::trim(line);
    if (!line.empty()) items += fmt::format("<li>{}</li>", escape(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (items.empty()) return {};
  return R"(<section class="panel" aria-labelledby="ag-h"><h2 id="ag-h">Pauta</h2><ul>)" + items + "</ul></section>";
}

std::string details_form(const Session& session, const LivePage& page) {
  const Meeting& m = *page.meeting;
  // The start is shown in the meeting's zone, which is also the one named beside the field. Using
  // the viewer's zone would move the meeting when the form is saved unchanged.
  auto zone = domain::time::zone_or_utc(m.timezone);
  std::string starts;
  // A missing or unreadable start leaves the field empty.
  if (m.starts_at)
    if (auto at = domain::time::parse_rfc3339(*m.starts_at)) starts = domain::time::input_value(*at, zone);
  std::optional<std::string_view> current;
  if (m.template_id) current = *m.template_id;
  return fmt::format(
      "<details class=\"panel\"><summary>Título, horário, pauta e modelo</summary>\n"
      R"(<form method="post" action="/meetings/{}/details" class="stack">{})"
      R"(<label>Título<input name="title" value="{}" required maxlength="160"></label>)"
      R"(<label>Quando <span class="hint">{}</span><input type="datetime-local" name="starts_local" value="{}"></label>)"
      R"(<label>Pauta<textarea name="agenda" rows="4" maxlength="4000">{}</textarea></label>)"
      R"({}<button class="btn" type="submit">Salvar detalhes</button></form></details>)",
      escape(m.id), csrf_field(session.csrf), escape(m.title), escape(m.timezone), escape(starts), escape(m.agenda),
      select("template_id", "Modelo do resumo", page.templates, current, "Sem modelo (só Resumo)"));
}

}  // namespace

// Gives the Portuguese and the English notice, in that order, as plain text that the caller must
// escape. Both take their sentence about storage from the same flag, so the two versions always
// promise the same thing.
std::pair<std::string, std::string> consent_messages(bool delete_audio, std::string_view title) {
  const std::string name = domain::text::line(title);
  const std::string_view pt_storage =
      delete_audio ? "O áudio é apagado assim que vira texto." : "O áudio fica guardado cifrado, só comigo.";
  const std::string_view en_storage =
      delete_audio ? "The audio is deleted as soon as it is transcribed." : "The audio is kept encrypted, only by me.";
  return {
      fmt::format("Oi! Posso gravar e transcrever esta reunião ({}) para as minhas anotações? A gravação fica só "
                  "comigo, cifrada, e não treina nenhuma IA. {} Se preferir que eu não grave, é só dizer agora. Se "
                  "mudar de ideia depois, eu apago.",
                  name, pt_storage),
      fmt::format("Hi! May I record and transcribe this meeting ({}) for my notes? The recording stays with me, "
                  "encrypted, and is not used to train any AI. {} If you'd rather I don't record, just say so now. If "
                  "you change your mind later, I'll delete it.",
                  name, en_storage),
  };
}

// Serves the meeting both before and during the recording; the main difference is which of the two
// capture panels appears. rough_notes, when given, is shown in place of the saved notes.
std::string live(const Session& session, const capture::LiveBanner* banner, const LivePage& page,
                 std::optional<std::string_view> ok, std::optional<std::string_view> error,
                 std::optional<std::string_view> rough_notes, domain::time::Instant now) {
  const Meeting& m = *page.meeting;
  auto viewer = domain::time::zone_or_utc(session.timezone);
  // Three conditions must hold: a live meeting, a capture, and one that has not stopped. They also
  // protect the dereference of page.capture below. A live meeting whose capture has stopped gets
  // the start panel again.
  const bool recording = m.status == MeetingStatus::Live && page.capture && page.capture->state != "stopped";
  std::string capture_section = recording ? recording_panel(session, m, *page.capture, page.chunk_seconds, now)
                                          : start_panel(session, m, page.attendees);

  std::string body = meeting_head(m, page.template_name, viewer.name());
  body += "\n<div class=\"live-grid\">\n<div class=\"live-main\">\n";
  body += capture_section + "\n";
  body += notes_panel(session.csrf, m.id, page.revision, page.rough_notes, rough_notes);
  body += "\n</div>\n<aside class=\"live-side\">\n";
  body += participants_panel(session, m, page.attendees) + "\n";
  if (page.history)
    if (std::string h = history_panel(*page.history, viewer); !h.empty()) body += h + "\n";
  if (std::string a = agenda_panel(m.agenda); !a.empty()) body += a + "\n";
  body += details_form(session, page) + "\n";
  // The link for deleting the meeting is offered on this page only while it is a draft.
  if (m.status == MeetingStatus::Draft)
    body += fmt::format(R"(<p class="danger-zone"><a href="/meetings/{}/delete">Apagar esta reunião…</a></p>)"
                        "\n",
                        escape(m.id));
  body += "</aside>\n</div>";

  // A banner about this same meeting is dropped, since the page already shows its controls. A
  // recording of another meeting is still announced.
  PageFrame frame = signed_in(m.title, session, banner && banner->meeting_id != m.id ? banner : nullptr, ok, error);
  return layout(frame, body);
}

// ---- review page ----

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The fields are filled by position. Start and end have the same type, so exchanging them, or
// reordering NoteSection, would compile and show wrong times.
NoteSection note_section(const review::Section& s) {
  return NoteSection{s.id,     s.kind, s.heading, s.body, s.origin, s.source_start_ms, s.source_end_ms,
                     s.source_segment_ids};
}

// Converts to the struct action_items takes, again by position; action_views does the same for the
// published note, so a change to ActionItem concerns both.
ActionItem action_item(const review::ActionItem& a) {
  return ActionItem{a.id,   a.body,           a.origin,        a.assignee_attendee_id, a.assignee_name, a.due_date,
                    a.done, a.source_start_ms, a.source_end_ms, a.source_segment_ids};
}

// Says where the draft stands: in progress, failed or ready for review. Other states get an empty
// string. id arrives already escaped, while csrf is the plain token that csrf_field escapes.
std::string status_panel(const review::ReviewPage& p, std::string_view id, std::string_view csrf) {
  const Meeting& m = p.meeting;
  // Escaped once for all cases, so the templates below insert it as it is. A missing detail gives
  // an empty string.
  const std::string detail = escape(m.status_detail.value_or(""));
  switch (m.status) {
    case MeetingStatus::Processing:
      // data-poll and data-status give the page's script the address to ask and the state to
      // compare with. Without scripting, the reload set at the end of review does this work.
      return fmt::format(
          R"(<div class="panel progress" role="status" data-poll="/meetings/{}/status.json" data-status="processing">)"
          R"(<p><span class="spinner" aria-hidden="true"></span> <strong>Preparando o rascunho.</strong> {}</p>)"
          R"(<p class="hint">{} de {} trechos transcritos. Pode sair desta página; suas notas estão salvas.</p></div>)",
          id, detail, p.chunks_transcribed, p.chunks_total);
    case MeetingStatus::Failed:
      // A failure offers two ways on: trying again, or going on with the notes alone. Without a
      // stored detail a general sentence stands in for it.
      return fmt::format(
          R"(<div class="panel err-panel" role="alert"><p><strong>Algo parou no meio.</strong> {}</p>)"
          R"(<p class="hint">{} de {} trechos já estão transcritos e não serão refeitos. Suas notas estão intactas.</p>)"
          R"(<div class="row"><form method="post" action="/meetings/{}/retry" class="inline">{})"
          R"(<button class="btn primary" type="submit">Tentar de novo</button></form>)"
          R"(<form method="post" action="/meetings/{}/keep-notes" class="inline">{})"
          R"(<button class="btn ghost" type="submit">Seguir só com as notas</button></form></div></div>)",
          m.status_detail ? detail : std::string("A transcrição falhou."), p.chunks_transcribed, p.chunks_total, id,
          csrf_field(csrf), id, csrf_field(csrf));
    case MeetingStatus::Review: {
      std::string hint;
      if (m.status_detail) hint = fmt::format(R"(<p class="hint">{}</p>)", detail);
      return fmt::format(
          R"(<div class="panel draft-note" role="note"><p><span aria-hidden="true">✎</span> <strong>Rascunho.</strong> )"
          R"(Nada aqui vale como nota até você publicar. Confira cada parte com a transcrição ao lado.</p>{}</div>)",
          hint);
    }
    default:
      return {};
  }
}

// One row for each distinct speaker label. Segments labelled "Falante 2", "Falante 1", "Falante 2"
// give two rows, with "Falante 1" first. The form sends the original label together with the new
// name.
std::string speakers_panel(const review::ReviewPage& p, std::string_view id, std::string_view csrf) {
  std::vector<std::string> labels;
  for (const auto& s : p.segments) labels.push_back(s.speaker_label);
  // std::unique removes only neighbouring duplicates, so the labels have to be sorted first.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::string out = R"(<details class="speakers" open><summary>Corrigir falantes</summary>)";
  for (const auto& label : labels) {
    // The first segment with this label decides what is filled in, and the search stops there even
    // if that segment has no name. A name given to a later segment alone does not show here.
    std::string_view name;
    for (const auto& s : p.segments) {
      if (s.speaker_label != label) continue;
      if (s.speaker_name) name = *s.speaker_name;
      break;
    }
    out += fmt::format(
        "<form method=\"post\" action=\"/meetings/{}/speakers\" class=\"speaker-row\">{}"
        "<input type=\"hidden\" name=\"label\" value=\"{}\">\n"
        "<label>{} é<input name=\"name\" value=\"{}\" maxlength=\"120\" list=\"people\" placeholder=\"nome\"></label>"
        "<button class=\"btn small\" type=\"submit\">Aplicar</button></form>",
        id, csrf_field(csrf), escape(label), escape(label), escape(name));
  }
  // The suggestions are also used by the name fields in transcript, which refer to the id
  // "people". Both are printed only when the page is editable.
  out += R"(<datalist id="people">)";
  for (const auto& a : p.attendees) out += fmt::format(R"(<option value="{}">)", escape(a.name));
  out += "</datalist></details>";
  return out;
}

std::string transcript(const review::ReviewPage& p, std::string_view id, std::string_view csrf, bool editable) {
  if (p.segments.empty()) return R"(<p class="empty">Sem transcrição. A nota segue com o que você escreveu.</p>)";
  std::string out = editable ? speakers_panel(p, id, csrf) : std::string();
  out += R"(<ol class="transcript">)";
  for (const auto& s : p.segments) {
    // The corrected name wins over the original label. The escaped text serves as the visible name
    // and as the value of the correction field.
    const std::string shown = escape(s.speaker_name ? *s.speaker_name : s.speaker_label);
    const std::string sid = escape(s.id);
    std::string fix;
    if (editable) {
      fix = fmt::format(
          "<details class=\"seg-fix\"><summary>Corrigir</summary>"
          "<form method=\"post\" action=\"/meetings/{}/segments/{}/speaker\" class=\"inline\">{}"
          "<label><span class=\"sr-only\">Falante deste trecho</span>"
          "<input name=\"name\" value=\"{}\" maxlength=\"120\" list=\"people\"></label>"
          "<button class=\"btn small\" type=\"submit\">Trocar falante</button></form>\n"
          "<form method=\"post\" action=\"/meetings/{}/segments/{}/delete\" class=\"inline\">{}"
          "<button class=\"btn small ghost danger\" type=\"submit\">Apagar este trecho</button>"
          "<span class=\"hint\">Some da transcrição para sempre; o resumo é refeito sem ele.</span></form></details>",
          id, sid, csrf_field(csrf), shown, id, sid, csrf_field(csrf));
    }
    // The "seg-" id is the target of the links made by source_link. The result of highlight goes
    // in without a further escape; with an empty list of terms nothing is marked.
    out += fmt::format(
        R"(<li id="seg-{}" class="seg"><span class="seg-time">{}</span> <strong class="seg-speaker">{}</strong><p>{}</p>{}</li>)",
        sid, clock_text(s.start_ms), shown, domain::text::highlight(s.text, {}), fix);
  }
  out += "</ol>";
  return out;
}

}  // namespace

// Serves every state of a meeting after its recording: status on top, the note on the left, the
// transcript beside it. Only in the review state do the parts become forms; otherwise the same
// data is printed as text.
std::string review(const Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                   domain::time::Instant now, std::optional<std::string_view> ok, std::optional<std::string_view> error) {
  const Meeting& m = page.meeting;
  const std::string id = escape(m.id);
  const std::string_view csrf = session.csrf;
  const bool editable = m.status == MeetingStatus::Review;

  std::vector<Job> jobs;
  // The payload is turned back into text because job_in_flight parses it. The replace handler
  // makes dump substitute invalid UTF-8 instead of throwing, so one bad payload cannot take the
  // page down.
  for (const auto& j : page.jobs) jobs.push_back(Job{j.kind, j.state, j.payload.json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  // With no section named, a single regeneration under way is enough. It drives the notice, the
  // publish button's description and the reload; each section asks again with its own id.
  const bool regenerating = job_in_flight(jobs, "regenerate", std::nullopt);

  std::string body;
  std::optional<std::string_view> template_name;
  if (page.template_name) template_name = *page.template_name;
  body += meeting_head(m, template_name, session.timezone);
  body += '\n';
  body += status_panel(page, id, csrf);
  if (editable && regenerating)
    body += fmt::format(
        R"(<div hidden data-poll="/meetings/{}/status.json" data-status="review" data-regen="1"></div>)"
        R"(<p class="hint" id="regen-wait" role="status">Uma seção está sendo regenerada. A página atualiza sozinha.</p>)",
        id);
  body += '\n';
  body += fmt::format(
      R"(<nav class="tabs" aria-label="Seções da revisão"><a href="#note">Nota</a><a href="#transcript-h">Transcrição ({})</a></nav>)",
      page.segments.size());

  // The note column.
  body += R"(<div class="review-grid"><section class="review-note" id="note" aria-labelledby="note-h">)"
          R"(<h2 id="note-h" class="sr-only">Nota</h2>)";

  body += R"(<section class="panel" aria-labelledby="sum-h"><h2 id="sum-h">Resumo</h2>)";
  if (page.summary.empty()) {
    // While the draft is still being made the panel stays silent, because an empty summary is
    // expected then and the status above explains it.
    if (m.status != MeetingStatus::Processing) body += R"(<p class="empty">Sem resumo gerado. Escreva uma seção abaixo.</p>)";
  } else {
    for (const auto& s : page.summary) {
      // Only the section whose own job is running loses its regenerate button.
      if (editable) body += section_editor(session, m.id, note_section(s), job_in_flight(jobs, "regenerate", s.id));
      else body += fmt::format("<article><h3>{}</h3><p>{}</p></article>", escape(s.heading), escape(s.body));
    }
  }
  if (editable)
    body += fmt::format(
        R"(<details class="add"><summary>Adicionar seção</summary><form method="post" action="/meetings/{}/sections" class="stack">{})"
        R"(<input type="hidden" name="kind" value="summary"><label>Título<input name="heading" maxlength="120"></label>)"
        R"(<label>Texto<textarea name="body" rows="3" maxlength="8000" required></textarea></label>)"
        R"(<button class="btn small" type="submit">Adicionar</button></form></details>)",
        id, csrf_field(csrf));
  body += "</section>";

  body += R"(<section class="panel" aria-labelledby="dec-h"><h2 id="dec-h">Decisões</h2>)";
  if (page.decisions.empty()) {
    body += R"(<p class="empty">Nenhuma decisão encontrada na transcrição.</p>)";
  } else if (editable) {
    // The editor draws the regenerate control for summaries only, so decisions pass false.
    for (const auto& d : page.decisions) body += section_editor(session, m.id, note_section(d), false);
  } else {
    body += "<ul>";
    for (const auto& d : page.decisions) body += fmt::format("<li>{}</li>", escape(d.body));
    body += "</ul>";
  }
  if (editable)
    body += fmt::format(
        R"(<details class="add"><summary>Adicionar decisão</summary><form method="post" action="/meetings/{}/sections" class="stack">{})"
        R"(<input type="hidden" name="kind" value="decision">)"
        R"(<label>Decisão<textarea name="body" rows="2" maxlength="8000" required></textarea></label>)"
        R"(<button class="btn small" type="submit">Adicionar</button></form></details>)",
        id, csrf_field(csrf));
  body += "</section>";

  // The same pairs fill the list of people in each task and in the form for a new one.
  Pairs people;
  for (const auto& a : page.attendees) people.emplace_back(a.id, a.name);
  std::vector<ActionItem> items;
  for (const auto& a : page.actions) items.push_back(action_item(a));
  body += R"(<section class="panel" aria-labelledby="act-h"><h2 id="act-h">Próximos passos</h2>)";
  std::string listed = action_items(session, m.id, m.timezone, items, people, editable, now);
  // An empty string means that there are no tasks; otherwise the bare items get their list here.
  if (listed.empty()) body += R"(<p class="empty">Nenhuma tarefa encontrada.</p>)";
  else body += R"(<ul class="plain">)" + listed + "</ul>";
  if (editable)
    body += fmt::format(
        R"(<details class="add"><summary>Adicionar tarefa</summary><form method="post" action="/meetings/{}/actions" class="action-form">{})"
        R"(<label class="grow">Tarefa<input name="body" required maxlength="500"></label>{})"
        R"(<label>Prazo<input type="date" name="due"></label>)"
        R"(<button class="btn small" type="submit">Adicionar</button></form></details>)",
        id, csrf_field(csrf), select("assignee_id", "Responsável", people, std::nullopt, "Sem responsável"));
  body += "</section>";

  if (editable) {
    Pairs folders;
    for (const auto& f : page.folders) folders.emplace_back(f.id, f.name);
    std::optional<std::string_view> current;
    if (m.folder_id) current = *m.folder_id;
    // Publishing stays possible while a section is being regenerated; the button then refers to
    // the notice "regen-wait", which is printed under the same conditions.
    body += fmt::format(
        R"(<section class="panel publish" aria-labelledby="pub-h"><h2 id="pub-h">Publicar</h2>)"
        R"(<p class="hint">Publicar fixa esta versão numa pasta privada. Só você vê suas pastas.</p>)"
        R"(<form method="post" action="/meetings/{}/publish" class="stack">{}{})"
        R"(<label>Ou crie uma pasta<input name="new_folder" maxlength="60" placeholder="Ex.: Investidores"></label>)"
        R"(<button class="btn primary" type="submit"{}>Publicar nota</button></form></section>)",
        id, csrf_field(csrf), select("folder_id", "Pasta", folders, current, "Escolha uma pasta"),
        regenerating ? R"( aria-describedby="regen-wait")" : "");
  }
  // Passing no text makes the panel show the stored notes. It appears in every state, not just
  // during review.
  body += notes_panel(csrf, m.id, page.revision, page.rough_notes, std::nullopt);
  body += fmt::format(R"(<p class="danger-zone"><a href="/meetings/{}/delete">Apagar esta reunião…</a></p></section>)", id);

  // The transcript column.
  body += R"(<section class="review-transcript panel" aria-labelledby="transcript-h"><h2 id="transcript-h">Transcrição</h2>)";
  body += transcript(page, id, csrf, editable);
  body += "</section></div>";

  PageFrame frame = signed_in("Revisar: " + m.title, session, banner, ok, error);
  // Seconds between reloads for browsers without scripting, asked for only while there is
  // something to wait for. Once processing and regeneration are over, the page stays still.
  if (m.status == MeetingStatus::Processing || regenerating) frame.refresh = 4;
  return layout(frame, body);
}

// ---- published note and deletion ----

namespace {

using domain::text::highlight;
using domain::text::matches_terms;

// The context panel of a section or decision: its source segments in transcript order.
std::string context_panel(const exports::Page& page, const std::vector<std::string>& source_ids,
                          std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                          std::string_view body, std::span<const std::string> terms) {
  // Walking the page's segments, not the ids, gives transcript order whatever the order of the
  // ids, and skips ids whose segment is not on the page. With none left there is no panel.
  std::vector<const exports::Segment*> context;
  for (const exports::Segment& seg : page.segments)
    if (std::find(source_ids.begin(), source_ids.end(), seg.id) != source_ids.end()) context.push_back(&seg);
  if (context.empty()) return {};
  // The panel starts open when a search term occurs in the section's body or in one of its source
  // segments, so the hit can be seen at once. Without terms it starts closed.
  bool open = false;
  if (!terms.empty()) {
    open = matches_terms(body, terms);
    for (const exports::Segment* seg : context) open = open || matches_terms(seg->text, terms);
  }
  // The range appears only when both ends are known; otherwise the label is just "Fonte".
  std::string summary = start_ms && end_ms ? fmt::format("Fonte {}–{}", clock_text(*start_ms), clock_text(*end_ms))
                                           : std::string("Fonte");
  std::string out = fmt::format(R"(<details class="context"{}><summary>{} na transcrição</summary><ol class="transcript compact">)",
                                open ? " open" : "", summary);
  for (const exports::Segment* seg : context) {
    const std::string& speaker = seg->speaker_name ? *seg->speaker_name : seg->speaker_label;
    out += fmt::format(R"(<li class="seg{}"><span class="seg-time">{}</span> <strong>{}</strong> {}</li>)",
                       matches_terms(seg->text, terms) ? " hit" : "", clock_text(seg->start_ms), escape(speaker),
                       highlight(seg->text, terms));
  }
  out += "</ol></details>";
  return out;
}

// Maps the exported items to those action_items draws, by position, as action_item does for the
// review page.
std::vector<ActionItem> action_views(const exports::Page& page) {
  std::vector<ActionItem> out;
  for (const exports::ActionItem& a : page.actions)
    out.push_back(ActionItem{a.id, a.body, a.origin, a.assignee_attendee_id, a.assignee_name, a.due_date, a.done,
                             a.source_start_ms, a.source_end_ms, a.source_segment_ids});
  return out;
}

// The link back to the search: each term percent-encoded, so that no character of a term can
// end it or add a parameter, joined with "+".
std::string search_link(std::span<const std::string> terms) {
  // The terms "orçamento" and "beta" give "/search?q=or%C3%A7amento+beta". The caller still
  // escapes the result for the attribute it goes into.
  std::string q;
  for (const std::string& term : terms) {
    if (!q.empty()) q += '+';
    q += domain::percent::uri_encode(term);
  }
  return "/search?q=" + q;
}

// Joins plain text and escapes the whole once. Parts must not be escaped beforehand, and the
// separator is escaped along with them.
std::string join_escaped(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return escape(out);
}

}  // namespace

// The read-only note, with its exports and a few actions. When terms are given, having come from a
// search, they are highlighted throughout, the parts that contain them are opened or marked, and a
// line offers the way back to the results.
std::string published(const Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                      std::span<const std::string> terms, std::optional<std::string_view> ok,
                      std::optional<std::string_view> error, domain::time::Instant now) {
  const Meeting& m = page.meeting;
  const std::string id = escape(m.id);
  const std::string csrf = csrf_field(session.csrf);

  std::string subtitles;
  // Subtitles need a transcript, so both links are left out when there are no segments.
  if (!page.segments.empty())
    subtitles = fmt::format(R"(<a class="btn" href="/meetings/{0}/export.srt" download>Legenda SRT</a> )"
                            R"(<a class="btn" href="/meetings/{0}/export.vtt" download>Legenda VTT</a>)",
                            id);
  // The form sends the state wanted next: an archived note sends "0" and offers "Desarquivar".
  const bool archived = m.archived_at.has_value();
  std::string toolbar = fmt::format(
      R"(<div class="toolbar"><a class="btn primary" href="/meetings/{0}/export.md" download>Exportar Markdown</a> )"
      R"(<button class="btn" type="button" data-print hidden>Imprimir ou salvar PDF</button> {1} )"
      R"(<form method="post" action="/meetings/{0}/next" class="inline">{2}<button class="btn" type="submit">Preparar a próxima</button></form> )"
      R"(<form method="post" action="/meetings/{0}/reopen" class="inline">{2}<button class="btn" type="submit">Reabrir para editar</button></form> )"
      R"(<form method="post" action="/meetings/{0}/archive" class="inline">{2}<input type="hidden" name="archived" value="{3}"><button class="btn ghost" type="submit">{4}</button></form> )"
      R"(<a class="btn ghost danger" href="/meetings/{0}/delete">Apagar…</a></div>)",
      id, subtitles, csrf, archived ? "0" : "1", archived ? "Desarquivar" : "Arquivar");

  // Built up piece by piece, for example "Publicada em … . Participantes: Ana, Rui."; the date and
  // the names are each left out when missing.
  std::string facts = "Publicada";
  if (page.published_at) facts += " em " + escape(*page.published_at);
  facts += ". ";
  if (!page.attendees.empty()) {
    std::vector<std::string> names;
    for (const exports::Attendee& a : page.attendees) names.push_back(a.name);
    facts += "Participantes: " + join_escaped(names, ", ") + ".";
  }

  std::string notice;
  if (!terms.empty())
    notice = fmt::format(
        R"(<p class="hint" role="status">Destacando: {}. <a href="/meetings/{}">Limpar</a> · <a href="{}">Voltar à busca</a></p>)",
        join_escaped(terms, ", "), id, escape(search_link(terms)));

  std::string note = R"(<article class="note">)";
  for (const exports::Section& s : page.summary) {
    note += fmt::format(R"(<section class="note-section{}"><h2>{}</h2><p>{}</p>{}</section>)",
                        matches_terms(s.body, terms) ? " hit" : "",
                        s.heading.empty() ? std::string("Resumo") : highlight(s.heading, terms), highlight(s.body, terms),
                        context_panel(page, s.source_segment_ids, s.source_start_ms, s.source_end_ms, s.body, terms));
  }
  if (!page.decisions.empty()) {
    note += R"(<section class="note-section"><h2>Decisões</h2><ul>)";
    for (const exports::Section& d : page.decisions)
      note += fmt::format("<li>{}{}</li>", highlight(d.body, terms),
                          context_panel(page, d.source_segment_ids, d.source_start_ms, d.source_end_ms, d.body, terms));
    note += "</ul></section>";
  }
  const std::vector<ActionItem> actions = action_views(page);
  // With editable false the list of attendees is not used, so an empty one is passed. The button
  // that marks a task as done remains available on a published note.
  std::string items = action_items(session, m.id, m.timezone, actions, {}, false, now);
  if (!items.empty())
    note += R"(<section class="note-section"><h2>Próximos passos</h2><ul class="plain">)" + items + "</ul></section>";
  // Notes that hold nothing visible after cleaning and trimming are left out. The panel opens by
  // itself when a search term occurs in them.
  if (!domain::text::trim(domain::text::clean(page.rough_notes)).empty())
    note += fmt::format(R"(<details class="note-section"{}><summary>Notas da reunião</summary><div class="prewrap">{}</div></details>)",
                        matches_terms(page.rough_notes, terms) ? " open" : "", highlight(page.rough_notes, terms));
  note += "</article>";

  // The Markdown is escaped for the text box; the browser turns it back, so what is copied is the
  // original text.
  std::string copy = fmt::format(
      R"(<details class="notice copy-note"><summary>Copiar a nota</summary>)"
      R"(<p class="hint">Em Markdown: cole no Slack, no Notion, num documento ou num e-mail.</p>)"
      R"(<label>Nota em Markdown<textarea readonly rows="12" data-copy-source>{}</textarea></label>)"
      R"(<button class="btn small" type="button" data-copy hidden>Copiar a nota</button></details>)",
      escape(exports::markdown_of(page)));

  std::string follow;
  // follow_up may give nothing, and then the whole section is missing. The account's e-mail is
  // passed along with the page.
  if (auto f = exports::follow_up(page, session.email)) {
    // The draft is offered even when no participant has an e-mail; the hint then says that the
    // message opens without a recipient.
    std::string recipients =
        f->recipients.empty() ? std::string("Nenhum participante tem e-mail; o aplicativo de e-mail abre sem destinatário.")
                              : "Para: " + join_escaped(f->recipients, ", ") + ".";
    follow = fmt::format(
        R"(<details class="notice follow-up"><summary>E-mail de acompanhamento</summary>)"
        R"(<p class="hint">Escrito a partir da nota publicada: resumo, decisões e o que ainda está aberto. {}</p>)"
        R"(<label>Assunto<input readonly value="{}"></label>)"
        R"(<label>Mensagem<textarea readonly rows="12" data-copy-source>{}</textarea></label>)"
        R"(<button class="btn small" type="button" data-copy hidden>Copiar mensagem</button>)"
        R"(<a class="btn small primary" href="{}">Abrir no e-mail</a></details>)",
        recipients, escape(f->subject), escape(f->body), escape(exports::mailto(*f)));
  }

  std::string audio;
  if (page.audio_kept > 0)
    audio = fmt::format(
        R"(<p class="hint">Você guardou {} trecho(s) de áudio. <a href="/meetings/{}/audio/0">Baixar o primeiro (link de 5 minutos)</a></p>)",
        page.audio_kept, id);

  std::optional<std::string_view> tpl;
  if (page.template_name) tpl = *page.template_name;
  // Fixes the order of the parts. Those that do not apply are empty strings and leave only a line
  // break.
  std::string body = meeting_head(m, tpl, session.timezone) + "\n" + toolbar + "\n" + R"(<p class="muted">)" + facts +
                     "</p>\n" + notice + "\n" + note + "\n" + copy + "\n" + follow + "\n" + audio;

  PageFrame frame = signed_in(m.title, session, banner, ok, error);
  return layout(frame, body);
}

// Lists what will disappear, with counts taken from the loaded page, and asks for the title to be
// typed. The typed title is only sent from here, not compared; a refusal comes back as error and
// is shown above the page.
std::string confirm_delete(const Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                           std::optional<std::string_view> error) {
  const std::string id = escape(page.meeting.id);
  std::string body = fmt::format(
      "<p><a href=\"/meetings/{0}\">← Voltar para a nota</a></p>\n"
      R"(<section class="narrow panel danger-panel" aria-labelledby="del-h"><h1 id="del-h">Apagar “{1}” para sempre</h1>)"
      "<p>Isto não tem volta. Some de uma vez:</p>\n"
      "<ul><li>a nota, com resumo, {2} decisão(ões) e {3} tarefa(s)</li><li>{4} trecho(s) da transcrição</li>"
      "<li>{5} arquivo(s) de áudio ainda guardados</li><li>os resultados de busca desta reunião</li></ul>\n"
      "<p>O registro de auditoria guarda só que uma reunião foi apagada e quando, sem título nem conteúdo. Se quiser uma "
      "cópia, <a href=\"/meetings/{0}/export.md\">exporte o Markdown</a> antes.</p>\n"
      R"(<form method="post" action="/meetings/{0}/delete" class="stack">{6})"
      R"(<label>Digite o título para confirmar<input name="confirm_title" required maxlength="160" autocomplete="off"></label>)"
      R"(<button class="btn danger" type="submit">Apagar para sempre</button></form></section>)",
      id, escape(page.meeting.title), page.decisions.size(), page.actions.size(), page.segments.size(),
      page.audio_kept, csrf_field(session.csrf));
  PageFrame frame = signed_in("Apagar reunião", session, banner, std::nullopt, error);
  return layout(frame, body);
}

// ---- job queue page ----

std::string_view job_state_label(std::string_view state) {
  // States not listed here, a newly queued one among them, read "na fila". The texts are literals,
  // so diagnostics prints them without escaping.
  if (state == "failed") return "falhou";
  if (state == "running") return "rodando";
  if (state == "retrying") return "tentando de novo";
  if (state == "succeeded") return "concluído";
  return "na fila";
}

std::string diagnostics(const Session& session, const capture::LiveBanner* banner,
                        const std::vector<jobs::JobView>& jobs) {
  std::string list;
  if (jobs.empty()) {
    list = R"(<p class="empty">Nada na fila.</p>)";
  } else {
    list =
        R"(<div class="table-wrap"><table><thead><tr><th scope="col">Tipo</th><th scope="col">Estado</th>)"
        R"(<th scope="col">Tentativas</th><th scope="col">Próxima vez (UTC)</th><th scope="col">Último erro</th>)"
        R"(</tr></thead><tbody>)";
    for (const jobs::JobView& job : jobs) {
      // "2025-03-05T14:07:30+00:00" becomes "2025-03-05 14:07:30", in UTC as the column heading
      // says.
      std::string when = job.run_after;
      std::replace(when.begin(), when.end(), 'T', ' ');
      // The test matters: resize on a shorter text would lengthen it with zero bytes.
      if (when.size() > 19) when.resize(19);
      list += fmt::format("<tr><td>{}</td><td>{}</td><td>{} de {}</td><td>{}</td><td>{}</td></tr>", escape(job.kind),
                          job_state_label(job.state), job.attempts, job.max_attempts, escape(when),
                          job.last_error ? escape(*job.last_error) : std::string("—"));
    }
    list += "</tbody></table></div>";
  }
  std::string body =
      "<p><a href=\"/settings\">← Ajustes</a></p><h1>Fila de trabalhos</h1>\n"
      "<p class=\"hint\">Transcrição, resumo e exclusão rodam fora do pedido. Falhas temporárias tentam de novo com "
      "espera crescente.</p>\n" +
      list;
  // Filled by hand, since this page has no flash messages to pass through signed_in.
  PageFrame frame;
  frame.title = "Diagnóstico";
  frame.session = &session;
  frame.banner = banner;
  return layout(frame, body);
}

}  // namespace ui
