/*
 * Draws the working page of a meeting, before and during its recording, and writes the notice that
 * asks for consent. live picks the recording panel or the start panel from the meeting's status
 * and capture, then adds the notes, participants, history, agenda and details panels and passes
 * the whole to layout. The panels are built from one snapshot, so they agree with each other. A
 * refused form travels as a Refill through live to the panels, where refill_for is asked with a
 * form's own address. Panels with nothing to show return empty Html, which live leaves out.
 */
#include "ui/meeting_page.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "domain/text.hpp"
#include "notes/review.hpp"
#include "recording/capture.hpp"
#include "ui/frame.hpp"
#include "workspace/people.hpp"

using core::Meeting;
using core::MeetingStatus;
using core::Session;

namespace ui {

namespace {

using html::trusted;

// The first word of a name split at white space; the whole name when it has none.
std::string first_word(std::string_view name) {
  // Trimming comes first so that leading blanks do not yield an empty word: "  Ana Souza" gives
  // "Ana".
  std::string_view rest = domain::text::trim(name);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' && rest[end] != '\r') ++end;
  std::string_view word = rest.substr(0, end);
  // The word is empty only if nothing is left after trimming; the name is then returned untouched.
  return std::string(word.empty() ? name : word);
}

// Puts the capture's state into data attributes as well as into visible text, so that browser code
// can go on from the numbers the server holds: the next sequence number, the next offset and the
// chunk length. `paused` decides the class, the label and the target of the pause form together,
// so they cannot disagree.
Html recording_panel(const Session& session, const Meeting& m, const capture::CaptureView& c,
                     std::uint32_t chunk_seconds, domain::time::Instant now) {
  const bool paused = c.state == "paused";
  // In the reader's zone, like the other times of the page; the stored text if it does not parse.
  std::string consent_time = human_time(c.consent_at, domain::time::zone_or_utc(session.timezone));
  if (consent_time.empty()) consent_time = c.consent_at;
  Html out = html::format(
      "<section class=\"panel recording{}\" aria-labelledby=\"rec-h\" data-capture\n"
      "data-meeting=\"{}\" data-capture-id=\"{}\" data-state=\"{}\" data-csrf=\"{}\" data-next-seq=\"{}\" "
      "data-next-offset=\"{}\"\n"
      "data-chunk-seconds=\"{}\" data-max-bytes=\"2000000\">\n",
      paused ? " paused" : "", m.id, c.id, c.state, session.csrf, c.next_seq, c.next_offset_ms, chunk_seconds);
  out += html::format(
      R"(<h2 id="rec-h"><span class="rec-dot" aria-hidden="true"></span> <span data-rec-label>{}</span></h2>)"
      "\n",
      paused ? "Pausado" : "Gravando");
  // The elapsed time is worked out here for `now`, so the timer shows a right value as soon as the
  // page is drawn. Start, paused time and state go along as attributes for anything that has to
  // keep it running.
  out += html::format(
      R"(<p class="timer"><span class="sr-only">Tempo gravado: </span><span data-elapsed data-started="{}" data-paused-ms="{}" data-state="{}">{}</span></p>)"
      "\n",
      c.started_at, c.paused_ms, c.state, clock_text(capture::elapsed_ms(c, now)));
  out += trusted(
      R"(<label class="level">Nível do microfone <meter min="0" max="1" low="0.05" high="0.8" optimum="0.4" value="0" data-level></meter></label>)"
      "\n");
  out += html::format(R"(<p class="upload-state" data-upload-state>{}.</p>)"
                      "\n",
                      counted(c.chunks, "trecho recebido", "trechos recebidos"));
  out += trusted(
      R"(<p class="warn-text" data-reconnect-note>Esta aba não está enviando áudio agora. Reconecte o microfone para continuar, ou pare a gravação.</p>)"
      "\n");
  // The arguments are numbered because meeting id and CSRF field appear in both forms. Pausing and
  // resuming share one form: a paused capture posts to "resume" under the label "Retomar", any
  // other state to "pause" under "Pausar". Numbered and automatic fields cannot be mixed in one
  // fmt string, so a new argument needs a number too.
  out += html::format(
      R"(<div class="controls"><button class="btn" type="button" data-reconnect hidden>Reconectar microfone</button>)"
      R"(<form method="post" action="/meetings/{0}/capture/{1}" class="inline" data-pause-form>{2}<button class="btn" type="submit" data-pause>{3}</button></form>)"
      R"(<form method="post" action="/meetings/{0}/capture/stop" class="inline" data-stop-form>{2}<button class="btn stop" type="submit" data-stop><span aria-hidden="true">■</span> Parar e transcrever</button></form></div>)"
      "\n",
      m.id, paused ? "resume" : "pause", csrf_field(session.csrf), paused ? "Retomar" : "Pausar");
  out += html::format(
      R"(<p class="hint">Consentimento registrado em {}. Parar coloca exatamente uma transcrição na fila.</p>)"
      "\n</section>",
      consent_time);
  return out;
}

// Shown whenever no capture is running. Missing confirmations are listed as a warning but do not
// remove the start form, which is drawn in either case.
Html start_panel(const Session& session, const review::ReviewPage& page) {
  const Meeting& m = page.meeting;
  // Collects only those who have not confirmed, with a comma between names: if Ana and Rui are
  // missing, the text is "Ana, Rui". An empty string therefore means nobody is left to confirm,
  // which also holds for an empty list.
  std::string names;
  for (const review::Attendee& a : page.attendees)
    if (!a.consent_confirmed_at) names += (names.empty() ? "" : ", ") + a.name;
  Html readiness =
      names.empty()
          ? trusted(
                R"(<p class="ready ok"><span aria-hidden="true">✓</span> Todas as pessoas da lista estão marcadas como de acordo.</p>)")
          : html::format(R"(<p class="ready warn"><span aria-hidden="true">!</span> Falta confirmar: {}.</p>)", names);
  // The notice depends on the session's setting for deleting audio, so its promise about storage
  // follows what the user has chosen. The order of the pair is Portuguese, then English.
  auto [pt, en] = consent_messages(session.delete_audio_after_transcript, m.title);
  Html out = trusted(R"(<section class="panel capture-panel" aria-labelledby="cap-h" data-capture-start>)"
                     "\n"
                     R"(<h2 id="cap-h">Gravar com consentimento</h2>)"
                     "\n");
  out += readiness + trusted("\n");
  // This form sends consent as "yes", while the attendee forms send "1" or "0"; the handlers of
  // the two must not be confused. The sentence beside the box comes from the capture module, so
  // the wording has one source.
  out += html::format(
      R"(<form method="post" action="/meetings/{}/capture/start" class="stack" data-start-form>{})"
      R"(<label class="check"><input type="checkbox" name="consent" value="yes" data-consent-box> <span>{}</span></label>)"
      R"(<button class="btn rec" type="submit" data-start><span aria-hidden="true">●</span> Começar a gravar</button>)"
      R"(<p class="hint">O áudio vai em trechos cifrados e é apagado depois da transcrição, se você não mudar isso em Ajustes.</p></form>)"
      "\n",
      m.id, csrf_field(session.csrf), capture::kConsentSentence);
  // A form of its own, closed off from the one above, since HTML forms cannot be nested and this
  // one posts to a different address.
  out += html::format(
      R"(<form method="post" action="/meetings/{}/finish" class="inline">{}<button class="btn ghost" type="submit">Escrever sem gravar</button></form>)"
      "\n",
      m.id, csrf_field(session.csrf));
  out += trusted(R"(<p class="mic-error" role="alert" hidden data-mic-error></p>)"
                 "\n");
  // The notices are plain text placed in read-only text areas through html::format, so a meeting
  // title inside them cannot break the markup.
  out +=
      html::format(R"(<details class="notice"><summary>Aviso para enviar antes de gravar</summary>)"
                   R"(<p class="hint">Cole no chat da reunião ou leia em voz alta. Depois marque quem concordou.</p>)"
                   R"(<label>Português<textarea readonly rows="4" data-copy-source>{}</textarea></label>)"
                   R"(<button class="btn small" type="button" data-copy hidden>Copiar aviso em português</button>)"
                   R"(<label>English<textarea readonly rows="4" data-copy-source>{}</textarea></label>)"
                   R"(<button class="btn small" type="button" data-copy hidden>Copy English notice</button>)"
                   R"(</details>)"
                   "\n</section>",
                   pt, en);
  return out;
}

// What can be done with a person depends on the status. In a draft, consent can be marked and
// unmarked and the person removed. In a live meeting, consent can only be marked. In any other
// status, the rows have no buttons. The form for adding someone is drawn in all cases.
Html participants_panel(const Session& session, const review::ReviewPage& page, const Refill* refill) {
  const Meeting& m = page.meeting;
  const bool draft = m.status == MeetingStatus::Draft;
  const bool live = m.status == MeetingStatus::Live;
  Html out = trusted(R"(<section class="panel" aria-labelledby="att-h"><h2 id="att-h">Participantes</h2>)");
  if (page.attendees.empty()) {
    out += trusted(R"(<p class="empty">Só você. Adicione quem vai participar.</p>)");
  } else {
    out += trusted(R"(<ul class="plain attendees">)");
    for (const review::Attendee& a : page.attendees) {
      Html email;
      if (a.email) email = html::format(R"( <span class="muted">{}</span>)", email_address(*a.email));
      const bool agreed = a.consent_confirmed_at.has_value();
      Html state =
          agreed ? trusted(R"(<span class="ready ok"><span aria-hidden="true">✓</span> concordou</span>)")
                 : trusted(R"(<span class="ready warn"><span aria-hidden="true">!</span> sem confirmação</span>)");
      Html consent_form;
      // Withdrawing the mark is offered in drafts only, so a person who agreed shows no consent
      // button once the meeting is live.
      if (agreed && draft)
        consent_form = html::format(
            R"(<form method="post" action="/meetings/{}/attendees/{}/consent" class="inline">{}<input type="hidden" name="consent" value="0"><button class="btn small ghost" type="submit">Desmarcar</button></form>)",
            m.id, a.id, csrf_field(session.csrf));
      else if (!agreed && (draft || live))
        consent_form = html::format(
            R"(<form method="post" action="/meetings/{}/attendees/{}/consent" class="inline">{}<input type="hidden" name="consent" value="1"><button class="btn small" type="submit">Marcar que {} concordou</button></form>)",
            m.id, a.id, csrf_field(session.csrf), first_word(a.name));
      Html remove_form;
      if (draft)
        remove_form = html::format(
            R"(<form method="post" action="/meetings/{}/attendees/{}/delete" class="inline">{}<button class="btn small ghost" type="submit" aria-label="Tirar {} da lista">Tirar</button></form>)",
            m.id, a.id, csrf_field(session.csrf), a.name);
      out += html::format(
          R"(<li class="attendee"><span><strong>{}</strong>{}</span> {} <div class="row-actions">{}{}</div></li>)",
          a.name, email, state, consent_form, remove_form);
    }
    out += trusted("</ul>");
  }
  // The same string serves as the form's target and as the key for finding its refill. If the two
  // differed, a refused entry would not come back with what was typed.
  const std::string action = fmt::format("/meetings/{}/attendees", m.id);
  const Refill* again = refill_for(refill, action);
  out += html::format(R"(<form method="post" action="{}" class="add-row">{})", action, csrf_field(session.csrf));
  out += html::format(R"(<label>Nome<input name="name" required maxlength="120"{}></label>{})",
                      refilled(again, "name", true), reason(again, "name", true));
  out += html::format(
      R"(<label>E-mail <span class="hint">opcional</span><input type="email" name="email" maxlength="254"{}></label>{})",
      refilled(again, "email"), reason(again, "email"));
  // Someone added during a live meeting needs the consent box, and `required` has the browser hold
  // the form back until it is ticked. In a draft the box is missing, because consent can be marked
  // later in the person's row.
  if (live)
    out += html::format(
        R"(<label class="check"><input type="checkbox" name="consent" value="1" required{}{}> <span>Esta pessoa concordou com a gravação</span></label>{})",
        again && again->checked("consent") ? trusted(" checked") : Html(), marked(again, "consent"),
        reason(again, "consent"));
  out += trusted(R"(<button class="btn" type="submit">Adicionar</button></form></section>)");
  return out;
}

Html history_panel(const people::History& h, const domain::time::Zone& viewer) {
  // With neither notes nor open items the result is empty Html, which live tests before adding the
  // panel. If only one list has entries, the other's heading is left out.
  if (h.meetings.empty() && h.open_items.empty()) return {};
  Html out = trusted(R"(<section class="panel" aria-labelledby="before-h"><h2 id="before-h">Antes desta reunião</h2>)");
  if (!h.meetings.empty()) {
    out += trusted(R"(<h3>Últimas notas com essas pessoas</h3><ul class="plain">)");
    for (const auto& p : h.meetings) {
      auto at = domain::time::parse_rfc3339(p.date);
      // A date that does not parse leaves the time blank, but the link to the note is still drawn.
      std::string when = at ? domain::time::human(*at, viewer) : std::string();
      out +=
          html::format(R"(<li><a href="/meetings/{}">{}</a> <span class="muted">{}</span></li>)", p.id, p.title, when);
    }
    out += trusted("</ul>");
  }
  if (!h.open_items.empty()) {
    out += trusted(R"(<h3>Em aberto com elas</h3><ul class="plain">)");
    for (const auto& o : h.open_items) {
      // The separator belongs to the due text, so an item without a due date leaves no stray dot
      // behind the assignee.
      std::string due = o.due_date ? " · prazo " + due_text(*o.due_date) : std::string();
      out += html::format(R"(<li>{} <span class="muted">— {}{} · <a href="/meetings/{}">{}</a></span></li>)", o.body,
                          o.assignee, due, o.meeting_id, o.meeting_title);
    }
    out += trusted("</ul>");
  }
  out += trusted("</section>");
  return out;
}

// Makes one list item of each agenda line that is not blank. "Metas\r\n\r\nPrazos" gives two
// items, "Metas" and "Prazos".
Html agenda_panel(std::string_view agenda) {
  Html items;
  std::size_t start = 0;
  // Uses <= because `start` may equal the size after a final line break, and substr still accepts
  // that position. That round finds no further break, sees an empty line and leaves the loop.
  while (start <= agenda.size()) {
    std::size_t end = agenda.find('\n', start);
    std::string_view line = agenda.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = domain::text::trim(line);
    if (!line.empty()) items += html::format("<li>{}</li>", line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // An agenda of blank lines alone counts as no agenda, so no empty panel is drawn.
  if (items.empty()) return {};
  return html::format(R"(<section class="panel" aria-labelledby="ag-h"><h2 id="ag-h">Pauta</h2><ul>{}</ul></section>)",
                      items);
}

Html details_form(const Session& session, const review::ReviewPage& page, const Refill* refill) {
  const Meeting& m = page.meeting;
  // The start time is edited in the meeting's own zone, not the viewer's, and the hint beside the
  // field names that zone. Someone reading from another zone therefore sees a different hour here
  // than in the page's head.
  auto zone = domain::time::zone_or_utc(m.timezone);
  std::string title = m.title;
  std::string starts;
  // A missing start time, or one that does not parse, leaves the field empty.
  if (m.starts_at)
    if (auto at = domain::time::parse_rfc3339(*m.starts_at)) starts = domain::time::input_value(*at, zone);
  std::string agenda = m.agenda;
  // A view, not a copy: it points into the meeting, or into the refill once a refused form is
  // taken over, and both must live until the form is drawn.
  std::optional<std::string_view> current;
  if (m.template_id) current = *m.template_id;
  const std::string action = fmt::format("/meetings/{}/details", m.id);
  const Refill* again = refill_for(refill, action);
  // A refused form replaces all four values at once, so stored and typed values are not mixed. A
  // field the user cleared stays cleared.
  if (again) {
    title = again->value("title");
    starts = again->value("starts_local");
    agenda = again->value("agenda");
    current = again->choice("template_id");
  }
  return html::format(
      "<details class=\"panel\"{}><summary>Título, horário, pauta e modelo</summary>\n"
      R"(<form method="post" action="{}" class="stack">{})"
      R"(<label>Título<input name="title" value="{}" required maxlength="160"{}></label>{})"
      R"(<label>Quando <span class="hint">{}</span><input type="datetime-local" name="starts_local" value="{}"{}></label>{})"
      R"(<label>Pauta<textarea name="agenda" rows="4" maxlength="4000"{}>{}</textarea></label>{})"
      R"({}<button class="btn" type="submit">Salvar detalhes</button></form></details>)",
      opened(again), action, csrf_field(session.csrf), title, marked(again, "title", true),
      reason(again, "title", true), m.timezone, starts, marked(again, "starts_local"), reason(again, "starts_local"),
      marked(again, "agenda"), agenda, reason(again, "agenda"),
      select("template_id", "Modelo do resumo", page.templates, current, "Sem modelo (só Resumo)", again));
}

}  // namespace

// Returns plain text, not HTML, so whoever puts it on a page must escape it. Only the sentence
// about storage changes with `delete_audio`; the rest must keep the same meaning in both
// languages.
std::pair<std::string, std::string> consent_messages(bool delete_audio, std::string_view title) {
  // The title is passed through text::line first because it stands inside a sentence of the
  // notice.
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

// The snapshot is dereferenced without a test, so the caller must supply one. `rough_notes` is
// handed on beside the stored notes of the page, and notes_panel receives both together with the
// revision.
std::string live(const Session& session, const capture::LiveBanner* banner, const LivePage& live_page,
                 std::optional<std::string_view> ok, std::optional<std::string_view> error,
                 std::optional<std::string_view> rough_notes, domain::time::Instant now) {
  const review::ReviewPage& page = *live_page.snapshot;
  const Meeting& m = page.meeting;
  auto viewer = domain::time::zone_or_utc(session.timezone);
  // Needs all three conditions: live status, a capture, and a capture that is not stopped. A
  // paused one still counts as recording. A live meeting whose capture has stopped gets the start
  // panel. The test for a capture must come before its state is read, and it also covers the
  // dereference in the next statement.
  const bool recording = m.status == MeetingStatus::Live && page.capture && page.capture->state != "stopped";
  Html capture_section =
      recording ? recording_panel(session, m, *page.capture, live_page.chunk_seconds, now) : start_panel(session, page);

  std::optional<std::string_view> template_name;
  if (page.template_name) template_name = *page.template_name;
  Html body = meeting_head(m, template_name, viewer.name());
  body += trusted("\n<div class=\"live-grid\">\n<div class=\"live-main\">\n");
  body += capture_section + trusted("\n");
  body += notes_panel(session.csrf, m.id, page.revision, page.rough_notes, rough_notes, live_page.refill);
  body += trusted("\n</div>\n<aside class=\"live-side\">\n");
  body += participants_panel(session, page, live_page.refill) + trusted("\n");
  // The history is optional, and even when present it may draw nothing; both cases leave the side
  // column without a gap.
  if (live_page.history)
    if (Html h = history_panel(*live_page.history, viewer); !h.empty()) body += h + trusted("\n");
  if (Html a = agenda_panel(m.agenda); !a.empty()) body += a + trusted("\n");
  body += details_form(session, page, live_page.refill) + trusted("\n");
  // The link to delete the meeting is offered for drafts only, so it is not within reach while a
  // recording is under way.
  if (m.status == MeetingStatus::Draft)
    body += html::format(R"(<p class="danger-zone"><a href="/meetings/{}/delete">Apagar esta reunião…</a></p>)"
                         "\n",
                         m.id);
  body += trusted("</aside>\n</div>");

  // The banner is dropped if it is about this very meeting, since the page already shows that
  // recording. A banner about another meeting stays, so a recording running elsewhere remains
  // visible.
  PageFrame frame = signed_in(m.title, session, banner && banner->meeting_id != m.id ? banner : nullptr, ok, error);
  frame.address = "/meetings/" + m.id;
  return layout(frame, body);
}

}  // namespace ui
