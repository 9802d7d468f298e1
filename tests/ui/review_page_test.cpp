// The review page as drawn from its snapshot: processing, the summary by status, the notes said
// safe, failure, regeneration, the editor, cited passages, speakers and segments.
//
// Covers src/ui/review_page.cpp.
#include "notes/review.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "notes/transcription.hpp"
#include "recording/capture.hpp"
#include "support/fragments.hpp"
#include "support/review_world.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "ui/review_page.hpp"

namespace {

using Status = core::MeetingStatus;
using testsupport::review_world::kNow;

// A review page under construction. The helpers section(), segment() and job() append to the
// snapshot, tests set other fields directly, and html() then draws it. Viewer and meeting are both
// in UTC, so times need no conversion in the expected texts.
struct PageCase {
  core::Session session{"owner-1", "o@example.com", "Dona", "UTC", "tok", false, std::nullopt};
  review::ReviewPage page;
  // Midnight at the start of 4 March 2025, handed to the page as the current time. It decides
  // whether a task is late, and it is separate from kNow, which only stamps the sections and jobs.
  domain::time::Instant now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};

  explicit PageCase(Status status) {
    page.meeting.id = "m1";
    page.meeting.title = "Piloto <beta>";
    page.meeting.timezone = "UTC";
    page.meeting.status = status;
  }
  // Adds a section to the summary, or to the decisions for a kind other than "summary". The
  // reference returned points into a vector, so use it before the next section is added to the
  // same list, which may move the elements.
  review::Section& section(std::string id, std::string kind = "summary") {
    auto& list = kind == "summary" ? page.summary : page.decisions;
    // The heading and body are derived from the id: "s1" gives "H s1" and "corpo s1". The section
    // starts with no cited segments and no times, so it has no source until a test gives it one.
    list.push_back(
        review::Section{id, kind, "H " + id, "corpo " + id, "generated", {}, std::nullopt, std::nullopt, kNow});
    return list.back();
  }
  // Each segment runs from 1000 to 2000 ms, shown as 00:00:01. Without a name the speaker is known
  // only by the label.
  void segment(std::string id, std::string label, std::optional<std::string> name = std::nullopt) {
    page.segments.push_back(review::Segment{id, 1000, 2000, label, name, "texto " + id});
  }
  // Adds a regeneration job aimed at one section. The doubled braces are literal ones in the
  // format string, so "s1" gives {"section_id":"s1"}. The id goes into the JSON as it is and must
  // hold nothing that needs escaping.
  void job(std::string state, std::string section_id) {
    page.jobs.push_back(jobs::JobView{"j", "regenerate", state, 1, 5, std::nullopt, kNow,
                                      jobs::Payload::parse(fmt::format(R"({{"section_id":"{}"}})", section_id))});
  }
  // The page as review::page gives it: what regenerates is read from the jobs.
  std::string html() {
    // Worked out again at each call, so a value a test wrote to page.regenerating would be lost.
    // Add a job instead.
    page.regenerating = review::regenerating_of(page.jobs);
    return ui::review(session, nullptr, page, now, std::nullopt, std::nullopt);
  }
};

using testsupport::has;

