// The page of a draft or live meeting: the capture section that drives the browser uploader, the
// consent texts and the panels around them.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "notes/review.hpp"
#include "support/fragments.hpp"
#include "support/text.hpp"
#include "ui/meeting_page.hpp"
#include "workspace/people.hpp"

using core::MeetingStatus;

namespace {

// The instant at which pages here are drawn, passed to ui::live so that elapsed times come out the
// same on each run. It is 15:10 on Tuesday 4 March in São Paulo and already 03:10 on Wednesday 5
// March in Tokyo, which the consent line's zone test relies on.
const auto kNow = *domain::time::parse_rfc3339("2025-03-04T18:10:00.000Z");

// A meeting page under construction: the constructor fills a draft, a test changes what it is
// about, record() may add a capture, and render() draws the result. The members meeting and
// attendees are references into snapshot, so writing through them changes what is drawn. They must
// stay declared after snapshot, and a copied Page would still refer to the snapshot of the one it
// was copied from.
struct Page {
  review::ReviewPage snapshot;
  core::Meeting& meeting = snapshot.meeting;
  core::Session session;
  std::vector<review::Attendee>& attendees = snapshot.attendees;
  // Kept beside the snapshot because render() copies it over snapshot.templates at each call. A
  // test that wants other templates changes this vector, not the snapshot's.
  std::vector<review::Choice> templates{{"t1", "Reunião geral"}};
  ui::LivePage page;

  // The session's id equals the meeting's owner, so the viewer is the owner. The title holds angle
  // brackets and the token an ampersand, so that a missing escape shows up in the expected markup.
  explicit Page(MeetingStatus status = MeetingStatus::Draft) {
    meeting.id = "m-1";
    meeting.owner_id = "u-1";
    meeting.title = "Planejamento <Q2>";
    // Mixes a CRLF, an empty line and padded text. The page must trim each line and drop the empty
    // one, which leaves exactly three list items.
    meeting.agenda = "Preço do piloto\r\n\n  Data do beta  \nPlano anual";
    meeting.timezone = "America/Sao_Paulo";
    // 13:00 UTC is 10:00 in São Paulo, the value expected in the datetime-local field.
    meeting.starts_at = "2025-03-05T13:00:00.000Z";
    meeting.status = status;
    session.id = "u-1";
    session.csrf = "tok&en";
    session.timezone = "America/Sao_Paulo";
    session.delete_audio_after_transcript = true;
  }

  // Draws the page as it stands now, so a test may change something and call it again. The
  // templates, rough notes and revision are overwritten on each call, and values a test put into
  // the snapshot for these are lost. A null banner means that no recording is announced at the
  // top.
  std::string render(const capture::LiveBanner* banner = nullptr) {
    page.snapshot = &snapshot;
    snapshot.templates = templates;
    snapshot.rough_notes = "notas guardadas";
    snapshot.revision = 3;
    return ui::live(session, banner, page, std::nullopt, std::nullopt, std::nullopt, kNow);
  }

