// The published page and the delete confirmation, and the finishing routes of a meeting driven
// through the route table: publish, reopen, retry, notes only, deletion, downloads.
//
// Covers src/routes/finish.cpp, src/routes/exports.cpp and src/ui/published_page.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <string>

#include "base/crypto.hpp"
#include "core/auth.hpp"
#include "jobs/queue.hpp"
#include "notes/export.hpp"
#include "notes/review.hpp"
#include "notes/transcription.hpp"
#include "routes/meeting_forms.hpp"
#include "support/fragments.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "top/route_table.hpp"
#include "top/worker.hpp"
#include "ui/published_page.hpp"
#include "upkeep/backups.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

using core::MeetingStatus;
using core::Session;

namespace {

using namespace std::chrono_literals;

using testsupport::has;

// The reader of the rendered pages. Its values come back in the expected HTML: csrf "tok" fills
// the hidden form fields, and the zone turns 12:00 UTC into 09:00. Changing either one breaks
// fragments in the tests below.
Session viewer() {
  Session s;
  s.id = "u1";
  s.email = "eu@example.com";
  s.timezone = "America/Sao_Paulo";
  s.csrf = "tok";
  return s;
}

// Each segment lasts one second and has the same speaker, so tests differ only in id, start and
// text. One at 120'000 ends at 121'000; the 00:02:05 expected in a source range therefore comes
// from the section's own source_end_ms, not from a segment.
exports::Segment segment(std::string id, std::int64_t start, std::string text) {
  exports::Segment s;
  s.id = std::move(id);
  s.start_ms = start;
  s.end_ms = start + 1000;
  s.speaker_label = "Voz 1";
  s.text = std::move(text);
  return s;
}

// The page that the PublishedPage and DeletePage tests start from and then alter on their own
// copy. The literal fragments below quote its texts, ids and times, so an edit here has to be
// carried into those expectations.
exports::Page published_page() {
  exports::Page p;
  p.meeting.id = "m1";
  p.meeting.title = "Planejamento";
  p.meeting.timezone = "America/Sao_Paulo";
  p.meeting.status = MeetingStatus::Published;
  p.note_status = "published";
  p.published_at = "2025-03-04T12:00:00.000Z";
  p.rough_notes = "anotações sobre o orçamento";
  exports::Section s;
  s.id = "s1";
  // An empty heading makes the page fall back to "Resumo", which the tests look for as the
  // section's h2.
  s.heading = "";
  s.body = "Prazo mantido.";
  // Cited in reverse on purpose of order: the transcript has g1 before g2, and the expected panel
  // lists them that way. A page that followed this list instead would fail the "context in
  // transcript order" fragment.
  s.source_segment_ids = {"g2", "g1"};
  // 60'000 ms is 00:01:00 and 125'000 ms is 125 s, so 00:02:05: together the range
  // "00:01:00–00:02:05" in the panel's summary.
  s.source_start_ms = 60'000;
  s.source_end_ms = 125'000;
  p.summary = {s};
  exports::Section d;
  d.id = "d1";
  d.body = "Contratar";
  p.decisions = {d};
  // g3 also holds "fornecedor" but no section cites it, so it belongs to no context panel. A
  // search for that word is expected to open the panel because of g1.
  p.segments = {segment("g1", 60'000, "falamos do fornecedor"), segment("g2", 120'000, "e do prazo"),
                segment("g3", 200'000, "fornecedor de novo")};
  exports::Attendee a;
  // One attendee whose name holds an ampersand, to be shown as "&amp;". There is no email here, so
  // the follow-up link starts with "mailto:?" and names no recipient; a later test fills the
  // address in.
  a.name = "Ana & Bia";
  p.attendees = {a};
  return p;
}

// The page's "now", noon UTC on 4 March 2025, the same instant as published_at above. It is fixed
// so that a due date such as 2025-03-01 is overdue on whatever day the tests run.
const auto kNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{12};

// Renders for viewer() at kNow. The terms are the words to highlight, and leaving them out gives
// the page as opened without a search.
std::string render(const exports::Page& p, std::vector<std::string> terms = {}) {
  Session s = viewer();
  return ui::published(s, nullptr, p, terms, std::nullopt, std::nullopt, kNow);
}

// The baseline the search tests are read against: the same page with no terms must carry none of
// the highlight markup they look for.
TEST(PublishedPage, WithoutSearchTermsNothingIsMarkedOrOpen) {
  const std::string html = render(published_page());
  // Each row is a text, whether it must be present (true) or absent (false), and the reason
  // reported. Present rows quote whole runs of markup, so the order of neighbouring elements is
  // checked as well as their existence.
  const testsupport::Fragment fragments[] = {
      {"Destacando", false, "no search, no hint of one"},
      {" hit", false, "no search, no segment marked"},
      {" open", false, "no search, no panel opened"},
      {"<mark>", false, "no search, no word marked"},
      {"<title>Planejamento · Tallyroom</title>", true, "the title"},
      {R"(<section class="note-section"><h2>Resumo</h2><p>Prazo mantido.</p>)", true, "empty heading"},
      {R"(<details class="context"><summary>Fonte 00:01:00–00:02:05 na transcrição</summary>)"
       R"(<ol class="transcript compact"><li class="seg"><span class="seg-time">00:01:00</span> )"
       R"(<strong>Voz 1</strong> falamos do fornecedor</li><li class="seg"><span class="seg-time">00:02:00</span>)",
       true, "context in transcript order"},
      // The instant in the reader's zone (12:00 UTC is 09:00 in São Paulo), never the stored text.
      {R"(<p class="muted">Publicada em ter 04/03 09:00. Participantes: Ana &amp; Bia.</p>)", true,
       "the instant in the reader's zone"},
      {"T12:00", false, "no ISO instant"},
      {R"(<a class="btn" href="/meetings/m1/export.srt" download>Legenda SRT</a> )"
       R"(<a class="btn" href="/meetings/m1/export.vtt" download>Legenda VTT</a>)",
       true, "the subtitles, both kinds"},
      {R"(<input type="hidden" name="archived" value="1"><button class="btn ghost" type="submit">Arquivar</button>)",
       true, "a published note may be archived"},
      {R"(<form method="post" action="/meetings/m1/next" class="inline"><input type="hidden" name="csrf" value="tok">)",
       true, "the next meeting is prepared from the note"},
      {R"(<form method="post" action="/meetings/m1/reopen" class="inline">)", true, "the note may be reopened"},
      {R"(<a class="btn ghost danger" href="/meetings/m1/delete">Apagar…</a>)", true, "the way to delete the meeting"},
      {R"(<details class="note-section"><summary>Notas da reunião</summary><div class="prewrap">anotações sobre o orçamento</div></details>)",
       true, "the rough notes, closed"},
      {"Nenhum participante tem e-mail; o aplicativo de e-mail abre sem destinatário.", true,
       "no attendee has an address: the mail app opens without one"},
      {R"(<a class="btn small primary" href="mailto:?subject=Resumo%3A%20Planejamento&amp;body=)", true,
       "the follow-up mail's link"},
      {"<textarea readonly rows=\"12\" data-copy-source># Planejamento\n\n- Estado: publicada\n", true,
       "the follow-up to copy, in Markdown"},
      {"Próximos passos", false, "no action items"},
      {"de áudio. <a", false, "no kept audio"},
  };
  testsupport::expect_fragments(html, fragments);
}

// "fornec" is the beginning of a word, yet the whole word "fornecedor" is marked. The section's
// own text, "Prazo mantido.", does not hold it, so the section keeps its plain class while its
// panel opens for g1.
TEST(PublishedPage, TermsFoundOnlyInAContextSegmentOpenItsPanel) {
  const std::string html = render(published_page(), {"fornec"});
  const testsupport::Fragment fragments[] = {
      {R"(<section class="note-section"><h2>Resumo</h2>)", true, "the section itself is no hit"},
      {R"(<details class="context" open>)", true, "a segment that holds a term opens its panel"},
      {R"(<li class="seg hit"><span class="seg-time">00:01:00</span> <strong>Voz 1</strong> falamos do <mark>fornecedor</mark></li>)",
       true, "the segment that holds the term is marked"},
      {R"(<li class="seg"><span class="seg-time">00:02:00</span>)", true, "the segment beside it is not"},
      {R"(<details class="note-section"><summary>Notas da reunião</summary>)", true, "notes do not match"},
      {R"(<p class="hint" role="status">Destacando: fornec. <a href="/meetings/m1">Limpar</a> · <a href="/search?q=fornec">Voltar à busca</a></p>)",
       true, "the hint says what is marked, with the ways out"},
  };
  testsupport::expect_fragments(html, fragments);

  // Matching ignores case and accents while the text shown keeps its own: "orcamento" marks
  // "orçamento" and "prazo" marks "Prazo". This time the hits are in the rough notes and the
  // section body, so the notes panel opens and the section itself gets the hit class.
  const std::string in_notes = render(published_page(), {"orcamento", "prazo"});
  EXPECT_TRUE(has(
      in_notes,
      R"(<details class="note-section" open><summary>Notas da reunião</summary><div class="prewrap">anotações sobre o <mark>orçamento</mark></div>)"));
  EXPECT_TRUE(has(in_notes, R"(<section class="note-section hit"><h2>Resumo</h2><p><mark>Prazo</mark> mantido.</p>)"));
  // Several terms return to the search as one query, joined by a plus sign that stands for the
  // space between them.
  EXPECT_TRUE(has(in_notes, R"(href="/search?q=orcamento+prazo")"));
}

// Terms are joined by "+", so a plus inside a term must become %2B or "g+h" would come back as two
// words. Characters that would end or split the query are escaped too, and letters outside ASCII
// go byte by byte in UTF-8: "ç" is %C3%A7 and "ã" is %C3%A3.
TEST(PublishedPage, SearchLinkTermsArePercentEncoded) {
  const std::string html = render(published_page(), {"a%b", "c&d", "e#f", "g+h", "i=j", std::string("k\x01l"), "ção"});
  EXPECT_TRUE(has(html, R"(href="/search?q=a%25b+c%26d+e%23f+g%2Bh+i%3Dj+k%01l+%C3%A7%C3%A3o")")) << html;
}

// Changes several independent facts on one page at once, each with its own fragment: the archive
// flag, kept audio, an action item, an attendee's address and the missing publication time.
TEST(PublishedPage, ArchivedTasksAudioAndRecipients) {
  exports::Page p = published_page();
  p.meeting.archived_at = "2025-03-01T00:00:00.000Z";
  p.audio_kept = 3;
  // The summary section still carries its segment ids and source times. With no segments to look
  // them up in, the page must drop the context panel as well as the subtitle links.
  p.segments.clear();
  exports::ActionItem item;
  item.id = "i1";
  item.body = "Enviar & revisar";
  // Three days before kNow, and the item is not done, so the page has to say "atrasada".
  item.due_date = "2025-03-01";
  p.actions = {item};
  p.attendees[0].email = "Bia@Example.com";
  // Without a publication time the line must read "Publicada." with nothing after it, rather than
  // an empty or invented date.
  p.published_at.reset();
  const std::string html = render(p);
  const testsupport::Fragment fragments[] = {
      {R"(<input type="hidden" name="archived" value="0"><button class="btn ghost" type="submit">Desarquivar</button>)",
       true, "an archived note may be taken out of the archive"},
      {R"(<p class="hint">Você guardou 3 trechos de áudio. <a href="/meetings/m1/audio/0">Baixar o primeiro (link de 5 minutos)</a></p>)",
       true, "the audio kept, with a link to the first piece"},
      {"export.srt", false, "no transcript, no subtitles"},
      {"<details class=\"context\"", false, "no segments to show"},
      {R"(<section class="note-section"><h2 id="act-h">Próximos passos</h2><ul class="plain"><li class="action-view" id="act-i1"><form method="post" action="/meetings/m1/actions/i1/done" class="inline">)",
       true, "the action items, each a form"},
      {"atrasada", true, "due before today"},
      {"Para: bia@example.com.", true, "an attendee's address, lower-cased"},
      {R"(<p class="muted">Publicada. Participantes: Ana &amp; Bia.</p>)", true,
       "no instant is shown when none is kept"},
  };
  testsupport::expect_fragments(html, fragments);

  // Only the note's status changes; the meeting's stays Published. The follow-up mail therefore
  // hangs on note_status, not on the meeting.
  p.note_status = "draft";
  EXPECT_FALSE(has(render(p), "E-mail de acompanhamento")) << "only a published note has a follow-up";
}

// The confirmation must tell the owner how much is lost, so the fixture is altered to give a
// different number for each kind: 2 decisions, 0 tasks, 15 segments and 0 audio files. The counts
// of zero are still listed.
TEST(DeletePage, ListsWhatDisappears) {
  exports::Page p = published_page();
  p.meeting.title = "Plano <Q2>";
  // An empty section is enough, since the confirmation shows the number of decisions and not their
  // text.
  exports::Section d;
  p.decisions = {d, d};
  p.segments.assign(15, segment("g", 0, "x"));
  p.audio_kept = 0;
  Session s = viewer();
  // The last argument is the refusal from an earlier attempt. It has to appear twice: as an alert
  // at the top, and beside the field, which is then marked invalid and tied to the message by
  // aria-describedby.
  const std::string html =
      ui::confirm_delete(s, nullptr, p, std::string_view("Digite o título exatamente como aparece para confirmar."));
  const testsupport::Fragment fragments[] = {
      {"<title>Apagar reunião · Tallyroom</title>", true, "the title"},
      {"<p><a href=\"/meetings/m1\">← Voltar para a nota</a></p>", true, "the way back to the note"},
      {R"(<h1 id="del-h">Apagar “Plano &lt;Q2&gt;” para sempre</h1>)", true, "the heading names the meeting, escaped"},
      {"<ul><li>a nota, com resumo, 2 decisões e 0 tarefas</li><li>15 trechos da transcrição</li>"
       "<li>0 arquivos de áudio ainda guardados</li><li>os resultados de busca desta reunião</li></ul>",
       true, "what goes with the meeting"},
      {R"(<a href="/meetings/m1/export.md">exporte o Markdown</a>)", true, "the way to keep the Markdown first"},
      {R"(<form method="post" action="/meetings/m1/delete" class="stack"><input type="hidden" name="csrf" value="tok">)"
       R"(<label>Digite o título para confirmar<input name="confirm_title" required maxlength="160" autocomplete="off")"
       R"( autofocus aria-invalid="true" aria-describedby="form-error"></label><p class="field-error" id="form-error">)"
       R"(<span aria-hidden="true">!</span> Digite o título exatamente como aparece para confirmar.</p>)",
       true, "the form, its field marked with the error"},
      {R"(<p class="flash err" role="alert"><span aria-hidden="true">!</span> Digite o título exatamente como aparece para confirmar.</p>)",
       true, "the error said at the top too"},
  };
  testsupport::expect_fragments(html, fragments);
}

// ---- shared route functions ----

TEST(SharedRouteFunctions, Checkboxes) {
  // Accepted values are "1", "on", "yes" and "true", compared exactly: "ON" counts as unchecked,
  // as do an empty value and a field that was not sent.
  const std::map<std::string, std::string> form = {{"a", "1"},  {"b", "on"}, {"c", "yes"},   {"d", "true"},
                                                   {"e", "ON"}, {"f", "0"},  {"g", "false"}, {"h", ""}};
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_TRUE(http::checked(form, name)) << name;
  for (const char* name : {"e", "f", "g", "h", "missing"}) EXPECT_FALSE(http::checked(form, name)) << name;
}

// The form is taken over without judging it: the body keeps its outer spaces, and a field that was
// not sent becomes an empty string. Trimming and validation are left to whoever uses the result.
TEST(SharedRouteFunctions, ActionForm) {
  const auto form = http::action_form({{"body", " Enviar "}, {"assignee_id", "a1"}, {"done", "on"}});
  EXPECT_EQ(form.body, " Enviar ") << "as sent";
  EXPECT_EQ(form.assignee_id, "a1");
  EXPECT_EQ(form.due, "") << "absent";
  EXPECT_TRUE(form.done);
  // The done box follows the same case-sensitive rule as http::checked above.
  EXPECT_FALSE(http::action_form({{"done", "ON"}}).done);
}

TEST(SharedRouteFunctions, DownloadHeadersInOrder) {
  auto r = http::csv_download("tarefas.csv", "a,b\n");
  EXPECT_EQ(r.status, 200);
  // Stops the test when the count is off, as the lines below index up to the third header. The
  // order is fixed too: type, disposition, caching.
  ASSERT_EQ(r.headers.lines().size(), 3u);
  EXPECT_EQ(r.headers.lines()[0].value, "text/csv; charset=utf-8");
  EXPECT_EQ(r.headers.lines()[1].name, "content-disposition");
  EXPECT_EQ(r.headers.lines()[1].value, "attachment; filename=\"tarefas.csv\"");
  EXPECT_EQ(r.headers.lines()[2].value, "private, no-store");
  EXPECT_EQ(r.body, "a,b\n");
}

// ---- the routes, in process ----

namespace fs = std::filesystem;

// The instant the test clock starts at, as a stored string. Rows written by the fixture and rows
// written by the app before any clock advance share it; the download test relies on that when it
// looks for audit rows with created_at equal to kAt.
constexpr const char* kAt = "2025-03-04T12:00:00.000Z";

// A signed-up owner and the route table.
struct Routes {
  // Must stay ahead of the route table: members are built in declaration order and the table is
  // made from *t. Destruction runs the other way round, so the app also outlives the table.
  testsupport::TestApp t;
  router::Table table = http::router(*t);
  std::string owner;
  std::string token;
  std::string csrf;

  // Signs up, logs in and reads the session's CSRF token, in that order, as each step needs the
  // one before. Failures throw because gtest's fatal assertions cannot be used in a constructor.
  Routes() {
    auto id = auth::signup(t->accounts(), "ana@example.com", "Ana", "correct horse battery", "America/Sao_Paulo");
    if (!id) throw std::runtime_error(id.error().display());
    owner = *id;
    auto login = auth::login(t->accounts(), "ana@example.com", "correct horse battery", "local");
    if (!login) throw std::runtime_error(login.error().display());
    token = *login;
    csrf = auth::session(t->store(), token)->csrf;
  }

  // Does for the table what a server would do with a request line: "/?ok=deleted" becomes path "/"
  // and query "ok=deleted", and a target without "?" is the path as a whole. It also signs the
  // request in with the owner's cookie, so tests of anonymous access call table.handle themselves
  // and set the path by hand.
  http::Response send(http::Request req, const testsupport::HeaderList& headers) {
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.headers.add("Cookie", "tr_session=" + token);
    for (const auto& [name, value] : headers) req.headers.add(name, value);
    return table.handle(req);
  }
  http::Response get(const std::string& target, const testsupport::HeaderList& headers = {}) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    return send(std::move(req), headers);
  }
  // Puts the owner's CSRF token ahead of the given fields and sends them URL-encoded. A test that
  // wants the token absent has to build its request without this helper.
  http::Response post(const std::string& target, std::vector<std::pair<std::string, std::string>> fields,
                      const testsupport::HeaderList& headers = {}) {
    fields.insert(fields.begin(), {"csrf", csrf});
    http::Request req;
    req.method = "POST";
    req.target = target;
    req.body = testsupport::form_body(fields);
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    return send(std::move(req), headers);
  }

  // The assertion returns from this helper alone: a failed statement marks the test as failed, but
  // the calling test goes on with its next line.
  void sql(std::string_view statement, const std::vector<db::Value>& params = {}) {
    auto r = t->conn()->execute(statement, params);
    ASSERT_TRUE(r) << r.error().detail() << "\n" << statement;
  }
  // Returns a value, so it cannot use a fatal assertion; a failed query throws instead, with the
  // query in the message, and that ends the test.
  db::Row one(std::string_view query, const std::vector<db::Value>& params = {}) {
    auto r = t->conn()->query_one(query, params);
    if (!r) throw std::runtime_error(r.error().detail() + "\n" + std::string(query));
    return *r;
  }
  std::int64_t count(std::string_view query, const std::vector<db::Value>& params = {}) {
    return one(query, params).i64(0);
  }

  // A meeting of the owner with its note; `status` as given.
  std::string meeting(MeetingStatus status, const std::string& title, const std::string& notes = "notas") {
    std::string id = app::new_id();
    // One timestamp, ?5, serves as consent, creation and update time. starts_at stays unset; a
    // test that depends on the meeting's date, such as the retention sweep, sets it afterwards.
    sql("INSERT INTO meetings (id, owner_id, title, timezone, source, status, consent_confirmed_at, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'America/Sao_Paulo', 'manual', ?4, ?5, ?5, ?5)",
        {id, owner, title, std::string(status.word()), kAt});
    // The note reuses the meeting's id and is a draft whatever status the meeting was given. A
    // meeting made here as Published thus has an unpublished note; use golden_meeting when the two
    // must agree.
    sql("INSERT INTO notes (id, meeting_id, owner_id, rough_notes, status, updated_at) VALUES (?1, ?1, ?2, ?3, "
        "'draft', ?4)",
        {id, owner, notes, kAt});
    return id;
  }

  // The fixture of the download golden files: a published meeting with everything a note has.
  std::string golden_meeting() {
    // Ids in this fixture are literals, which lets the inserts below refer to one another and lets
    // the deletion test name the stored object. meeting() makes a new id each time instead.
    const std::string id = "7d3c9a52-1f0e-4b6a-9c11-2e5d8f4a7b90";
    sql("INSERT INTO folders (id, owner_id, name, created_at) VALUES ('fold-1', ?1, 'Projetos', ?2)", {owner, kAt});
    // The title's dash and ampersand exercise the download name, expected as
    // "planejamento-q2-produto-dados". The agenda adds a line break and asterisks, which mean
    // something in Markdown.
    sql("INSERT INTO meetings (id, owner_id, folder_id, title, agenda, starts_at, timezone, source, status, "
        "consent_confirmed_at, created_at, updated_at) VALUES (?1, ?2, 'fold-1', 'Planejamento Q2 — produto & dados', "
        "?3, '2025-03-05T13:00:00.000Z', 'America/Sao_Paulo', 'manual', 'published', '2025-03-05T13:01:30.000Z', ?4, ?4)",
        {id, owner, "Preço do piloto\nData do *beta*", kAt});
    sql("INSERT INTO notes (id, meeting_id, owner_id, rough_notes, status, published_at, updated_at) VALUES ('note-g', "
        "?1, ?2, ?3, 'published', ?4, ?4)",
        {id, owner, "Lembrar: <revisar> contrato\n\nLigar p/ fornecedor", "2025-03-05T15:00:00.000Z"});
    sql("INSERT INTO attendees (id, meeting_id, owner_id, name, email, source, consent_confirmed_at, created_at) VALUES "
        "('att-m', ?1, ?2, 'Marina Costa', 'marina@example.com', 'manual', '2025-03-05T12:59:00.000Z', "
        "'2025-03-04T10:00:00.000Z'), ('att-r', ?1, ?2, 'Rafael Dias', NULL, 'manual', NULL, "
        "'2025-03-04T10:00:01.000Z')",
        {id, owner});
    sql("INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at, stopped_at) VALUES ('cap-g', "
        "?1, ?2, 'stopped', ?3, ?3, ?3)",
        {id, owner, kAt});
    // Records a chunk of 3 bytes without storing any object. The deletion test puts three bytes
    // under this same key itself, so key and length have to stay in step with it.
    sql("INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, sha256, "
        "content_type, uploaded_at, transcribed_at) VALUES ('chunk-g', 'cap-g', ?1, ?2, 0, 0, 'golden/chunk-0', 3, 'x', "
        "'audio/wav', ?3, ?3)",
        {id, owner, kAt});
    // Chosen for the awkward cases of the exports: markup characters, a tab and a line break
    // inside a text, a speaker with no name, and a start past the first hour. 3'725'004 ms is 1 h
    // 2 min 5.004 s, which needs both the hour and the milliseconds.
    const struct {
      const char* id;
      std::int64_t start, end;
      const char* label;
      const char* name;
      const char* text;
    } segments[] = {
        {"seg-0", 0, 4200, "Falante 1", "Marina", "Obrigado por virem. A pauta é o preço & o <beta>."},
        {"seg-1", 4200, 9000, "Falante 2", nullptr, "Decidimos\tmanter o piloto\nem 49 dólares."},
        {"seg-2", 3'725'004, 3'730'000, "Falante 1", "Marina", "Ficou em aberto o plano anual."},
    };
    int idx = 0;
    for (const auto& seg : segments) {
      // Segment text is stored sealed under the app's key, with a label made from the segment's
      // id. The row inserted next must carry that same id, or the label worked out from the row
      // would not be the one used here.
      auto sealed = crypto::seal(t->key, transcription::segment_seal_label(seg.id), crypto::bytes_of(seg.text));
      // idx numbers the rows 0, 1, 2 in array order. A null name is bound as SQL NULL, leaving
      // that segment with just its label, "Falante 2".
      sql("INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label, "
          "speaker_name, text_cipher, created_at) VALUES (?1, ?2, ?3, 'chunk-g', ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          {seg.id, id, owner, idx++, seg.start, seg.end, seg.label, seg.name ? db::Value(seg.name) : db::Value(),
           db::Blob(sealed->begin(), sealed->end()), kAt});
    }
    // Sources are kept as a JSON array of segment ids with a time range beside them. sec-2 has a
    // start but no end, covering an open range, and positions run on across kinds: the decision is
    // 2 after the summaries 0 and 1.
    sql("INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, heading, body, position, origin, "
        "source_segment_ids, source_start_ms, source_end_ms, updated_at) VALUES "
        "('sec-1', 'note-g', ?1, ?2, 'summary', '', 'Piloto mantido em 49 dólares.', 0, 'generated', "
        "'[\"seg-0\",\"seg-1\"]', 0, 9000, ?3), "
        "('sec-2', 'note-g', ?1, ?2, 'summary', 'Riscos', 'Fornecedor pode atrasar.\nPlano anual em aberto.', 1, "
        "'edited', '[\"seg-2\"]', 3725004, NULL, ?3), "
        "('dec-1', 'note-g', ?1, ?2, 'decision', '', 'Manter o piloto em US$ 49 [por assento]', 2, 'generated', "
        "'[\"seg-1\"]', 4200, 9000, ?3)",
        {id, owner, kAt});
    // Three shapes of task: done with assignee and due date, open with an assignee only, and open
    // with neither. The delete confirmation counts 3, so finished tasks are included.
    sql("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, due_date, done_at, "
        "origin, position, updated_at) VALUES "
        "('act-1', 'note-g', ?1, ?2, 'Enviar o deck revisado', 'att-m', '2025-03-07', ?3, 'generated', 0, ?3), "
        "('act-2', 'note-g', ?1, ?2, 'Levantar números do plano anual', 'att-r', NULL, NULL, 'generated', 1, ?3), "
        "('act-3', 'note-g', ?1, ?2, 'Agendar a retro', NULL, NULL, NULL, 'manual', 2, ?3)",
        {id, owner, kAt});
    return id;
  }
};