// A meeting in processing that already has a drafted section: the text may be read, but the page
// must offer none of the editor's forms, since the worker may still change what they would edit.
TEST(ReviewHtml, ProcessingShowsProgressAndRefreshesWithoutEditors) {
  PageCase c(Status::Processing);
  // Total and transcribed differ so that the sentence "3 de 10" shows which number goes where.
  c.page.chunks_total = 10;
  c.page.chunks_transcribed = 3;
  c.page.meeting.status_detail = "Na fila para transcrever.";
  c.section("s1");
  auto html = c.html();
  const testsupport::Fragment fragments[] = {
      {"<span data-counts aria-live=\"off\">3 de 10 trechos transcritos.</span> Pode sair desta página; suas notas estão salvas.",
       true, "the transcription's progress"},
      {R"(data-poll="/meetings/m1/status.json" data-status="processing" data-arriving="Ainda está chegando)", true,
       "the page polls the status while the work goes on"},
      {"<strong>Preparando o rascunho.</strong> <span data-detail aria-live=\"off\">Na fila para transcrever.</span></p>",
       true, "the status line with the worker's text"},
      {R"(<noscript><meta http-equiv="refresh" content="4"></noscript>)", true,
       "a refresh for a browser without script"},
      {"<title>Revisar: Piloto &lt;beta&gt; · Tallyroom</title>", true, "the title, escaped"},
      {"<article><h3>H s1</h3><p>corpo s1</p></article>", true, "the draft's section, to read"},
      {"section-edit", false, "no section is edited while the work goes on"},
      {"/publish", false, "nothing is published while the work goes on"},
      {"Adicionar seção", false, "no section is added while the work goes on"},
      // The transcript and the summary are on their way: no panel says there is none, each says what
      // it will hold.
      {R"(<h2 id="dec-h">Decisões</h2>)"
       R"(<p class="empty">As decisões aparecem aqui quando o resumo ficar pronto.</p>)",
       true, "the decisions' panel says what it will hold"},
      {R"(<h2 id="act-h">Próximos passos</h2>)"
       R"(<p class="empty">As tarefas aparecem aqui quando o resumo ficar pronto.</p>)",
       true, "the tasks' panel says what it will hold"},
      {R"(<h2 id="transcript-h">Transcrição</h2>)"
       R"(<p class="empty">A transcrição aparece aqui quando ficar pronta.</p>)",
       true, "the transcript's panel says what it will hold"},
      {"Nenhuma decisão encontrada", false, "no panel says there are no decisions"},
      {"Nenhuma tarefa encontrada", false, "no panel says there are no tasks"},
      {"Sem transcrição", false, "no panel says there is no transcript"},
  };
  testsupport::expect_fragments(html, fragments);
}

// While audio recorded elsewhere before the stop still arrives, the panel counts what has
// arrived: no count of chunks transcribed out of a total that is still growing.
TEST(ReviewHtml, ProcessingWhileAudioArrivesCountsWhatArrived) {
  PageCase c(Status::Processing);
  c.page.chunks_total = 26;
  // This exact text is what switches the panel from transcribed chunks to received ones. Taking
  // the constant from capture keeps the test in step with the code that writes it.
  c.page.meeting.status_detail = std::string(capture::kAudioArriving);
  const auto html = c.html();
  EXPECT_TRUE(has(html, "<span data-counts aria-live=\"off\">26 trechos recebidos até agora.</span> Pode sair"))
      << html;
  EXPECT_FALSE(has(html, "trechos transcritos")) << html;
  // One chunk takes the singular in both the noun and the participle, "1 trecho recebido".
  c.page.chunks_total = 1;
  EXPECT_TRUE(has(c.html(), "<span data-counts aria-live=\"off\">1 trecho recebido até agora.</span>"));
}

// What an empty summary says by status: nothing while it is on its way, and "write a section
// below" only where the form below is.
TEST(ReviewHtml, EmptySummaryTextByStatus) {
  // Joined directly to the text expected after it, so nothing else may stand between the heading
  // and that text. In processing the section has to close right after its heading.
  const std::string heading = R"(<h2 id="sum-h">Resumo</h2>)";
  const struct {
    Status status;
    std::string after_heading;
  } cases[] = {
      {Status::Processing, "</section>"},
      {Status::Failed, R"(<p class="empty">Sem resumo gerado.</p></section>)"},
      {Status::Review, R"(<p class="empty">Sem resumo gerado. Escreva uma seção abaixo.</p><details class="add">)"},
  };
  // A new page for each status, with no sections, so that nothing carries over from one case to
  // the next.
  for (const auto& c : cases) EXPECT_TRUE(has(PageCase(c.status).html(), heading + c.after_heading)) << c.after_heading;
}

