// The published page and the delete confirmation.
#include <gtest/gtest.h>

#include <string>

#include "export.hpp"
#include "http.hpp"
#include "ui.hpp"

namespace {

using namespace std::chrono_literals;

// The search is byte for byte and case-sensitive, so an expected string must match the page's
// attribute order, spacing and escaping exactly.
bool has(const std::string& haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

// The csrf value "tok" is the one the form expectations look for in the hidden inputs, so changing
// it here breaks them.
Session viewer() {
  Session s;
  s.id = "u1";
  s.email = "eu@example.com";
  s.timezone = "America/Sao_Paulo";
  s.csrf = "tok";
  return s;
}

// Each segment lasts one second: a start of 60'000 gives an end of 61'000.
exports::Segment segment(std::string id, std::int64_t start, std::string text) {
  exports::Segment s;
  s.id = std::move(id);
  s.start_ms = start;
  s.end_ms = start + 1000;
  s.speaker_label = "Voz 1";
  s.text = std::move(text);
  return s;
}

// The page that the tests of both screens start from; each test alters its own copy. The meeting
// is not archived, has no action items, and its one attendee has no e-mail address, so the tests
// add those where they need them.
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
  s.heading = "";
  s.body = "Prazo mantido.";
  // Cited against transcript order: the page has to show g1 (00:01:00) ahead of g2 (00:02:00)
  // whatever the order of the ids.
  s.source_segment_ids = {"g2", "g1"};
  s.source_start_ms = 60'000;
  s.source_end_ms = 125'000;
  p.summary = {s};
  exports::Section d;
  d.id = "d1";
  d.body = "Contratar";
  p.decisions = {d};
  // g3 also says "fornecedor", but no section cites it and it starts after the section's source
  // range ends at 125'000 ms.
  p.segments = {segment("g1", 60'000, "falamos do fornecedor"), segment("g2", 120'000, "e do prazo"),
                segment("g3", 200'000, "fornecedor de novo")};
  exports::Attendee a;
  // The ampersand shows whether names are escaped: the page must contain "Ana &amp; Bia".
  a.name = "Ana & Bia";
  p.attendees = {a};
  return p;
}

// Noon UTC is 09:00 in the viewer's zone, so both calendars read 4 March and the overdue check
// does not hinge on the zone.
const auto kNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{12};

std::string render(const exports::Page& p, std::vector<std::string> terms = {}) {
  Session s = viewer();
  return ui::published(s, nullptr, p, terms, std::nullopt, std::nullopt, kNow);
}

TEST(PublishedPage, WithoutSearchTermsNothingIsMarkedOrOpen) {
  const std::string html = render(published_page());
  EXPECT_FALSE(has(html, "Destacando"));
  // The leading space ties the match to an added class or a bare attribute, but it also means that
  // no other text on the page may contain " hit" or " open".
  EXPECT_FALSE(has(html, " hit"));
  EXPECT_FALSE(has(html, " open"));
  EXPECT_FALSE(has(html, "<mark>"));
  EXPECT_TRUE(has(html, "<title>Planejamento · Tallyroom</title>"));
  EXPECT_TRUE(has(html, R"(<section class="note-section"><h2>Resumo</h2><p>Prazo mantido.</p>)")) << "empty heading";
  // Times are milliseconds shown as hours, minutes and seconds: 60'000 gives 00:01:00 and 125'000
  // gives 00:02:05.
  EXPECT_TRUE(has(html, R"(<details class="context"><summary>Fonte 00:01:00–00:02:05 na transcrição</summary>)"
                        R"(<ol class="transcript compact"><li class="seg"><span class="seg-time">00:01:00</span> )"
                        R"(<strong>Voz 1</strong> falamos do fornecedor</li><li class="seg"><span class="seg-time">00:02:00</span>)"))
      << "context in transcript order";
  EXPECT_TRUE(has(html, R"(<p class="muted">Publicada em 2025-03-04T12:00:00.000Z. Participantes: Ana &amp; Bia.</p>)"));
  EXPECT_TRUE(has(html, R"(<a class="btn" href="/meetings/m1/export.srt" download>Legenda SRT</a> )"
                        R"(<a class="btn" href="/meetings/m1/export.vtt" download>Legenda VTT</a>)"));
  EXPECT_TRUE(has(html, R"(<input type="hidden" name="archived" value="1"><button class="btn ghost" type="submit">Arquivar</button>)"));
  EXPECT_TRUE(has(html, R"(<form method="post" action="/meetings/m1/next" class="inline"><input type="hidden" name="csrf" value="tok">)"));
  EXPECT_TRUE(has(html, R"(<form method="post" action="/meetings/m1/reopen" class="inline">)"));
  EXPECT_TRUE(has(html, R"(<a class="btn ghost danger" href="/meetings/m1/delete">Apagar…</a>)"));
  EXPECT_TRUE(has(html, R"(<details class="note-section"><summary>Notas da reunião</summary><div class="prewrap">anotações sobre o orçamento</div></details>)"));
  EXPECT_TRUE(has(html, "Nenhum participante tem e-mail; o aplicativo de e-mail abre sem destinatário."));
  // Inside the link the subject is percent-encoded, so ": " becomes "%3A%20", while the "&"
  // between the parameters is escaped for HTML. Nothing stands between "mailto:" and "?" because
  // there is no recipient.
  EXPECT_TRUE(has(html, R"(<a class="btn small primary" href="mailto:?subject=Resumo%3A%20Planejamento&amp;body=)"));
  EXPECT_TRUE(has(html, "<textarea readonly rows=\"12\" data-copy-source># Planejamento\n\n- Estado: publicada\n"));
  EXPECT_FALSE(has(html, "Próximos passos")) << "no action items";
  EXPECT_FALSE(has(html, "trecho(s) de áudio")) << "no kept audio";
}

TEST(PublishedPage, TermsFoundOnlyInAContextSegmentOpenItsPanel) {
  const std::string html = render(published_page(), {"fornec"});
  EXPECT_TRUE(has(html, R"(<section class="note-section"><h2>Resumo</h2>)")) << "the section itself is no hit";
  EXPECT_TRUE(has(html, R"(<details class="context" open>)"));
  // The term is only the start of a word, yet the mark covers the whole of "fornecedor".
  EXPECT_TRUE(has(html, R"(<li class="seg hit"><span class="seg-time">00:01:00</span> <strong>Voz 1</strong> falamos do <mark>fornecedor</mark></li>)"));
  // g2 is cited by the same section but lacks the term: it stays in the opened panel without the
  // hit class.
  EXPECT_TRUE(has(html, R"(<li class="seg"><span class="seg-time">00:02:00</span>)"));
  EXPECT_TRUE(has(html, R"(<details class="note-section"><summary>Notas da reunião</summary>)")) << "notes do not match";
  EXPECT_TRUE(has(html, R"(<p class="hint" role="status">Destacando: fornec. <a href="/meetings/m1">Limpar</a> · <a href="/search?q=fornec">Voltar à busca</a></p>)"));

  // Matching ignores accents and case: "orcamento" finds "orçamento" and "prazo" finds "Prazo",
  // and the marked text keeps its own spelling.
  const std::string in_notes = render(published_page(), {"orcamento", "prazo"});
  EXPECT_TRUE(has(in_notes, R"(<details class="note-section" open><summary>Notas da reunião</summary><div class="prewrap">anotações sobre o <mark>orçamento</mark></div>)"));
  EXPECT_TRUE(has(in_notes, R"(<section class="note-section hit"><h2>Resumo</h2><p><mark>Prazo</mark> mantido.</p>)"));
  EXPECT_TRUE(has(in_notes, R"(href="/search?q=orcamento+prazo")"));
}

TEST(PublishedPage, SearchLinkTermsArePercentEncoded) {
  // Spaces between terms become "+", so a "+" inside a term has to become "%2B" to stay distinct.
  // The escape \x01 ends before "l", which is no hex digit, and "ç" and "ã" are two UTF-8 bytes
  // each, hence "%C3%A7%C3%A3o".
  const std::string html = render(published_page(), {"a%b", "c&d", "e#f", "g+h", "i=j", std::string("k\x01l"), "ção"});
  EXPECT_TRUE(has(html, R"(href="/search?q=a%25b+c%26d+e%23f+g%2Bh+i%3Dj+k%01l+%C3%A7%C3%A3o")")) << html;
}

TEST(PublishedPage, ArchivedTasksAudioAndRecipients) {
  exports::Page p = published_page();
  // An archived meeting turns the same form round: the hidden value becomes 0 and the button
  // offers to unarchive.
  p.meeting.archived_at = "2025-03-01T00:00:00.000Z";
  p.audio_kept = 3;
  // The summary section still cites g1 and g2; ids without a matching segment must give no context
  // panel.
  p.segments.clear();
  exports::ActionItem item;
  item.id = "i1";
  item.body = "Enviar & revisar";
  // Three days before kNow, so the item is shown as overdue.
  item.due_date = "2025-03-01";
  p.actions = {item};
  // The mixed case is there to be folded: the recipient line shows the address in lower case.
  p.attendees[0].email = "Bia@Example.com";
  // Without a publication time the line reads "Publicada." and leaves out the date.
  p.published_at.reset();
  const std::string html = render(p);
  EXPECT_TRUE(has(html, R"(<input type="hidden" name="archived" value="0"><button class="btn ghost" type="submit">Desarquivar</button>)"));
  EXPECT_TRUE(has(html, R"(<p class="hint">Você guardou 3 trecho(s) de áudio. <a href="/meetings/m1/audio/0">Baixar o primeiro (link de 5 minutos)</a></p>)"));
  EXPECT_FALSE(has(html, "export.srt")) << "no transcript, no subtitles";
  EXPECT_FALSE(has(html, "<details class=\"context\"")) << "no segments to show";
  EXPECT_TRUE(has(html, R"(<section class="note-section"><h2>Próximos passos</h2><ul class="plain"><li class="action-view"><form method="post" action="/meetings/m1/actions/i1/done" class="inline">)"));
  EXPECT_TRUE(has(html, "atrasada")) << "due before today";
  EXPECT_TRUE(has(html, "Para: bia@example.com."));
  EXPECT_TRUE(has(html, R"(<p class="muted">Publicada. Participantes: Ana &amp; Bia.</p>)"));

  // Only the note's status changes; the meeting itself stays Published, so the follow-up must
  // depend on the note.
  p.note_status = "draft";
  EXPECT_FALSE(has(render(p), "E-mail de acompanhamento")) << "only a published note has a follow-up";
}

TEST(DeletePage, ListsWhatDisappears) {
  exports::Page p = published_page();
  // The angle brackets must reach the heading as &lt; and &gt;.
  p.meeting.title = "Plano <Q2>";
  exports::Section d;
  p.decisions = {d, d};
  // All 15 segments share the id "g": the page counts entries, not distinct ids.
  p.segments.assign(15, segment("g", 0, "x"));
  p.audio_kept = 0;
  Session s = viewer();
  // The last argument is the message of a refused attempt, shown as an alert above the form's
  // expectations of the exact title.
  const std::string html = ui::confirm_delete(s, nullptr, p, std::string_view("Digite o título exatamente como aparece para confirmar."));
  EXPECT_TRUE(has(html, "<title>Apagar reunião · Tallyroom</title>"));
  EXPECT_TRUE(has(html, "<p><a href=\"/meetings/m1\">← Voltar para a nota</a></p>"));
  EXPECT_TRUE(has(html, R"(<h1 id="del-h">Apagar “Plano &lt;Q2&gt;” para sempre</h1>)"));
  EXPECT_TRUE(has(html, "<ul><li>a nota, com resumo, 2 decisão(ões) e 0 tarefa(s)</li><li>15 trecho(s) da transcrição</li>"
                        "<li>0 arquivo(s) de áudio ainda guardados</li><li>os resultados de busca desta reunião</li></ul>"));
  EXPECT_TRUE(has(html, R"(<a href="/meetings/m1/export.md">exporte o Markdown</a>)"));
  EXPECT_TRUE(has(html, R"(<form method="post" action="/meetings/m1/delete" class="stack"><input type="hidden" name="csrf" value="tok">)"
                        R"(<label>Digite o título para confirmar<input name="confirm_title" required maxlength="160" autocomplete="off"></label>)"));
  EXPECT_TRUE(has(html, R"(<p class="flash err" role="alert"><span aria-hidden="true">!</span> Digite o título exatamente como aparece para confirmar.</p>)"));
}

// ---- shared route functions ----

TEST(SharedRouteFunctions, Checkboxes) {
  // Only these four lower-case spellings count as ticked; "ON" does not. A missing key reads as
  // unticked, because browsers leave an unticked box out of the form.
  const std::map<std::string, std::string> form = {{"a", "1"}, {"b", "on"},  {"c", "yes"}, {"d", "true"},
                                                   {"e", "ON"}, {"f", "0"}, {"g", "false"}, {"h", ""}};
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_TRUE(http::checked(form, name)) << name;
  for (const char* name : {"e", "f", "g", "h", "missing"}) EXPECT_FALSE(http::checked(form, name)) << name;
}

TEST(SharedRouteFunctions, DownloadHeadersInOrder) {
  auto r = http::csv_download("tarefas.csv", "a,b\n");
  EXPECT_EQ(r.status, 200);
  // A hard stop here keeps the indexing below in range; the order of the three headers is part of
  // the check.
  ASSERT_EQ(r.headers.lines().size(), 3u);
  EXPECT_EQ(r.headers.lines()[0].value, "text/csv; charset=utf-8");
  EXPECT_EQ(r.headers.lines()[1].name, "content-disposition");
  EXPECT_EQ(r.headers.lines()[1].value, "attachment; filename=\"tarefas.csv\"");
  EXPECT_EQ(r.headers.lines()[2].value, "private, no-store");
  EXPECT_EQ(r.body, "a,b\n");
}

}  // namespace