// Names both types, as a script on the page might. Publish, reopen and keep-notes answer with JSON
// when given this, while the delete form is expected to keep sending its page or a redirect.
const testsupport::HeaderList kJson = {{"Accept", "text/html, application/json"}};

std::string golden(const std::string& name) {
  return testsupport::read_file(fs::path(TALLYROOM_SOURCE_DIR) / "tests" / "golden" / name);
}

// Follows one note through a refusal, publication, a second attempt, reopening and a new
// publication. Each step depends on the status the previous one left, so they cannot be reordered.
TEST(FinishingRoutes, PublishReopenAndPublishAgain) {
  Routes r;
  const std::string id = r.meeting(MeetingStatus::Review, "Semanal");

  auto refused = r.post("/meetings/" + id + "/publish", {{"folder_id", "nope"}, {"rough_notes", "x"}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.headers.first("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has(refused.body, "Escolha uma das suas pastas, ou crie uma.")) << "the review page with the message";
  // Sends no folder at all, where the request before sent an unknown one. Both are refused with
  // the same message, here as JSON.
  auto refused_json = r.post("/meetings/" + id + "/publish", {}, kJson);
  EXPECT_EQ(refused_json.status, 422);
  EXPECT_EQ(refused_json.body, R"({"error":"Escolha uma das suas pastas, ou crie uma."})");

  // The folder's name is tidied before it is stored: outer spaces go and inner runs shrink to one,
  // so this becomes "Projetos novos" in the check below.
  auto published = r.post("/meetings/" + id + "/publish", {{"new_folder", "  Projetos  novos "}});
  EXPECT_EQ(published.status, 303);
  EXPECT_EQ(published.headers.first("location"), "/meetings/" + id + "?ok=published");
  auto page = r.get("/meetings/" + id + "?ok=published");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Nota publicada na pasta."));
  EXPECT_TRUE(has(page.body, "Reabrir para editar"));
  EXPECT_EQ(r.one("SELECT f.name FROM meetings m JOIN folders f ON f.id = m.folder_id WHERE m.id = ?1", {id}).text(0),
            "Projetos novos");

  auto again = r.post("/meetings/" + id + "/publish", {{"new_folder", "Outra"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(has(again.body, "A nota já está publicada."));

  // Moves time on so the two publications can be told apart: the first is at 12:00 and the second
  // must be stored as 13:00. Without the advance, a stale published_at would go unnoticed.
  r.t.clock->advance(std::chrono::hours(1));
  auto reopened = r.post("/meetings/" + id + "/reopen", {}, kJson);
  EXPECT_EQ(reopened.status, 200);
  EXPECT_EQ(reopened.body, R"({"ok":true})");
  EXPECT_EQ(r.one("SELECT status FROM meetings WHERE id = ?1", {id}).text(0), "review");
  auto review_page = r.get("/meetings/" + id + "?ok=reopened");
  EXPECT_TRUE(has(review_page.body, "Nota reaberta como rascunho."));
  EXPECT_FALSE(has(review_page.body, "Reabrir para editar"));

  auto republished = r.post("/meetings/" + id + "/publish", {{"new_folder", "Outra"}});
  EXPECT_EQ(republished.status, 303);
  auto note = r.one(
      "SELECT n.status, n.published_at, f.name FROM notes n JOIN meetings m ON m.id = n.meeting_id "
      "JOIN folders f ON f.id = m.folder_id WHERE m.id = ?1",
      {id});
  EXPECT_EQ(note.text(0), "published");
  EXPECT_EQ(note.text(1), "2025-03-04T13:00:00.000Z");
  EXPECT_EQ(note.text(2), "Outra");
  // Two publications and one reopening make 3. The two refused forms and the attempt on an already
  // published note must leave no event.
  EXPECT_EQ(r.count("SELECT count(*) FROM audit_events WHERE meeting_id = ?1 AND action IN ('note.published', "
                    "'note.reopened')",
                    {id}),
            3);
}

// The order matters: a visitor with no session is sent to log in even though the CSRF field is
// absent as well, and the missing field is reported once the session is known.
TEST(FinishingRoutes, FormsCheckSessionAndCsrfFirst) {
  Routes r;
  const std::string id = r.meeting(MeetingStatus::Review, "Semanal");
  for (const char* action : {"publish", "reopen", "retry", "keep-notes", "delete"}) {
    SCOPED_TRACE(action);
    http::Request req;
    req.method = "POST";
    // The request goes straight to the table, past send(), so both target and path are filled in
    // here.
    req.target = req.path = fmt::format("/meetings/{}/{}", id, action);
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    req.body = "new_folder=X&confirm_title=Semanal";
    auto anonymous = r.table.handle(req);
    EXPECT_EQ(anonymous.status, 303);
    EXPECT_TRUE(anonymous.headers.first("location")->starts_with("/login?next="));
    // The same request again, now signed in. Its body still has no csrf field, which is the one
    // thing left to refuse.
    req.headers.add("Cookie", "tr_session=" + r.token);
    EXPECT_EQ(r.table.handle(req).status, 403) << "no csrf field";
  }
  // After ten refused requests the meeting must be as it was made, so no action took effect before
  // its checks.
  EXPECT_EQ(r.one("SELECT status FROM meetings WHERE id = ?1", {id}).text(0), "review");
}

TEST(FinishingRoutes, RetryFromTheFailedStep) {
  Routes r;
  const std::string id = r.meeting(MeetingStatus::Failed, "Piloto", "notas do piloto");
  r.sql("UPDATE meetings SET status_detail = 'O resumo falhou: fora do ar. Suas notas estão salvas.' WHERE id = ?1",
        {id});
  // The state after a summary has given up: transcription succeeded, and the summary failed with
  // its 5 attempts of 5 used. Retry has to make that second job runnable again and leave the first
  // alone.
  r.sql(
      "INSERT INTO jobs (id, owner_id, meeting_id, kind, idempotency_key, state, attempts, max_attempts, run_after, "
      "last_error, created_at, updated_at) VALUES ('job-t', ?1, ?2, 'transcribe', 'transcribe:c', 'succeeded', 1, 5, "
      "?3, NULL, ?3, ?3), ('job-s', ?1, ?2, 'summarize', 'summarize:c', 'failed', 5, 5, ?3, 'fora do ar', ?3, ?3)",
      {r.owner, id, kAt});

  auto keep = r.post("/meetings/" + id + "/retry", {});
  EXPECT_EQ(keep.status, 303);
  EXPECT_EQ(keep.headers.first("location"), "/meetings/" + id + "?ok=retrying");
  auto page = r.get("/meetings/" + id + "?ok=retrying");
  EXPECT_TRUE(has(page.body, "Tentando de novo a partir de onde parou.")) << page.body;
  EXPECT_EQ(r.one("SELECT state FROM jobs WHERE id = 'job-t'").text(0), "succeeded") << "the finished step stays done";

  // The first retry left no failed step behind, so a double click is refused rather than queued
  // twice.
  auto twice = r.post("/meetings/" + id + "/retry", {});
  EXPECT_EQ(twice.status, 409);
  EXPECT_TRUE(has(twice.body, "Não há etapa falha para tentar de novo."));

  // The worker takes the summary again, and the meeting reaches review.
  auto ran = jobs::run_jobs_once(*r.t);
  ASSERT_TRUE(ran);
  // Exactly one job ran: the summary. A count of 2 would mean the transcription had been queued
  // again.
  EXPECT_EQ(*ran, 1);
  EXPECT_EQ(r.one("SELECT state, attempts FROM jobs WHERE id = 'job-s'").text(0), "succeeded");
  EXPECT_EQ(r.one("SELECT status FROM meetings WHERE id = ?1", {id}).text(0), "review");
}

// Gives up on the failed step and takes the meeting to review with the notes it has. A repeat is
// refused because it is already there, and the message names both states.
TEST(FinishingRoutes, NotesOnly) {
  Routes r;
  const std::string id = r.meeting(MeetingStatus::Failed, "Piloto");
  auto done = r.post("/meetings/" + id + "/keep-notes", {});
  EXPECT_EQ(done.headers.first("location"), "/meetings/" + id + "?ok=saved");
  EXPECT_EQ(r.one("SELECT status FROM meetings WHERE id = ?1", {id}).text(0), "review");
  auto again = r.post("/meetings/" + id + "/keep-notes", {}, kJson);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"Não dá para passar de Em revisão para Em revisão."})");
}

// Checks the two halves of a deletion: what the request does at once, and what the worker removes
// later, including the traces in backup copies.
TEST(FinishingRoutes, DeletionFromConfirmationToAFreshBackup) {
  Routes r;
  const std::string id = r.golden_meeting();
  std::uint8_t bytes[] = {1, 2, 3};
  // Stores the object that the fixture's audio row points to, so that its removal from disk can be
  // seen at the end.
  ASSERT_TRUE(r.t->storage.put("golden/chunk-0", bytes));
  // The fixture writes its tables directly and adds nothing to the search index. This row gives
  // the later count of 0 something to have removed.
  r.sql(
      "INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, "
      "'Planejamento Q2 — produto & dados', 'Piloto mantido')",
      {id, r.owner});
  // Taken while the meeting still exists, so this copy holds its texts. The test ends by requiring
  // that the one copy left holds none of them.
  ASSERT_TRUE(backups::daily(r.t->copies()));

  auto confirm = r.get("/meetings/" + id + "/delete");
  EXPECT_EQ(confirm.status, 200);
  EXPECT_TRUE(has(confirm.body,
                  "<ul><li>a nota, com resumo, 1 decisão e 3 tarefas</li><li>3 trechos da "
                  "transcrição</li><li>1 arquivo de áudio ainda guardado</li>"));

  // Wrong case, a shortened title and an empty field. Each must be refused, and the status check
  // after the loop shows that nothing was started.
  for (const char* typed : {"planejamento q2 — produto & dados", "Planejamento Q2", ""}) {
    auto wrong = r.post("/meetings/" + id + "/delete", {{"confirm_title", typed}}, kJson);
    EXPECT_EQ(wrong.status, 422) << typed;
    EXPECT_TRUE(has(wrong.body, "Digite o título exatamente como aparece para confirmar.")) << "the page again";
    EXPECT_TRUE(has(wrong.body, "Apagar para sempre"));
  }
  EXPECT_EQ(r.one("SELECT status FROM meetings WHERE id = ?1", {id}).text(0), "published");

  // Extra spaces around and between the words are forgiven, unlike the change of case refused
  // above.
  auto deleted =
      r.post("/meetings/" + id + "/delete", {{"confirm_title", "  Planejamento   Q2 — produto & dados  "}}, kJson);
  EXPECT_EQ(deleted.status, 303) << "a redirect whatever the Accept header";
  EXPECT_EQ(deleted.headers.first("location"), "/?ok=deleted");
  EXPECT_TRUE(has(r.get("/?ok=deleted").body, "Reunião apagada. Os arquivos somem em segundos."));

  // Gone at once, before the worker runs.
  for (const std::string& path : {"/meetings/" + id, "/meetings/" + id + "/delete", "/meetings/" + id + "/export.md"})
    EXPECT_EQ(r.get(path).status, 404) << path;
  EXPECT_EQ(r.post("/meetings/" + id + "/delete", {{"confirm_title", "Planejamento Q2 — produto & dados"}}).status,
            404);
  // The search row is gone already, before any job has run, so the meeting cannot turn up in a
  // search while its files wait to be removed.
  EXPECT_EQ(r.count("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {id}), 0);

  ASSERT_TRUE(jobs::run_jobs_once(*r.t));
  EXPECT_EQ(r.count("SELECT count(*) FROM meetings WHERE id = ?1", {id}), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM transcript_segments WHERE meeting_id = ?1", {id}), 0);
  EXPECT_FALSE(fs::exists(r.t.dir.path() / "objects" / "golden" / "chunk-0"));
  const auto copies = backups::list(r.t->config.data_dir);
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = testsupport::read_file(copies[0]);
  // An empty read would pass the searches below without proving anything, hence the stop here.
  ASSERT_FALSE(copy.empty());
  // Looks for the texts in the raw bytes of the copy, not through queries, so leftovers in unused
  // parts of the file count too. The search is case-sensitive, which is why the title's first word
  // is also tried in lower case.
  for (const char* trace : {"Planejamento Q2", "planejamento", "Piloto mantido", "Marina Costa", "deck revisado"})
    EXPECT_FALSE(has(copy, trace)) << trace;
}

TEST(FinishingRoutes, ALiveMeetingCannotBeDeleted) {
  Routes r;
  const std::string id = r.meeting(MeetingStatus::Live, "Ao vivo");
  auto page = r.get("/meetings/" + id + "/delete");
  EXPECT_EQ(page.status, 409);
  EXPECT_TRUE(has(page.body, "Pare a gravação antes de apagar."));
  // The typed title is right, so the refusal comes from the meeting's status alone.
  auto post = r.post("/meetings/" + id + "/delete", {{"confirm_title", "Ao vivo"}});
  EXPECT_EQ(post.status, 409);
  EXPECT_TRUE(has(post.body, "Digite o título para confirmar")) << "the confirmation page again";
  EXPECT_EQ(r.one("SELECT status FROM meetings WHERE id = ?1", {id}).text(0), "live");
}

TEST(FinishingRoutes, DownloadsMatchTheGoldenFiles) {
  Routes r;
  const std::string id = r.golden_meeting();
  const struct {
    const char* path;
    const char* golden;
    const char* type;
    const char* file;
    const char* detail;
  } cases[] = {
      {"export.md", "finishing_note.md", "text/markdown; charset=utf-8", "planejamento-q2-produto-dados.md",
       "markdown"},
      {"export.srt", "finishing_note.srt", "application/x-subrip; charset=utf-8", "planejamento-q2-produto-dados.srt",
       "srt"},
      {"export.vtt", "finishing_note.vtt", "text/vtt; charset=utf-8", "planejamento-q2-produto-dados.vtt", "vtt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Downloads twice to show that the file is the same again, and that each download adds its own
    // audit row: 1 after the first round, 2 after the second. The clock stands still, so both rows
    // carry kAt.
    for (int round = 1; round <= 2; ++round) {
      auto res = r.get(fmt::format("/meetings/{}/{}", id, c.path));
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.body, golden(c.golden));
      EXPECT_EQ(res.headers.first("content-type"), c.type);
      EXPECT_EQ(res.headers.first("content-disposition"), fmt::format("attachment; filename=\"{}\"", c.file));
      EXPECT_EQ(res.headers.first("cache-control"), "private, no-store");
      EXPECT_EQ(r.count("SELECT count(*) FROM audit_events WHERE owner_id = ?1 AND meeting_id = ?2 AND action = "
                        "'note.exported' AND detail = ?3 AND created_at = ?4",
                        {r.owner, id, c.detail, kAt}),
                round)
          << "one audit row per download";
    }
  }
}

TEST(FinishingRoutes, DownloadRefusals) {
  Routes r;
  const std::string id = r.meeting(MeetingStatus::Review, "Sem gravação");
  auto srt = r.get("/meetings/" + id + "/export.srt");
  EXPECT_EQ(srt.status, 422);
  EXPECT_TRUE(has(srt.body, "Esta reunião não tem transcrição para virar legenda."));
  EXPECT_EQ(r.get("/meetings/nope/export.vtt", kJson).body, R"({"error":"Não encontrado."})");
  // Neither refusal, the meeting without a transcript nor the unknown one, may be recorded as an
  // export.
  EXPECT_EQ(r.count("SELECT count(*) FROM audit_events WHERE action = 'note.exported'"), 0);

  // A failing audit insert still delivers the file.
  r.sql("CREATE TEMP TRIGGER no_audit BEFORE INSERT ON main.audit_events BEGIN SELECT RAISE(ABORT, 'full'); END");
  // The trigger is a temporary one, so it belongs to the fixture's own connection and disappears
  // with it. Other tests are not affected.
  auto md = r.get("/meetings/" + id + "/export.md");
  EXPECT_EQ(md.status, 200);
  EXPECT_TRUE(md.body.starts_with("# Sem gravação\n")) << md.body;

  http::Request anonymous;
  anonymous.method = "GET";
  anonymous.target = anonymous.path = "/meetings/" + id + "/export.md";
  EXPECT_EQ(r.table.handle(anonymous).status, 303);
}

TEST(FinishingRoutes, MeetingPageByStatus) {
  Routes r;
  const std::string published = r.golden_meeting();
  // The q parameter plays the part of a click on a search result: its words become the highlighted
  // terms.
  auto page = r.get("/meetings/" + published + "?q=piloto");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Destacando: piloto."));
  EXPECT_TRUE(has(page.body, "<mark>Piloto</mark> mantido"));
  EXPECT_TRUE(has(page.body, "Para: marina@example.com."));
  // A refused form on a draft shows the live page with the notes as typed.
  const std::string draft = r.meeting(MeetingStatus::Draft, "Rascunho", "guardadas");
  // The stored notes are "guardadas" and the form carries other text. The refused page must give
  // back what was typed, or the person would lose it.
  auto refused = r.post("/meetings/" + draft + "/publish", {{"new_folder", "P"}, {"rough_notes", "digitadas agora"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(has(refused.body, "Não dá para passar de Rascunho para Publicada."));
  EXPECT_TRUE(has(refused.body, ">digitadas agora</textarea>"));
  EXPECT_FALSE(has(refused.body, "guardadas"));

  // Any status outside 100..999 answers 200.
  auto session = auth::session(r.t->store(), r.token);
  ASSERT_TRUE(session);
  http::Request req;
  // Calls the renderer directly, since the status is its last argument and no route here would
  // pass such values. 0 and 1000 lie on either side of the accepted range.
  for (int status : {0, 1000}) {
    auto page = http::render_meeting(*r.t, *session, req, draft, {}, std::nullopt, std::nullopt, std::nullopt, status);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.first("content-type"), "text/html; charset=utf-8");
  }

  // A meeting being deleted answers like one that does not exist, in HTML and in JSON, even though
  // its row is still there.
  const std::string deleting = r.meeting(MeetingStatus::Deleting, "Apagando");
  EXPECT_EQ(r.get("/meetings/" + deleting).status, 404);
  EXPECT_EQ(r.get("/meetings/" + deleting, kJson).body, R"({"error":"Não encontrado."})");
}

TEST(FinishingRoutes, TheHourlySweepDeletesOnlyMeetingsPastTheOwnersRetention) {
  using namespace std::chrono_literals;
  Routes r;
  // The clock stands at 4 March 2025, 12:00 UTC, so 30 days back is 2 February, 12:00. The old
  // meeting starts 25 hours before that limit and the recent one 25 hours after it.
  r.sql("UPDATE users SET retention_days = 30 WHERE id = ?1", {r.owner});
  const std::string old = r.meeting(MeetingStatus::Published, "Antiga");
  const std::string recent = r.meeting(MeetingStatus::Review, "Recente");
  r.sql("UPDATE meetings SET starts_at = '2025-02-01T11:00:00.000Z' WHERE id = ?1", {old});
  r.sql("UPDATE meetings SET starts_at = '2025-02-03T13:00:00.000Z' WHERE id = ?1", {recent});

  jobs::WorkerState state;
  // The state remembers the last sweep between calls, so the same object has to be passed to both
  // cycles. The first one has no sweep behind it and runs it.
  EXPECT_TRUE(jobs::worker_cycle(*r.t, state, 0ms)) << "the hour's sweep ran";
  EXPECT_EQ(r.get("/meetings/" + old).status, 404) << "hidden as soon as the sweep asked for its deletion";
  // The sweep asks for the deletion; this run of the queue carries it out and removes the row.
  ASSERT_TRUE(jobs::run_jobs_once(*r.t));

  EXPECT_EQ(r.count("SELECT count(*) FROM meetings WHERE id = ?1", {old}), 0);
  EXPECT_EQ(r.get("/meetings/" + recent).status, 200);
  // The request is audited with the detail "retention", which records that the sweep asked for it.
  EXPECT_EQ(
      r.one("SELECT detail FROM audit_events WHERE meeting_id = ?1 AND action = 'meeting.delete_requested'", {old})
          .text(0),
      "retention");
  // The clock has not moved and the queue has been worked off, so the second cycle has nothing to
  // do.
  EXPECT_FALSE(jobs::worker_cycle(*r.t, state, 0ms)) << "one sweep per hour";
}

// ---- over HTTP, with the jobs command as the worker ----

TEST(FinishingOverHttp, PublishReopenDeleteAndTheJobsCommand) {
  using testsupport::form_body;
  using testsupport::http_get;
  using testsupport::http_post_form;
  testsupport::ServerProcess server;
  auto signup = http_post_form(
      server.url(), "/signup",
      form_body(
          {{"email", "ana@example.com"}, {"name", "Ana"}, {"password", "correct horse battery"}, {"timezone", "UTC"}}));
  ASSERT_EQ(signup.status, 303) << signup.body;
  const testsupport::HeaderList cookie = {{"Cookie", "tr_session=" + signup.cookie("tr_session").value_or("")}};
  std::smatch m;
  // Kept in a variable because the match results point into the searched string; searching a
  // temporary would leave them dangling.
  const std::string home = http_get(server.url(), "/", cookie).body;
  ASSERT_TRUE(std::regex_search(home, m, std::regex(R"re(name="csrf" value="([^"]+)")re")));
  const std::string csrf = m[1].str();
  // Puts the token from the page ahead of the fields, as a browser would send the form's hidden
  // input.
  auto post = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {"csrf", csrf});
    return http_post_form(server.url(), path, form_body(fields), cookie);
  };

  // An unusual word, like "Xilofonema" in the notes, so that finding it in a backup's bytes points
  // to this meeting and not to some ordinary text.
  const std::string title = "Zebraquartzo trimestral";
  auto created = post("/meetings", {{"title", title}});
  const std::string location = created.header("location").value_or("");
  ASSERT_TRUE(std::regex_search(location, m, std::regex("^/meetings/([0-9a-f-]{36})")));
  const std::string id = m[1].str();
  // The note has not been saved before, so the form names revision 0.
  ASSERT_EQ(post("/meetings/" + id + "/notes", {{"revision", "0"}, {"rough_notes", "Xilofonema e orçamento"}}).status,
            303);
  // Nothing was recorded, so finishing takes the meeting straight to a state that can be
  // published: the next step succeeds with no worker having run.
  ASSERT_EQ(post("/meetings/" + id + "/finish", {}).status, 303);

  EXPECT_EQ(post("/meetings/" + id + "/publish", {{"new_folder", "Projetos"}}).header("location"),
            "/meetings/" + id + "?ok=published");
  auto page = http_get(server.url(), "/meetings/" + id + "?q=xilofonema", cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<mark>Xilofonema</mark>"));
  EXPECT_EQ(post("/meetings/" + id + "/reopen", {}).header("location"), "/meetings/" + id + "?ok=reopened");
  EXPECT_EQ(post("/meetings/" + id + "/publish", {{"new_folder", "Projetos"}}).status, 303);

  auto md = http_get(server.url(), "/meetings/" + id + "/export.md", cookie);
  EXPECT_EQ(md.status, 200);
  EXPECT_EQ(md.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(md.header("content-disposition"), "attachment; filename=\"zebraquartzo-trimestral.md\"");
  EXPECT_EQ(md.header("cache-control"), "private, no-store");
  EXPECT_TRUE(md.body.starts_with("# Zebraquartzo trimestral\n"));

  EXPECT_EQ(post("/meetings/" + id + "/delete", {{"confirm_title", "zebraquartzo trimestral"}}).status, 422);
  auto deleted = post("/meetings/" + id + "/delete", {{"confirm_title", " Zebraquartzo  trimestral "}});
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(deleted.header("location"), "/?ok=deleted");
  EXPECT_EQ(http_get(server.url(), "/meetings/" + id, cookie).status, 404) << "at once, before any worker";

  // The jobs command works the queue off beside the running server.
  auto ran = testsupport::run_tallyroom({"jobs"}, {{"TALLYROOM_DATA_DIR", server.data_dir().string()}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The deletion is the one job in the queue. Finishing, publishing and reopening this meeting
  // must have left none waiting.
  EXPECT_TRUE(ran.out.ends_with("trabalhos rodados: 1\n")) << ran.out;
  {
    // Opens the database a second time beside the running server, in a block of its own so that
    // the connection is closed before the server is stopped.
    auto c = db::open(server.database());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->query_one("SELECT count(*) FROM meetings")->i64(0), 0);
    // The audit event outlives the meeting it speaks of.
    EXPECT_EQ(c->query_one("SELECT count(*) FROM audit_events WHERE action = 'meeting.deleted'")->i64(0), 1);
  }
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(server.data_dir() / "backups")) copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = testsupport::read_file(copies[0]);
  // The bytes are compared with case, so each word is tried as typed and in lower case.
  for (const char* trace : {"Zebraquartzo", "zebraquartzo", "Xilofonema", "xilofonema"})
    EXPECT_FALSE(has(copy, trace)) << trace;
  // The server must still be up after the jobs command worked on its data, and must end with
  // status 0 when interrupted.
  EXPECT_EQ(server.interrupt(), 0);
}

}  // namespace