// The worker's text already ends by saying that the notes are saved: each panel says it once.
TEST(ReviewHtml, TheNotesAreSaidSafeOnce) {
  for (Status status : {Status::Processing, Status::Failed}) {
    PageCase c(status);
    // The last sentence is one that the panel also says by itself. The page has to cut it from the
    // worker's text and keep the part before it, up to "fora do ar."
    c.page.meeting.status_detail = "O resumo falhou: fora do ar. Suas notas estão salvas.";
    const std::string html = c.html();
    const bool processing = status == Status::Processing;
    // While processing, the detail stands in a span marked data-detail; after a failure it is
    // plain text in the paragraph.
    EXPECT_TRUE(has(html, processing
                              ? "</strong> <span data-detail aria-live=\"off\">O resumo falhou: fora do ar.</span></p>"
                              : "</strong> O resumo falhou: fora do ar.</p>"))
        << html;
    // The first letter is left out so that "Notas" and "notas" both count. Two matches would mean
    // the reader is told twice, and none that the reassurance was lost.
    EXPECT_EQ(testsupport::occurrences(html, "otas estão"), 1) << html;
  }
}

// First drawn without a status detail, where the page falls back to "A transcrição falhou."
TEST(ReviewHtml, FailedOffersRetryAndNotesOnly) {
  PageCase c(Status::Failed);
  auto html = c.html();
  const testsupport::Fragment fragments[] = {
      {"<strong>Algo parou no meio.</strong> A transcrição falhou.</p>", true, "the status line says what failed"},
      {R"(action="/meetings/m1/retry")", true, "the form that tries again"},
      {"Tentar de novo", true, "its button"},
      {R"(action="/meetings/m1/keep-notes")", true, "the form that goes on with the notes alone"},
      {"Seguir só com as notas", true, "its button"},
      {"http-equiv=\"refresh\"", false, "nothing refreshes a failed meeting"},
  };
  testsupport::expect_fragments(html, fragments);
  // A detail from the worker takes the place of the fallback text, and is shown as written,
  // without a full stop added at its end.
  c.page.meeting.status_detail = "O resumo falhou: x";
  EXPECT_TRUE(has(c.html(), "<strong>Algo parou no meio.</strong> O resumo falhou: x</p>"));
}

// Two sections and a job for just one of them, to tell what concerns the whole page (the notice,
// the refresh, the reason publishing waits) from what concerns only the section being regenerated.
TEST(ReviewHtml, APendingRegenerationShowsEverywhere) {
  PageCase c(Status::Review);
  c.section("s1");
  c.section("s2");
  c.job("pending", "s1");
  auto html = c.html();
  const testsupport::Fragment fragments[] = {
      {R"(data-status="review" data-regen="1")", true, "the page says a regeneration is under way"},
      {"Uma seção está sendo regenerada. A página atualiza sozinha.", true, "the status line says so"},
      {R"(<button class="btn primary" type="submit" aria-describedby="regen-wait">Publicar nota</button>)", true,
       "publishing points at the reason it waits"},
      {"content=\"4\"", true, "the page refreshes itself"},
      {"Regenerando esta seção…", true, "the section regenerated says so"},
      {R"(action="/meetings/m1/sections/s2/regenerate")", true, "another section may be regenerated"},
      {R"(action="/meetings/m1/sections/s1/regenerate")", false, "the section under way is not regenerated twice"},
  };
  testsupport::expect_fragments(html, fragments);

  // A job that has ended, well or badly, no longer holds anything up: the marker and the refresh
  // go away, and the same section may be regenerated again.
  for (const char* state : {"failed", "succeeded"}) {
    PageCase done(Status::Review);
    done.section("s1");
    done.job(state, "s1");
    auto quiet = done.html();
    EXPECT_FALSE(has(quiet, "data-regen")) << state;
    EXPECT_FALSE(has(quiet, "http-equiv=\"refresh\"")) << state;
    EXPECT_TRUE(has(quiet, R"(action="/meetings/m1/sections/s1/regenerate")")) << state;
  }
}

