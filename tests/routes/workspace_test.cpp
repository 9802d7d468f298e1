// The people directory, the person page, the history panel of a draft meeting, the decision log
// with its sheet and the search page, against the running server over HTTP.
//
// Covers src/routes/people.cpp, src/routes/decisions.cpp and src/routes/search.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "support/support.hpp"
#include "support/text.hpp"

namespace {

using testsupport::http_get;
using testsupport::HttpResponse;

using testsupport::has;
using testsupport::occurrences;

// The text from `start` to the end of the element that holds it (the first `end` after it).
std::string part(const std::string& html, std::string_view start, std::string_view end = "</section>") {
  // A missing start gives an empty string, in which any check that a text is absent would hold, so
  // the tests that use a part also check that it is filled, by a count or an assertion. A missing
  // end gives the rest of the page; the end text itself is left out.
  const auto from = html.find(start);
  if (from == std::string::npos) return "";
  const auto to = html.find(end, from);
  return html.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// "2025-03-{day}T{hour}:00:00.000Z"
std::string day(int d, int hour = 12) { return fmt::format("2025-03-{:02}T{:02}:00:00.000Z", d, hour); }

// Used wherever a row needs a time that no test looks at: creation, update, archiving and
// completion. It lies before every start that day() gives here, so what a page calls newest must
// come from the meeting's start.
constexpr std::string_view kCreated = "2025-01-01T00:00:00.000Z";

// A signed-up person on a running server, and what the forms cannot write.
struct Served {
  // The order of the members matters: they are initialised as declared, and both the sign-up and
  // the database handle need the running server. They are destroyed in reverse, so the server goes
  // after the handle.
  testsupport::ServerProcess server;
  testsupport::Person me;
  testsupport::ServerDb db{server};
  std::string owner;
  int next = 0;

  // The zone belongs to the user alone. Meetings inserted below always carry UTC, so a time shown
  // in another zone must come from the user's setting.
  explicit Served(const std::string& zone = "UTC") : me(testsupport::sign_up(server, "eu@example.com", zone)) {
    // Every row inserted below needs the owner's id, which is read back from the row that the
    // sign-up wrote.
    owner = db.row("SELECT id FROM users WHERE email = 'eu@example.com'").text(0);
  }

  // One counter serves all prefixes, so the ids of a test never repeat, whatever the table: m1,
  // then a2, a3, and so on.
  std::string id(const char* prefix) { return fmt::format("{}{}", prefix, ++next); }

  // Inserts the row directly, so a test can pick any status, start and archived state, "deleting"
  // among them, without going through the steps that lead there. Returns the new id, which the
  // other helpers take.
  std::string meeting(const std::string& title, const std::string& status, std::optional<std::string> starts,
                      bool archived = false) {
    std::string m = id("m");
    db.run(
        "INSERT INTO meetings (id, owner_id, title, timezone, source, status, starts_at, archived_at, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'UTC', 'manual', ?4, ?5, ?6, ?7, ?7)",
        {m, owner, title, status, starts, archived ? db::Value(std::string(kCreated)) : db::Value(),
         std::string(kCreated)});
    // The note takes the meeting's own id, which decision() relies on. Its status stays "draft"
    // whatever the meeting's is, so a page that tells of a review here goes by the meeting.
    db.run("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?1, ?2, 'draft', ?3)",
           {m, owner, std::string(kCreated)});
    return m;
  }
  std::string attendee(const std::string& meeting_id, const std::string& name, std::optional<std::string> email) {
    std::string a = id("a");
    db.run(
        "INSERT INTO attendees (id, meeting_id, owner_id, name, email, source, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6)",
        {a, meeting_id, owner, name, email, std::string(kCreated)});
    return a;
  }
  // Passes the meeting's id as the note's id too, so it fits only meetings made by meeting(). The
  // position sets the order of decisions within one note.
  void decision(const std::string& meeting_id, const std::string& body, int position) {
    db.run(
        "INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, body, position, origin, updated_at) "
        "VALUES (?1, ?2, ?2, ?3, 'decision', ?4, ?5, 'manual', ?6)",
        {id("s"), meeting_id, owner, body, position, std::string(kCreated)});
  }
  // The assignee is an attendee's id, as attendee() returns it, not a name. The note is looked up
  // by its meeting, so this also works for a meeting made through the forms, whose note has an id
  // of its own. Every item gets position 0, so the position cannot explain the order in which
  // items are listed.
  void item(const std::string& meeting_id, const std::string& body, const std::string& assignee,
            std::optional<std::string> due = std::nullopt, bool done = false) {
    db.run(
        "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, due_date, done_at, "
        "origin, position, updated_at) VALUES (?1, (SELECT id FROM notes WHERE meeting_id = ?2), ?2, ?3, ?4, ?5, ?6, ?7, "
        "'manual', 0, ?8)",
        {id("i"), meeting_id, owner, body, assignee, due, done ? db::Value(std::string(kCreated)) : db::Value(),
         std::string(kCreated)});
  }
  // The search index row of a meeting, as the index keeps it.
  void indexed(const std::string& meeting_id, const std::string& title, const std::string& body) {
    db.run("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, ?4)",
           {meeting_id, owner, title, body});
  }

  HttpResponse get(const std::string& target) { return http_get(server.url(), target, me.headers()); }
  // Expects rather than asserts, so a wrong status is reported and the caller still gets the body
  // to check. A page that only says that nothing is there must answer 200 as well to pass.
  std::string page(const std::string& target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.body;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << target;
    return r.body;
  }
};

// The directory is built from attendee rows: four people count here (Ana, Bia, Caio and Bruno),
// while the user and those met only in a meeting being deleted do not.
TEST(PeopleOverHttp, DirectoryFilterAndTheLinkOfEachPerson) {
  Served s;
  auto m1 = s.meeting("Kickoff", "published", day(3));
  s.attendee(m1, "Ana", "ana+time@acme.com");
  // Written in capitals, unlike the address signed up with, so the user's own row is recognised
  // only if case is ignored.
  s.attendee(m1, "Eu mesmo", "EU@example.com");
  s.attendee(m1, "Bia", std::nullopt);
  s.attendee(m1, "Caio", "caio@gmail.com");
  auto m2 = s.meeting("Retro", "draft", day(5));
  s.attendee(m2, "Bruno", "bruno@zeta.io");
  // This is the newest meeting, on day 9. If it counted, Ana would have two meetings and her
  // company would move ahead of Bruno's.
  auto gone = s.meeting("Apagando", "deleting", day(9));
  s.attendee(gone, "Dora", "dora@acme.com");
  s.attendee(gone, "Ana", "ana+time@acme.com");

  const std::string html = s.page("/people");
  EXPECT_FALSE(has(html, "Eu mesmo")) << "the user's own rows";
  EXPECT_FALSE(has(html, "Dora")) << "meetings being deleted";
  const auto zeta = html.find("<h2>zeta.io</h2>"), acme = html.find("<h2>acme.com</h2>"),
             none = html.find("<h2>Sem empresa</h2>");
  ASSERT_NE(zeta, std::string::npos) << html;
  ASSERT_NE(acme, std::string::npos);
  ASSERT_NE(none, std::string::npos);
  // Bruno was met on day 5 and Ana on day 3, so zeta.io leads although the alphabet would put
  // acme.com first.
  EXPECT_TRUE(zeta < acme && acme < none) << "newest person's company first, \"Sem empresa\" last";
  EXPECT_GT(html.find(">Caio<"), none) << "a personal-mail address has no company";
  EXPECT_GT(html.find(">Bia<"), none);
  EXPECT_TRUE(has(html, "1 reunião · última em seg 03/03 12:00")) << "only the meeting that is not being deleted";

  // The filter: accents and case ignored, every word needed, the 121st character on ignored.
  EXPECT_TRUE(
      has(s.page("/people?q=ACME+ana"), R"(<p role="status">1 de 4 pessoas. <a href="/people">Limpar</a></p>)"));
  // Three letters and 117 spaces make exactly 120 characters, so "zzz" starts at the 121st. Were
  // it read, it would be a second word that nobody matches, and the result would be empty.
  const std::string cut = "ana" + std::string(117, ' ') + "zzz";
  EXPECT_TRUE(has(s.page("/people?q=" + std::regex_replace(cut, std::regex(" "), "+")), "1 de 4 pessoas."));
  EXPECT_TRUE(has(s.page("/people?q=ninguem"), "Ninguém encontrado para “ninguem”."));

  // A key with "@" and "+" goes out encoded in the link and comes back to the same person.
  std::smatch m;
  // The link is taken from the page and then followed as it stands, so the encoding and the
  // decoding are tested against each other. In a query a bare "+" would be read as a space, hence
  // the %2B.
  ASSERT_TRUE(
      std::regex_search(html, m, std::regex(R"re(href="(/people/view\?key=[^"]*)"><span class="card-title">Ana<)re")));
  EXPECT_EQ(m[1].str(), "/people/view?key=e%3Aana%2Btime%40acme.com");
  const std::string ana = s.page(m[1].str());
  EXPECT_TRUE(
      has(ana,
          "<h1>Ana</h1><p class=\"lead\"><span class=\"email\" title=\"ana+time@acme.com\"><span>ana+time</span><wbr>"
          "<span>@acme.com</span></span> · acme.com</p>"))
      << ana;
  EXPECT_TRUE(has(ana, "Reuniões (1)"));

  // An unknown key and a forbidden one look alike: someone met only in a meeting being deleted, an
  // empty key, no key, the user, and a prefix in the wrong case all give 404.
  for (const char* key : {"/people/view?key=e%3Adora%40acme.com", "/people/view?key=", "/people/view",
                          "/people/view?key=e%3Aeu%40example.com", "/people/view?key=E%3Aana%2Btime%40acme.com"})
    EXPECT_EQ(s.get(key).status, 404) << key;
  // A parameter given twice is refused instead of one of its values being picked.
  EXPECT_EQ(s.get("/people?q=a&q=b").status, 400);
  auto anonymous = http_get(s.server.url(), "/people");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("location"), "/login?next=%2Fpeople");
}

TEST(PeopleOverHttp, PersonPageShowsTheDecisionsOfTheFiveNewestPublishedMeetings) {
  Served s;
  // Ten meetings with two decisions each give twenty candidates. Only days 10 down to 6 may show,
  // which makes ten list entries.
  for (int d = 1; d <= 10; ++d) {
    auto m = s.meeting(fmt::format("Reunião {:02}", d), "published", day(d));
    s.attendee(m, "Ana", "ana@acme.com");
    s.decision(m, fmt::format("Decisão {:02}a", d), 0);
    s.decision(m, fmt::format("Decisão {:02}b", d), 1);
  }
  // The archived meeting and the draft are newer than the ten others, so they would show among the
  // five if they were not left out. Both still count as meetings with her: 10 + 2 = 12.
  auto archived = s.meeting("Arquivada", "published", day(20), true);
  s.attendee(archived, "Ana", "ana@acme.com");
  s.decision(archived, "Decisão arquivada", 0);
  auto draft = s.meeting("Rascunho", "draft", day(21));
  s.attendee(draft, "Ana", std::nullopt);  // merged into her e-mail by the name
  s.decision(draft, "Decisão de rascunho", 0);

  const std::string html = s.page("/people/view?key=e%3Aana%40acme.com");
  const std::string decided = part(html, R"(id="decided-h")");
  EXPECT_EQ(occurrences(decided, "<li>"), 10u) << decided;
  std::vector<std::string> expected;
  for (int d = 10; d >= 6; --d)
    for (const char* k : {"a", "b"}) expected.push_back(fmt::format("Decisão {:02}{}", d, k));
  // Each search starts at the previous hit, so a decision out of order is not found. After a miss
  // the position stays, and the remaining ones are still checked.
  std::size_t at = 0;
  for (const std::string& e : expected) {
    const auto found = decided.find("<li>" + e + " ", at);
    EXPECT_NE(found, std::string::npos) << e << " in order";
    if (found != std::string::npos) at = found;
  }
  EXPECT_FALSE(has(decided, "Decisão 05")) << "the sixth newest meeting is not read";
  EXPECT_FALSE(has(html, "Decisão arquivada"));
  EXPECT_FALSE(has(html, "Decisão de rascunho"));
  EXPECT_TRUE(has(html, "Reuniões (12)"));
  EXPECT_LT(html.find(R"(card-title">Rascunho<)"), html.find(R"(card-title">Reunião 10<)")) << "meetings newest first";
  EXPECT_TRUE(has(html, "Nada marcado com essa pessoa nos próximos 30 dias.")) << "no calendar connected";
}

TEST(PeopleOverHttp, DraftMeetingShowsItsHistoryWithTheSamePeople) {
  Served s;
  const std::string draft = testsupport::create_meeting(s.server, s.me, "Planejamento");
  ASSERT_FALSE(draft.empty());
  ASSERT_EQ(testsupport::post_as(s.server, s.me, "/meetings/" + draft + "/attendees",
                                 {{"name", "Ana"}, {"email", "ana@acme.com"}})
                .status,
            303);
  // The form's answer does not give the new attendee's id, so it is read from the table; the item
  // below needs it as assignee.
  const std::string own_ana = s.db.row("SELECT id FROM attendees WHERE meeting_id = ?1", {draft}).text(0);
  s.item(draft, "Item desta reunião", own_ana);

  // Five listed meetings with Ana, days 1 to 5, and three that are not listed but newer.
  std::vector<std::string> listed;
  for (int d = 1; d <= 5; ++d) {
    // Odd days are published and even days in review, so the list of past notes must take both.
    auto m = s.meeting(fmt::format("Anterior {}", d), d % 2 ? "published" : "review", day(d));
    listed.push_back(m);
    auto ana = s.attendee(m, "Ana", "ana@acme.com");
    // Due dates run against the meetings' dates: day 1 is due on 9 April and day 5 on 5 April.
    // Sorting by due date therefore puts "5x" before "1x".
    s.item(m, fmt::format("Tarefa {}x", d), ana, fmt::format("2025-04-{:02}", 10 - d));
    s.item(m, fmt::format("Tarefa {}y", d), ana);
    s.item(m, fmt::format("Feita {}", d), ana, std::nullopt, true);
  }
  auto archived = s.meeting("Arquivada", "published", day(8), true);
  // Due before everything else, so it would head the list of open items if archived meetings
  // counted.
  s.item(archived, "Tarefa arquivada", s.attendee(archived, "Ana", "ana@acme.com"), "2025-01-01");
  auto other_draft = s.meeting("Outro rascunho", "draft", day(9));
  // A draft is no past note, yet its open item counts, and its date of 1 April puts it first.
  s.item(other_draft, "Tarefa do outro rascunho", s.attendee(other_draft, "Ana", "ana@acme.com"), "2025-04-01");
  auto stranger = s.meeting("Sem a Ana", "published", day(10));
  s.item(stranger, "Tarefa de outra pessoa", s.attendee(stranger, "Bia", "bia@acme.com"));

  const std::string html = s.page("/meetings/" + draft);
  const std::string panel = part(html, R"(<section class="panel" aria-labelledby="before-h">)");
  ASSERT_FALSE(panel.empty()) << html;
  const std::string past = part(panel, "Últimas notas com essas pessoas", "</ul>");
  // Five meetings qualify and the list stops at three: days 5, 4 and 3.
  EXPECT_EQ(occurrences(past, "<li>"), 3u) << past;
  EXPECT_LT(past.find(">Anterior 5<"), past.find(">Anterior 4<"));
  EXPECT_LT(past.find(">Anterior 4<"), past.find(">Anterior 3<"));
  EXPECT_FALSE(has(past, "Arquivada"));
  EXPECT_FALSE(has(past, "Outro rascunho"));

  const std::string open = part(panel, "Em aberto com elas", "</ul>");
  // Eleven open items qualify, two from each of the five meetings and one from the other draft, so
  // ten entries show that the list is cut.
  EXPECT_EQ(occurrences(open, "<li>"), 10u) << open;
  EXPECT_TRUE(
      open.starts_with("Em aberto com elas</h3><ul class=\"plain\"><li>Tarefa do outro rascunho "
                       "<span class=\"muted\">— Ana · prazo 01/04/2025 · "))
      << "earliest due date first";
  EXPECT_LT(open.find("Tarefa 5x"), open.find("Tarefa 1x"));
  EXPECT_LT(open.find("Tarefa 1x"), open.find("Tarefa 1y")) << "undated last";
  for (const char* never : {"Item desta reunião", "Feita", "Tarefa arquivada", "Tarefa de outra pessoa"})
    EXPECT_FALSE(has(panel, never)) << never;

  // A meeting whose only attendee is the user has no panel.
  const std::string alone = testsupport::create_meeting(s.server, s.me, "Sozinho");
  EXPECT_FALSE(has(s.page("/meetings/" + alone), "before-h"));
}

// Covers paging, the filter and the export over the same rows. Tokyo is nine hours ahead of UTC,
// so a meeting at 23:30 on 4 March falls on 5 March at 08:30 for this user.
TEST(DecisionsOverHttp, PagedFilteredAndTheSheet) {
  Served s("Asia/Tokyo");
  auto late = s.meeting("Orçamento anual", "review", "2025-03-04T23:30:00.000Z");
  // The quotes inside the text must be escaped in two ways: as entities on the page and doubled in
  // the sheet.
  s.decision(late, "Aprovação do \"orçamento\"", 0);
  // Seven meetings with 17 decisions make 119, and the one above makes 120. The archived decision
  // below would make it 121.
  for (int m = 0; m < 7; ++m) {
    auto id = s.meeting(fmt::format("Semanal {}", m), "published", day(m + 1));
    for (int k = 0; k < 17; ++k) s.decision(id, fmt::format("Decisão {}-{}", m, k), k);
  }
  auto archived = s.meeting("Arquivada", "published", day(1), true);
  s.decision(archived, "Aprovação arquivada", 0);

  EXPECT_TRUE(has(s.page("/decisions"), "1–50 de 120 decisões."));
  EXPECT_TRUE(has(s.page("/decisions?page=0"), "1–50 de 120 decisões."));
  const std::string second = s.page("/decisions?page=2");
  EXPECT_TRUE(has(second, "51–100 de 120 decisões.")) << second;
  EXPECT_TRUE(has(second, R"(href="/decisions?q=&amp;page=3")"));
  // A page number past the end is answered with a message and status 200, while one that is
  // negative or not a number gives 400, for the sheet too.
  EXPECT_TRUE(has(s.page("/decisions?page=10001"), "Esta página não existe."));
  for (const char* bad : {"/decisions?page=abc", "/decisions?page=-1", "/decisions.csv?page=x"})
    EXPECT_EQ(s.get(bad).status, 400) << bad;

  // Both words lack their accents and one is in capitals. The archived decision has only the first
  // word.
  const std::string found = s.page("/decisions?q=APROVACAO+orcamento");
  EXPECT_TRUE(has(found, "1 decisão.")) << found;
  EXPECT_TRUE(has(found, "Aprovação do &quot;orçamento&quot;"));
  EXPECT_TRUE(has(found, R"(<span class="nowrap">qua 05/03 08:30</span>&nbsp;· nota em revisão)")) << "the user's zone";

  // The page number is accepted but does not cut the sheet: the single match is there although
  // page 7 is asked for. The archived decision matches this word and still stays out.
  auto sheet = s.get("/decisions.csv?q=aprovacao&page=7");
  EXPECT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(sheet.header("content-disposition"), "attachment; filename=\"decisoes-tallyroom.csv\"");
  // The sheet opens with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding, and ends its lines with CRLF. The date is in the user's zone.
  EXPECT_EQ(sheet.body,
            "\xEF\xBB\xBF\"Decisão\",\"Reunião\",\"Data\",\"Nota\"\r\n"
            "\"Aprovação do \"\"orçamento\"\"\",\"Orçamento anual\",\"2025-03-05 08:30\",\"em revisão\"\r\n");
  // Counts afresh at each call. The event carries no meeting, since one sheet spans many.
  auto audits = [&] {
    return s.db
        .row(
            "SELECT count(*) FROM audit_events WHERE action = 'note.exported' AND detail = 'decisions-csv' "
            "AND owner_id = ?1 AND meeting_id IS NULL",
            {s.owner})
        .i64(0);
  };
  // Exactly one: the request refused above for its bad page number left no event.
  EXPECT_EQ(audits(), 1);
  auto nothing = s.get("/decisions.csv?q=zzzz");
  EXPECT_EQ(nothing.body, "\xEF\xBB\xBF\"Decisão\",\"Reunião\",\"Data\",\"Nota\"\r\n");
  EXPECT_EQ(audits(), 2) << "recorded even when nothing matches";
}

// The two meetings are set up so that relevance and date disagree: the older one repeats the word
// in a short text, the newer has it once in a long one.
TEST(SearchOverHttp, RelevanceRecencyPagesAndShortWords) {
  Served s;
  auto old = s.meeting("Antiga", "published", day(1));
  s.indexed(old, "Antiga", "orçamento orçamento orçamento");
  auto recent = s.meeting("Recente", "published", day(9));
  s.indexed(recent, "Recente", "orçamento e muitas outras palavras sobre a semana que passou");

  const std::string by_rank = s.page("/search?q=or%C3%A7amento");
  EXPECT_TRUE(has(by_rank, "<title>Resultados · Tallyroom</title>"));
  EXPECT_TRUE(has(by_rank, R"(<p role="status">2 resultados.</p>)")) << by_rank;
  EXPECT_LT(by_rank.find("/meetings/" + old + "?q="), by_rank.find("/meetings/" + recent + "?q="));
  const std::string by_date = s.page("/search?q=or%C3%A7amento&ordem=recentes");
  EXPECT_LT(by_date.find("/meetings/" + recent + "?q="), by_date.find("/meetings/" + old + "?q="));
  EXPECT_TRUE(has(by_date, R"(<strong aria-current="true">Mais recentes</strong>)"));
  // The value of the order is case-sensitive; one that is not known falls back to relevance
  // instead of being refused.
  const std::string capital = s.page("/search?q=or%C3%A7amento&ordem=Recentes");
  EXPECT_LT(capital.find("/meetings/" + old + "?q="), capital.find("/meetings/" + recent + "?q="));

  EXPECT_TRUE(has(s.page("/search?q=or%C3%A7amento&page=0"), "2 resultados."));
  EXPECT_TRUE(has(s.page("/search?q=or%C3%A7amento&page=5000"), "Esta página não existe."));
  EXPECT_TRUE(has(s.page("/search?q=a"), "Use pelo menos uma palavra com duas letras."));
  EXPECT_TRUE(has(s.page("/search"), "Busque por pessoa, assunto ou decisão."));
  EXPECT_EQ(s.get("/search?q=x&page=-1").status, 400);

  // Every call counts, also one without a text: the 121st within the minute is refused.
  testsupport::Person other = testsupport::sign_up(s.server, "outra@example.com", "UTC");
  // A second user starts with a count of zero, unaffected by the searches above. The loop asserts,
  // as a refusal before the 120th call would make the next check meaningless.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(http_get(s.server.url(), "/search", other.headers()).status, 200) << i;
  auto refused = http_get(s.server.url(), "/search?q=or%C3%A7amento", other.headers());
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(has(refused.body, "Muitas tentativas. Espere um pouco e tente de novo."));
  EXPECT_EQ(s.get("/search?q=or%C3%A7amento").status, 200) << "the limit is per user";
}

}  // namespace