  // Turns the meeting live and replaces its capture with one in the given state, whatever status
  // the constructor was given. The capture starts at 18:07:09, 171 s before kNow, with 1.5 s of
  // earlier pauses.
  void record(std::string state) {
    meeting.status = MeetingStatus::Live;
    capture::CaptureView c;
    c.id = "c-9";
    c.meeting_id = meeting.id;
    c.state = std::move(state);
    c.started_at = "2025-03-04T18:07:09.000Z";
    // The same instant as the start, but spelled with a numeric offset and no fraction, so the
    // page has to read both RFC 3339 forms.
    c.consent_at = "2025-03-04T18:07:09+00:00";
    c.paused_ms = 1500;
    // Reads c.state because the parameter was moved from above. The end of the pause or of the
    // capture is set only in its own state, and a capture in "recording" has neither.
    if (c.state == "paused") c.paused_at = "2025-03-04T18:09:09.000Z";
    if (c.state == "stopped") c.stopped_at = "2025-03-04T18:09:59.000Z";
    // The chunk count and the next sequence number differ on purpose: a page that mixed them up
    // would show 7 chunks or hand the uploader sequence 4.
    c.chunks = 4;
    c.next_seq = 7;
    c.next_offset_ms = 60000;
    snapshot.capture = c;
  }
};

using testsupport::has;

TEST(LivePage, ADraftWithoutAttendees) {
  Page p;
  std::string html = p.render();
  // Each entry is a text, whether the page must contain it (true) or must not (false), and the
  // reason reported with it.
  const testsupport::Fragment fragments[] = {
      {"Todas as pessoas da lista estão marcadas como de acordo.", true, "nobody else to ask: everyone listed agrees"},
      {R"(<p class="empty">Só você. Adicione quem vai participar.</p>)", true, "only the owner attends, said so"},
      {"Esta pessoa concordou com a gravação", false, "no consent box while a draft"},
      {R"(<p class="danger-zone"><a href="/meetings/m-1/delete">Apagar esta reunião…</a></p>)", true,
       "the way to delete the meeting"},
      {R"(<form method="post" action="/meetings/m-1/capture/start" class="stack" data-start-form>)", true,
       "the recording starts from a form"},
      {R"(<input type="checkbox" name="consent" value="yes" data-consent-box>)", true, "with the consent box"},
      {R"(<input type="hidden" name="csrf" value="tok&amp;en">)", true, "the form carries the CSRF token, escaped"},
      {R"(<p class="mic-error" role="alert" hidden data-mic-error></p>)", true,
       "the microphone's error has its place, hidden"},
      {"data-capture\n", false, "no recording panel"},
      {"<title>Planejamento &lt;Q2&gt; · Tallyroom</title>", true, "the title, escaped"},
      {R"(<ul><li>Preço do piloto</li><li>Data do beta</li><li>Plano anual</li></ul>)", true, "the agenda's items"},
      {R"(<span class="hint">America/Sao_Paulo</span><input type="datetime-local" name="starts_local" value="2025-03-05T10:00">)",
       true, "the start in the meeting's zone"},
      {R"(<option value="t1">Reunião geral</option>)", true, "the templates to choose from"},
      {">notas guardadas</textarea>", true, "the rough notes kept"},
  };
  testsupport::expect_fragments(html, fragments);
}

// The first argument picks the sentence about the audio: deleted once transcribed, or kept
// encrypted. The title's outer spaces are dropped and inner runs of whitespace become one space,
// so a line break in a title can't split the message.
TEST(LivePage, TheConsentNoticeInBothLanguages) {
  auto [pt, en] = ui::consent_messages(true, "  Sprint\n review ");
  EXPECT_EQ(pt,
            "Oi! Posso gravar e transcrever esta reunião (Sprint review) para as minhas anotações? A gravação fica só "
            "comigo, cifrada, e não treina nenhuma IA. O áudio é apagado assim que vira texto. Se preferir que eu não "
            "grave, é só dizer agora. Se mudar de ideia depois, eu apago.");
  EXPECT_EQ(en,
            "Hi! May I record and transcribe this meeting (Sprint review) for my notes? The recording stays with me, "
            "encrypted, and is not used to train any AI. The audio is deleted as soon as it is transcribed. If you'd "
            "rather I don't record, just say so now. If you change your mind later, I'll delete it.");
  auto kept = ui::consent_messages(false, "x");
  EXPECT_TRUE(has(kept.first, "O áudio fica guardado cifrado, só comigo."));
  EXPECT_TRUE(has(kept.second, "The audio is kept encrypted, only by me."));

  // The same notice as the page shows it: it follows the session's setting, and the title is
  // escaped because here it stands in HTML.
  Page p;
  p.session.delete_audio_after_transcript = false;
  std::string html = p.render();
  EXPECT_TRUE(has(html, "(Planejamento &lt;Q2&gt;) para as minhas anotações"));
  EXPECT_TRUE(has(html, "O áudio fica guardado cifrado, só comigo."));
}

// Checks the attributes and hooks by which the browser script finds its state and its forms. The
// clock's expected text comes from 169.5 s cut down to whole seconds, 169 s, which is 00:02:49.
TEST(LivePage, TheRecordingPanelCarriesWhatTheUploaderReads) {
  Page p;
  p.page.chunk_seconds = 20;
  p.record("recording");
  std::string html = p.render();
  // Compared as one string, so the order of the attributes and the line breaks between them count
  // too. The sequence number, offset and capture id come from record(), and the chunk length from
  // the page.
  EXPECT_TRUE(has(html,
                  "<section class=\"panel recording\" aria-labelledby=\"rec-h\" data-capture\n"
                  "data-meeting=\"m-1\" data-capture-id=\"c-9\" data-state=\"recording\" data-csrf=\"tok&amp;en\" "
                  "data-next-seq=\"7\" data-next-offset=\"60000\"\n"
                  "data-chunk-seconds=\"20\" data-max-bytes=\"2000000\">"))
      << html;
  EXPECT_TRUE(has(html, R"(<span data-rec-label>Gravando</span>)"));
  // 18:07:09 to 18:10:00 is 171 s, minus 1.5 s of pauses.
  EXPECT_TRUE(has(
      html,
      R"(<span data-elapsed data-started="2025-03-04T18:07:09.000Z" data-paused-ms="1500" data-state="recording">00:02:49</span>)"));
  // Shows the 4 chunks received, not the next sequence number, 7.
  EXPECT_TRUE(has(html, R"(<p class="upload-state" data-upload-state>4 trechos recebidos.</p>)"));
  EXPECT_TRUE(has(html, R"(action="/meetings/m-1/capture/pause" class="inline" data-pause-form>)"));
  EXPECT_TRUE(has(html, R"(<button class="btn" type="submit" data-pause>Pausar</button>)"));
  EXPECT_TRUE(has(html, R"(action="/meetings/m-1/capture/stop" class="inline" data-stop-form>)"));
  // 18:07 UTC in the reader's zone, written as the page's other times are.
  EXPECT_TRUE(
      has(html, "Consentimento registrado em ter 04/03 15:07. Parar coloca exatamente uma transcrição na fila."));
  // Only the reader's zone changes, not the meeting's. 18:07 UTC plus nine hours is 03:07 on the
  // 5th. The variable html still holds the page drawn for São Paulo, and the checks below read
  // that one.
  p.session.timezone = "Asia/Tokyo";
  EXPECT_TRUE(has(p.render(), "Consentimento registrado em qua 05/03 03:07.")) << "the next day in Tokyo";
  EXPECT_TRUE(has(html, "data-reconnect-note"));
  EXPECT_FALSE(has(html, "data-start-form"));
  EXPECT_FALSE(has(html, "danger-zone")) << "no delete link while live";
}

// The clock of a paused capture stops at the pause, not at kNow: 18:07:09 to 18:09:09 is 120 s,
// less 1.5 s of earlier pauses, so 118.5 s is shown as 00:01:58.
TEST(LivePage, APausedCapture) {
  Page p;
  p.record("paused");
  std::string html = p.render();
  EXPECT_TRUE(has(html, R"(<section class="panel recording paused" aria-labelledby="rec-h" data-capture)"));
  EXPECT_TRUE(has(html, R"(<span data-rec-label>Pausado</span>)"));
  // The form keeps the data-pause-form hook in both states; only its action and its button change
  // between pause and resume.
  EXPECT_TRUE(has(html, R"(action="/meetings/m-1/capture/resume" class="inline" data-pause-form>)"));
  EXPECT_TRUE(has(html, ">Retomar</button>"));
  EXPECT_TRUE(has(html, R"(data-state="paused">00:01:58</span>)"));
}

// The meeting's status stays Live although its capture has stopped, so the two conditions part:
// the start form comes back, while the delete link stays away.
TEST(LivePage, ALiveMeetingWhoseCaptureStoppedShowsTheStartPanel) {
  Page p;
  p.record("stopped");
  std::string html = p.render();
  EXPECT_TRUE(has(html, "data-start-form"));
  // The line break belongs to the search: the recording panel writes this attribute at the end of
  // a line.
  EXPECT_FALSE(has(html, "data-capture\n"));
  EXPECT_FALSE(has(html, "danger-zone"));
}

TEST(LivePage, AttendeesAndTheirConsentFormsByStatus) {
  Page draft;
  // Ana has not consented and Bruno has, so one draft shows both sets of buttons. Her name starts
  // with two spaces to show that the list keeps it as written, while the button takes just the
  // first word, "Ana".
  draft.attendees = {{"a1", "  Ana Maria Souza", "ana@example.com", "manual", std::nullopt},
                     {"a2", "Bruno", std::nullopt, "manual", "2025-03-04T10:00:00.000Z"}};
  std::string html = draft.render();
  const testsupport::Fragment fragments[] = {
      {R"(<p class="ready warn"><span aria-hidden="true">!</span> Falta confirmar:   Ana Maria Souza.</p>)", true,
       "who is still to confirm, named as written"},
      {R"(<button class="btn small" type="submit">Marcar que Ana concordou</button>)", true,
       "the consent is marked by first name"},
      {R"(aria-label="Tirar   Ana Maria Souza da lista">Tirar</button>)", true,
       "an attendee may be taken off the list"},
      {R"(<span class="muted"><span class="email" title="ana@example.com"><span>ana</span><wbr><span>@example.com</span></span></span>)",
       true, "the address in parts that wrap"},
      {R"(<input type="hidden" name="consent" value="0"><button class="btn small ghost" type="submit">Desmarcar</button>)",
       true, "a consent may be taken back"},
      {R"(<span class="ready ok"><span aria-hidden="true">✓</span> concordou</span>)", true, "a consent given says so"},
      {R"( <div class="row-actions"><form method="post" action="/meetings/m-1/attendees/a1/consent")", true,
       "the forms stand in a div, never a span"},
  };
  testsupport::expect_fragments(html, fragments);

  // The same two people in a live meeting: consent can still be given, now through a required
  // checkbox, but it can't be withdrawn and nobody can be taken off the list.
  Page live(MeetingStatus::Live);
  live.attendees = draft.attendees;
  live.record("recording");
  html = live.render();
  EXPECT_TRUE(has(html, "Marcar que Ana concordou"));
  EXPECT_FALSE(has(html, "Desmarcar"));
  EXPECT_FALSE(has(html, ">Tirar</button>"));
  EXPECT_TRUE(has(
      html,
      R"(<input type="checkbox" name="consent" value="1" required> <span>Esta pessoa concordou com a gravação</span>)"));
}

TEST(LivePage, TheBannerOfThisMeetingIsLeftOut) {
  Page p;
  p.record("recording");
  // This banner carries the fixture's own meeting id, m-1, and so repeats what the panel already
  // says; the one below, for m-2, must appear.
  capture::LiveBanner own{"m-1", "Planejamento", "recording", "2025-03-04T18:07:09.000Z", 0, 1000};
  EXPECT_FALSE(has(p.render(&own), "data-rec-banner"));
  capture::LiveBanner other{"m-2", "Outra", "recording", "2025-03-04T18:07:09.000Z", 0, 1000};
  EXPECT_TRUE(has(p.render(&other), "data-rec-banner"));
}

TEST(LivePage, HistoryPanelOnlyWithSomethingToShow) {
  Page p;
  people::History history;
  // The page holds a pointer, so the items pushed below show up in the next render without setting
  // it again. An empty history, though not null, must not draw the panel.
  p.page.history = &history;
  EXPECT_FALSE(has(p.render(), "before-h"));
  // 12:30 UTC is 09:30 in São Paulo. The item's due date below is a plain day and is shown as that
  // same day, with no shift of zone.
  history.meetings.push_back({"m-0", "Kickoff", "2025-02-26T12:30:00.000Z"});
  history.open_items.push_back({"Enviar deck", "Ana", "2025-03-07", "m-0", "Kickoff"});
  std::string html = p.render();
  EXPECT_TRUE(has(html, R"(<li><a href="/meetings/m-0">Kickoff</a> <span class="muted">qua 26/02 09:30</span></li>)"));
  EXPECT_TRUE(has(
      html,
      R"(<li>Enviar deck <span class="muted">— Ana · prazo 07/03/2025 · <a href="/meetings/m-0">Kickoff</a></span></li>)"));
}

}  // namespace