TEST(ReviewHtml, ReviewIsTheEditor) {
  PageCase c(Status::Review);
  // The meeting is in the second folder of the list, so the selected option must be found by id;
  // choosing the first one would fail.
  c.page.meeting.folder_id = "f2";
  c.page.folders = {{"f1", "Clientes"}, {"f2", "Time"}};
  c.page.attendees = {{"a1", "Ana", std::nullopt, "manual", std::nullopt}};
  c.section("d1", "decision");
  // Due on 1 March, three days before the page's current time of 4 March, so the item must be
  // marked "atrasada".
  c.page.actions.push_back(
      review::ActionItem{"t1", "enviar", "a1", "Ana", "2025-03-01", false, "manual", std::nullopt, std::nullopt, {}});
  auto html = c.html();
  const testsupport::Fragment fragments[] = {
      {"<strong>Rascunho.</strong> Nada aqui vale como nota até você publicar.", true, "the draft line"},
      {R"(<form method="post" action="/meetings/m1/sections/d1" class="stack">)", true, "a section is a form"},
      {R"(<input type="hidden" name="kind" value="decision">)", true, "a decision's section keeps its kind"},
      {R"(<option value="f2" selected>Time</option>)", true, "the meeting's folder is chosen"},
      {R"(<ul class="plain"><li class="action-edit" id="act-t1">)", true, "the action items are edited in place"},
      {"atrasada", true, "an item past its date says so"},
      {R"(<option value="a1">Ana</option>)", true, "an attendee may be chosen as the assignee"},
      {R"(<p class="danger-zone"><a href="/meetings/m1/delete">Apagar esta reunião…</a></p>)", true,
       "the way to delete the meeting"},
      {R"(name="rough_notes")", true, "the rough notes' field"},
      {R"(<input type="hidden" name="csrf" value="tok">)", true, "each form carries the CSRF token"},
  };
  testsupport::expect_fragments(html, fragments);
}

