// The Markdown export, the subtitles and the follow-up e-mail as pure functions of a page.
#include "notes/export.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/percent.hpp"

namespace {

using exports::ActionItem;
using exports::Attendee;
using exports::Page;
using exports::Section;
using exports::Segment;
using exports::SubtitleFormat;

// The smallest page the tests use: a title, a zone and a draft note, with no start, folder,
// attendees or content. Tests add just the parts they check, so what else appears in the output
// comes from those parts.
Page bare_page(const std::string& title = "Reunião") {
  Page p;
  p.meeting.id = "m1";
  p.meeting.title = title;
  p.meeting.timezone = "America/Sao_Paulo";
  p.note_status = "draft";
  return p;
}

// The two source times are separate optionals so that a test can give one without the other.
Section section(std::string heading, std::string body, std::optional<std::int64_t> start = std::nullopt,
                std::optional<std::int64_t> end = std::nullopt) {
  Section s;
  s.heading = std::move(heading);
  s.body = std::move(body);
  s.source_start_ms = start;
  s.source_end_ms = end;
  return s;
}

ActionItem action(std::string body, bool done = false, std::optional<std::string> who = std::nullopt,
                  std::optional<std::string> due = std::nullopt) {
  ActionItem a;
  a.body = std::move(body);
  a.done = done;
  a.assignee_name = std::move(who);
  a.due_date = std::move(due);
  return a;
}

// The consent time is free text here, which lets a test pass one that cannot be parsed.
Attendee attendee(std::string name, std::optional<std::string> email = std::nullopt,
                  std::optional<std::string> consent = std::nullopt) {
  Attendee a;
  a.name = std::move(name);
  a.email = std::move(email);
  a.consent_confirmed_at = std::move(consent);
  return a;
}

// The name is kept apart from the label: cues show the name when there is one and the label
// otherwise.
Segment segment(std::int64_t start, std::int64_t end, std::string text, std::string label = "Voz 1",
                std::optional<std::string> name = std::nullopt) {
  Segment s;
  s.start_ms = start;
  s.end_ms = end;
  s.text = std::move(text);
  s.speaker_label = std::move(label);
  s.speaker_name = std::move(name);
  return s;
}

// ---- Markdown ----

TEST(Markdown, ANewMeetingIsFourLines) {
  // The four lines are the title, a blank, the state and a blank. Facts and sections without data
  // leave no heading or empty bullet behind.
  EXPECT_EQ(exports::markdown_of(bare_page("Nova")), "# Nova\n\n- Estado: rascunho, não publicada\n\n");
}

TEST(Markdown, FactsInTheMeetingsZone) {
  // The # and the brackets would mean something in Markdown, so the expected title has a backslash
  // before each.
  Page p = bare_page("Plano #1 [rascunho]");
  p.meeting.starts_at = "2025-03-05T13:00:00.000Z";
  p.meeting.consent_confirmed_at = "2025-03-05T13:02:00.000Z";
  p.note_status = "published";
  p.folder_name = "Projetos_2025";
  // One attendee with a valid consent time, one with none and one whose time does not parse. All
  // three are listed as participants, but just the first appears under the agreement.
  p.attendees = {attendee("Ana", "ana@x.com", "2025-03-05T12:58:00.000Z"), attendee("Bruno"),
                 attendee("Caio", std::nullopt, "not a time")};
  // The stored times are UTC and the zone is three hours behind: 13:00 becomes 10:00, and the
  // consent at 12:58 becomes 09:58.
  EXPECT_EQ(exports::markdown_of(p),
            "# Plano \\#1 \\[rascunho\\]\n"
            "\n"
            "- Quando: qua 05/03 10:00 (America/Sao_Paulo)\n"
            "- Estado: publicada\n"
            "- Pasta: Projetos\\_2025\n"
            "- Participantes: Ana, Bruno, Caio\n"
            "- Consentimento: gravação iniciada qua 05/03 10:02 após a declaração \"Eu avisei todas as pessoas desta "
            "reunião que ela será gravada e transcrita, e cada uma concordou.\"; de acordo: Ana (qua 05/03 09:58)\n"
            "\n");

  // A zone that is not one shows UTC; nobody with a consent time leaves out the agreement.
  p.meeting.timezone = "Mars/Olympus";
  // The zone set just before cannot be found, so the time is shown as stored, 13:00, and labelled
  // UTC rather than with the unknown name.
  p.attendees = {attendee("Bruno")};
  std::string md = exports::markdown_of(p);
  EXPECT_NE(md.find("- Quando: qua 05/03 13:00 (UTC)\n"), std::string::npos) << md;
  // The line break directly after the closing quote shows that the sentence ends there, with no
  // dangling separator for the missing agreement.
  EXPECT_NE(md.find("concordou.\"\n"), std::string::npos) << md;
  EXPECT_EQ(md.find("de acordo"), std::string::npos);
}

TEST(Markdown, BodyParts) {
  Page p = bare_page("Semanal");
  // An agenda of blanks alone counts as absent, so the expected text has no heading for it.
  p.meeting.agenda = "  \n";
  // The first section has no heading and gets "Resumo". The second has a start but no end, so its
  // heading carries no range.
  p.summary = {section("", "Primeira linha\n*segunda*", 3'725'000, 3'790'500), section("Riscos", "Prazo curto", 1000)};
  p.decisions = {section("", "Usar <Postgres>", 0, 61'000)};
  // The four tasks cover the combinations of assignee and due date: both, due date alone, assignee
  // alone, and neither, where the brackets go too.
  p.actions = {action("Enviar proposta", true, "Ana", "2025-03-10"),
               action("Revisar", false, std::nullopt, "2025-03-11"), action("Ligar", false, "Bruno"), action("Pensar")};
  // The blanks at both ends are dropped while the inner line break stays, and the underscores are
  // escaped like other user text.
  p.rough_notes = "  notas\n_soltas_  ";
  EXPECT_EQ(exports::markdown_of(p),
            "# Semanal\n"
            "\n"
            "- Estado: rascunho, não publicada\n"
            "\n"
            "## Resumo _(transcrição 01:02:05–01:03:10)_\n"
            "\n"
            "Primeira linha\n"
            "\\*segunda\\*\n"
            "\n"
            "## Riscos\n"
            "\n"
            "Prazo curto\n"
            "\n"
            "## Decisões\n"
            "\n"
            "- Usar \\<Postgres\\> _(transcrição 00:00:00–00:01:01)_\n"
            "\n"
            "## Próximos passos\n"
            "\n"
            "- [x] Enviar proposta (responsável: Ana, prazo: 2025-03-10)\n"
            "- [ ] Revisar (prazo: 2025-03-11)\n"
            "- [ ] Ligar (responsável: Bruno)\n"
            "- [ ] Pensar\n"
            "\n"
            "## Notas da reunião\n"
            "\n"
            "notas\n"
            "\\_soltas\\_\n");
}

TEST(Markdown, SourceRange) {
  // 3'725'000 ms is 3725 s, or 1 h 2 min 5 s. The end at 3'790'500 ms loses its half second and
  // reads 01:03:10. The text begins with a space because it is put straight after a heading or
  // bullet.
  EXPECT_EQ(exports::source_range(3'725'000, 3'790'500), " _(transcrição 01:02:05–01:03:10)_");
  // Negative times are shown as zero, and the hours grow past two digits instead of wrapping:
  // 360'000'000 ms is 100 hours.
  EXPECT_EQ(exports::source_range(-5, 360'000'000), " _(transcrição 00:00:00–100:00:00)_");
  EXPECT_EQ(exports::source_range(1000, std::nullopt), "");
  EXPECT_EQ(exports::source_range(std::nullopt, 1000), "");
}

// ---- subtitles ----

TEST(Subtitles, CueTimes) {
  // An end that is not after its start is moved to one millisecond past it, so 5000 to 4000
  // becomes 5000 to 5001. That comparison uses the raw times: -20 to -10 is already in order, so
  // both are then raised to 0 and the cue stays empty. Raising them first would have given 0 to 1.
  const struct {
    std::int64_t start, end;
    const char* srt;
    const char* vtt;
  } cases[] = {
      {0, 0, "00:00:00,000 --> 00:00:00,001", "00:00:00.000 --> 00:00:00.001"},
      {5000, 4000, "00:00:05,000 --> 00:00:05,001", "00:00:05.000 --> 00:00:05.001"},
      {3'725'004, 3'726'000, "01:02:05,004 --> 01:02:06,000", "01:02:05.004 --> 01:02:06.000"},
      {360'000'000, 360'000'999, "100:00:00,000 --> 100:00:00,999", "100:00:00.000 --> 100:00:00.999"},
      {-20, -10, "00:00:00,000 --> 00:00:00,000", "00:00:00.000 --> 00:00:00.000"},
  };
  for (const auto& c : cases) {
    std::vector<Segment> segs = {segment(c.start, c.end, "x")};
    // SRT numbers its cues and has a comma before the milliseconds. WebVTT opens with its header
    // line, uses a point and has no numbers here.
    EXPECT_EQ(*exports::subtitles_of(segs, SubtitleFormat::Srt), std::string("1\n") + c.srt + "\nVoz 1: x\n");
    EXPECT_EQ(*exports::subtitles_of(segs, SubtitleFormat::WebVtt), std::string("WEBVTT\n\n") + c.vtt + "\nVoz 1: x\n");
  }
}

TEST(Subtitles, OneLinePerCueAndEscapingOnlyInWebVtt) {
  // Runs of blanks, line breaks and control characters become one space, because a blank line
  // inside the text would end the cue. The first literal is split after \x01 since the hex escape
  // would otherwise take in the following d.
  std::vector<Segment> segs = {segment(0, 1000,
                                       "  a\tb\n\nc\x01"
                                       "d  ",
                                       "Voz 1", "Ana"),
                               segment(1000, 2000, "R&D <b> > 1", "Voz 2")};
  // SRT keeps the ampersand and the angle brackets as they are; cues are separated by one blank
  // line.
  EXPECT_EQ(*exports::subtitles_of(segs, SubtitleFormat::Srt),
            "1\n00:00:00,000 --> 00:00:01,000\nAna: a b c d\n\n2\n00:00:01,000 --> 00:00:02,000\nVoz 2: R&D <b> > 1\n");
  EXPECT_EQ(*exports::subtitles_of(segs, SubtitleFormat::WebVtt),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nAna: a b c d\n\n00:00:01.000 --> 00:00:02.000\n"
            "Voz 2: R&amp;D &lt;b&gt; &gt; 1\n");
}

// An empty list of segments gives an error with a message for the user instead of a subtitle file
// without cues.
TEST(Subtitles, NoTranscriptIsRefused) {
  auto r = exports::subtitles_of({}, SubtitleFormat::Srt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::AppError::invalid("Esta reunião não tem transcrição para virar legenda."));
}

// ---- follow-up ----

TEST(FollowUp, LanguageTest) {
  // The expectations fit two conditions together: more than two English words, and three times the
  // Portuguese count below twice the English count. Five against three passes as 9 < 10, six
  // against four fails as 12 < 12 is false. An accented letter belongs to its word, so "thé" is no
  // English word and leaves just two.
  const struct {
    const char* text;
    bool english;
  } cases[] = {
      {"the and for are our you", true},            // six English, no Portuguese
      {"the and whatever", false},                  // exactly two English words
      {"the and for are our you o a e de", false},  // 6 against 4: 12 is not below 12
      {"the and for are our o a e", true},          // 5 against 3: 9 < 10
      {"THE And FOR", true},                        // case does not matter
      {"the1and2for", true},                        // digits separate words
      {"thé and for", false},                       // "thé" is not "the"
      {"", false},
      {"Nada aqui", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exports::reads_english(c.text), c.english) << c.text;
}

// A page with an untidy value for each cleaning step of the follow-up: repeated blanks in the
// title and the decision, blanks round a heading, a section without text, and a finished task.
Page published_page() {
  Page p = bare_page("Planejamento   Q2");
  p.note_status = "published";
  p.meeting.starts_at = "2025-03-05T13:00:00.000Z";
  p.summary = {section("", "Vamos manter o prazo."), section(" Riscos ", "  O fornecedor pode atrasar.\n  "),
               section("Vazia", "   ")};
  p.decisions = {section("", "Contratar   mais um\npessoa")};
  p.actions = {action("Enviar proposta", false, "Ana", "2025-03-10"), action("Feito", true), action("Revisar")};
  // The addresses cover blanks and capitals, the sender's own address in another case, a repeat of
  // the first, a missing one, a blank one, and one with a plus sign.
  p.attendees = {attendee("Ana", " Ana@Example.com "),
                 attendee("Eu", "EU@example.com"),
                 attendee("Bia", "ana@example.com"),
                 attendee("Caio"),
                 attendee("Dora", "   "),
                 attendee("Edu", "edu+tag@example.com")};
  return p;
}

TEST(FollowUp, PortugueseMessage) {
  auto f = exports::follow_up(published_page(), "eu@example.com");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->english);
  EXPECT_EQ(f->subject, "Resumo: Planejamento Q2");
  // The section without text and the finished task are left out. Repeated blanks and the line
  // break in the decision shrink to single spaces, so that it stays one bullet.
  EXPECT_EQ(f->body,
            "Oi, pessoal,\n\nObrigado pela reunião (Planejamento Q2, qua 05/03 10:00). Seguem os pontos principais.\n"
            "\nResumo\nVamos manter o prazo.\n"
            "\nRiscos\nO fornecedor pode atrasar.\n"
            "\nDecisões\n- Contratar mais um pessoa\n"
            "\nPróximos passos\n- Enviar proposta — Ana (até 2025-03-10)\n- Revisar\n"
            "\nSe algo ficou diferente do que vocês lembram, me avisem.\n");
  // Addresses are trimmed and put in lower case before they are compared, which removes the repeat
  // and the sender's own. The rest keep the order of the attendees.
  EXPECT_EQ(f->recipients, (std::vector<std::string>{"ana@example.com", "edu+tag@example.com"}));
}

TEST(FollowUp, EnglishMessageWithoutStartOrOpenItems) {
  Page p = bare_page("Weekly");
  p.note_status = "published";
  p.summary = {section("", "We will ship the release on Friday and the team is on it.")};
  // The one task is done, so the whole section of next steps disappears, heading included.
  p.actions = {action("Done already", true)};
  auto f = exports::follow_up(p, "me@example.com");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->english);
  EXPECT_EQ(f->subject, "Summary: Weekly");
  EXPECT_EQ(f->body,
            "Hi all,\n\nThanks for the meeting (Weekly). Here are the main points.\n"
            "\nSummary\nWe will ship the release on Friday and the team is on it.\n"
            "\nIf anything differs from what you remember, let me know.\n");
  EXPECT_TRUE(f->recipients.empty());

  p.meeting.starts_at = "2025-03-05T13:00:00.000Z";
  // The English message writes the date with the year and without the weekday, still in the
  // meeting's zone: 13:00 UTC is 10:00 there.
  EXPECT_NE(exports::follow_up(p, "me@example.com")->body.find("(Weekly, Mar 5, 2025 10:00)"), std::string::npos);
}

TEST(FollowUp, OnlyForAPublishedNote) {
  Page p = published_page();
  for (const char* status : {"draft", "empty"}) {
    p.note_status = status;
    EXPECT_FALSE(exports::follow_up(p, "eu@example.com")) << status;
  }
}

TEST(Mailto, Encoding) {
  // A space becomes %20 and not a plus, and ç becomes its two UTF-8 bytes, C3 A7. The characters ~
  // - . _ stay as they are, while * is encoded.
  EXPECT_EQ(domain::percent::uri_encode("a b\nç~-._*+&=#%"), "a%20b%0A%C3%A7~-._%2A%2B%26%3D%23%25");
  std::vector<std::string> addresses = {"ana@example.com", "edu+tag@example.com"};
  // The @ stays readable but the plus is encoded, since some decoders read a bare plus as a space
  // and would change the address.
  EXPECT_EQ(exports::mailto_recipients(addresses),
            (std::vector<std::string>{"ana@example.com", "edu%2Btag@example.com"}));

  exports::FollowUp f{"Resumo: A&B", "Oi\n", {}, false};
  // Without recipients the question mark follows the scheme directly.
  EXPECT_EQ(exports::mailto(f), "mailto:?subject=Resumo%3A%20A%26B&body=Oi%0A");
  f.recipients = addresses;
  // The comma between addresses stays bare because it separates them.
  EXPECT_EQ(exports::mailto(f), "mailto:ana@example.com,edu%2Btag@example.com?subject=Resumo%3A%20A%26B&body=Oi%0A");
}

TEST(Mailto, ALongMessageIsCutAtALineEnd) {
  exports::FollowUp f{"Resumo: X", "", {"a@b.co"}, false};
  // Encoded, a line takes 26 or 27 bytes, so a hundred of them make 2690, well over the limit of
  // 1800 for the whole link.
  for (int i = 0; i < 100; ++i) f.body += "linha " + std::to_string(i) + " com texto\n";
  const std::string link = exports::mailto(f);
  EXPECT_LE(link.size(), 1800u);
  const std::string note = domain::percent::uri_encode("\n[…] O texto completo está na nota do Tallyroom.\n");
  // Guards the subtraction in the next check, which would wrap round for a shorter link.
  ASSERT_GE(link.size(), note.size());
  EXPECT_EQ(link.substr(link.size() - note.size()), note);
  // The first %0A ends the last kept line, the second opens the closing note, and %5B is the
  // note's bracket.
  EXPECT_NE(link.find("texto%0A%0A%5B"), std::string::npos) << "cut right after a line end";
  // Whole lines are kept while they fit, so less than one line, at most 27 bytes, should go
  // unused.
  EXPECT_GT(link.size(), 1700u) << "as much as fits is kept";

  // English note; a body without any line end within the budget keeps only the note.
  exports::FollowUp g{"Summary: X", std::string(3000, 'y'), {}, true};
  EXPECT_EQ(exports::mailto(g), "mailto:?subject=Summary%3A%20X&body=" +
                                    domain::percent::uri_encode("\n[…] The full text is in the Tallyroom note.\n"));

  // At the limit exactly, nothing is cut.
  exports::FollowUp h{"S", "", {}, false};
  // The letter z encodes to itself, so the body adds exactly one byte for each character and the
  // link can be made to meet the limit to the byte.
  const std::size_t head = std::string("mailto:?subject=S&body=").size();
  h.body = std::string(1800 - head, 'z');
  EXPECT_EQ(exports::mailto(h).size(), 1800u);
  // A bracket in the link would mean that the closing note had been added.
  EXPECT_EQ(exports::mailto(h).find("%5B"), std::string::npos);
}

}  // namespace