// A passage that a part's "Fonte" leads to (its first segment) links back to each part that
// cites it, in the note's order; a passage nothing leads to has no way back, nor has a page that
// is not the editor. The draft line says where the transcript is at either width.
TEST(ReviewHtml, ACitedPassageLinksBackToWhatCitesIt) {
  PageCase c(Status::Review);
  for (const char* id : {"x1", "x2", "x3"}) c.segment(id, "Falante 1");
  // Gives a section its sources in place, through the reference that section() returns. With timed
  // false the ids are set but the times stay empty, which is the case of a part with no "Fonte".
  auto cite = [](auto& item, std::vector<std::string> ids, bool timed = true) {
    item.source_segment_ids = std::move(ids);
    if (timed) {
      item.source_start_ms = 1000;
      item.source_end_ms = 2000;
    }
  };
  // Cites two segments, but only the first, x1, is where its "Fonte" leads. So x2 must not link
  // back to s1.
  cite(c.section("s1"), {"x1", "x2"});
  // Angle brackets in a heading must be escaped in the link back as well, where the heading is
  // quoted.
  c.page.summary.back().heading = "Prazos <beta>";
  cite(c.section("s2"), {"x2"});
  // With an empty heading there is nothing to quote, and the link reads just "Voltar à seção".
  c.page.summary.back().heading = "";
  cite(c.section("s3"), {"x3"}, false);  // no times: no "Fonte", so no way back
  // Also starts at x1, so that passage gets two links back: the summary's section first, then the
  // decision. A decision's link doesn't quote its heading.
  cite(c.section("d1", "decision"), {"x1"});
  // The times run from 0 to 500 ms. A start of 0 is a real time, not a missing one, so this task
  // does have a "Fonte" and x2 must link back to it.
  c.page.actions.push_back(
      review::ActionItem{"t1", "enviar", std::nullopt, std::nullopt, std::nullopt, false, "manual", 0, 500, {"x2"}});
  const std::string html = c.html();
  // Cuts out one segment's list item, so that a link found there belongs to that passage and not
  // to another. The closing quote in the search keeps x1 from matching a longer id. If the item is
  // absent, substr throws and the test fails.
  auto passage = [&](const std::string& id) {
    const auto start = html.find(R"(<li id="seg-)" + id + '"');
    return html.substr(start, html.find("</li>", start) - start);
  };
  EXPECT_TRUE(
      has(passage("x1"),
          R"(<p>texto x1</p><p class="cited">)"
          R"(<a href="#sec-s1"><span aria-hidden="true">↑</span> Voltar à seção “Prazos &lt;beta&gt;”</a> )"
          R"(<a href="#sec-d1"><span aria-hidden="true">↑</span> Voltar à decisão</a></p><details class="seg-fix">)"))
      << passage("x1");
  // The links are matched from the paragraph's start to its end, which also proves that s1 isn't
  // among them although it cites x2 second.
  EXPECT_TRUE(has(passage("x2"),
                  R"(<p class="cited"><a href="#sec-s2"><span aria-hidden="true">↑</span> Voltar à seção</a> )"
                  R"(<a href="#act-t1"><span aria-hidden="true">↑</span> Voltar à tarefa</a></p>)"))
      << passage("x2");
  EXPECT_FALSE(has(passage("x3"), "cited")) << passage("x3");
  // The target of the link "#act-t1": the task's list item has to carry this id, or the way back
  // leads nowhere.
  EXPECT_TRUE(has(html, R"(<li class="action-edit" id="act-t1">)"));
  EXPECT_TRUE(has(html,
                  R"(<span class="beside-only">Confira cada parte com a transcrição ao lado.</span>)"
                  R"(<span class="below-only">Confira cada parte com a transcrição, abaixo da nota: cada “Fonte” )"
                  R"(leva ao trecho, que tem um link de volta.</span>)"));

  // The same kind of citation, with its times, on a page that is not in review. It has no links
  // back.
  PageCase failed(Status::Failed);
  failed.segment("x1", "Falante 1");
  cite(failed.section("s1"), {"x1"});
  EXPECT_FALSE(has(failed.html(), "cited"));
}

// The segments come in the order Falante 2, Falante 1, Falante 2. The naming forms must show each
// label once and sorted, so Falante 1 comes first although it speaks second.
TEST(ReviewHtml, SpeakersAndSegments) {
  PageCase c(Status::Review);
  c.segment("x1", "Falante 2");
  c.segment("x2", "Falante 1", "Bia");
  // This later segment of Falante 2 has a name of its own. The transcript shows "Caio" for it, but
  // the label's form stays empty because it goes by the label's first segment.
  c.segment("x3", "Falante 2", "Caio");
  c.page.attendees = {{"a1", "Ana & Cia", std::nullopt, "manual", std::nullopt}};
  auto html = c.html();
  EXPECT_TRUE(has(html, "Transcrição (3)</a>"));
  auto first = html.find(R"(name="label" value="Falante 1")");
  auto second = html.find(R"(name="label" value="Falante 2")");
  // These stop the test when a label is missing. Otherwise npos, the largest position, would enter
  // the comparison of order and, plus one, wrap to 0 in the search for a repeat.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // Searches on from just past the first match, so a second form for the same label would be
  // found.
  EXPECT_EQ(html.find(R"(name="label" value="Falante 2")", second + 1), std::string::npos);
  EXPECT_TRUE(has(html, "<label>Falante 1 é<input name=\"name\" value=\"Bia\""));
  EXPECT_TRUE(has(html, "<label>Falante 2 é<input name=\"name\" value=\"\""));  // its first segment has no name
  EXPECT_TRUE(has(html, R"(<option value="Ana &amp; Cia">)"));
  EXPECT_TRUE(has(
      html,
      R"(<li id="seg-x3" class="seg"><span class="seg-time">00:00:01</span> <strong class="seg-speaker">Caio</strong><p>texto x3</p>)"));
  EXPECT_TRUE(has(html, R"(action="/meetings/m1/segments/x1/delete")"));

  // Drawn in the failed status: the transcript is there, but without the forms that rename
  // speakers or correct segments, which belong to the review.
  PageCase published(Status::Failed);
  published.segment("x1", "Falante 2");
  auto plain = published.html();
  EXPECT_FALSE(has(plain, "Corrigir falantes"));
  EXPECT_FALSE(has(plain, "seg-fix"));
}

// Once nothing more is on its way, the empty panels say so plainly, in review and after a failure
// alike. In processing the same panels announce what will come instead.
TEST(ReviewHtml, NoTranscript) {
  for (Status status : {Status::Review, Status::Failed}) {
    auto html = PageCase(status).html();
    EXPECT_TRUE(has(html, "Transcrição (0)</a>"));
    EXPECT_TRUE(has(html, "Sem transcrição. A nota segue com o que você escreveu."));
    EXPECT_TRUE(has(html, R"(<p class="empty">Nenhuma decisão encontrada na transcrição.</p>)"));
    EXPECT_FALSE(has(html, "Corrigir falantes"));
  }
}

}  // namespace
