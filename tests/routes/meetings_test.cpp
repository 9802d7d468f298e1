// The meeting form routes, in process through the route table (the same middleware and table as the
// server, without the socket).
//
// Covers src/routes/meetings.cpp and src/routes/meeting_forms.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "domain/time.hpp"
#include "store/db.hpp"
#include "support/index_damage.hpp"
#include "support/refusal.hpp"
#include "support/route_client.hpp"
#include "support/support.hpp"
#include "top/boot.hpp"

namespace {

using testsupport::create_meeting;
using testsupport::form_body;
using testsupport::HeaderList;
using testsupport::http_get;
using testsupport::http_post_form;
using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::post_as;
using testsupport::RouteClient;
using testsupport::ServerDb;
using testsupport::sign_up;

const HeaderList kJson = {{"Accept", "text/html, application/json"}};

TEST(MeetingRoutes, NewMeetingAlwaysRedirectsWithCreated) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  for (const HeaderList& accept : {HeaderList{}, kJson, HeaderList{{"Accept", "application/json"}}}) {
    auto r =
        post_as(server, ana, "/meetings", {{"title", "Planejamento"}, {"starts_local", "2025-03-05T10:00"}}, accept);
    EXPECT_EQ(r.status, 303);
    EXPECT_TRUE(
        std::regex_match(r.header("location").value_or(""), std::regex("^/meetings/[0-9a-f-]{36}\\?ok=created$")));
    EXPECT_EQ(r.body, "");
  }
  ServerDb d(server);
  auto m = d.row("SELECT count(*), min(starts_at), min(timezone), min(source) FROM meetings", {});
  EXPECT_EQ(m.i64(0), 3);
  EXPECT_EQ(m.text(1), "2025-03-05T13:00:00.000Z");
  EXPECT_EQ(m.text(2), "America/Sao_Paulo");
  EXPECT_EQ(m.text(3), "manual");
}

TEST(MeetingRoutes, RefusedNewMeetingShowsTheHomePageAgain) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  std::string long_title(161, 'x');
  for (const HeaderList& accept : {HeaderList{}, kJson}) {
    auto r = post_as(server, ana, "/meetings", {{"title", long_title}}, accept);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("o título passa de 160 caracteres."), std::string::npos);
    EXPECT_NE(r.body.find("<h2 id=\"new-h\">Nova nota</h2>"), std::string::npos);
  }
  auto other = post_as(server, ana, "/meetings", {{"title", "x"}, {"template_id", "nope"}});
  EXPECT_EQ(other.status, 422);
  EXPECT_NE(other.body.find("Escolha uma opção da lista."), std::string::npos);
  ServerDb d(server);
  EXPECT_EQ(d.row("SELECT count(*) FROM meetings", {}).i64(0), 0);
}

// A refused form comes back with what was typed and the focus on the first field in error: the
// home page's new note, a participant and the details of a meeting.
TEST(MeetingRoutes, RefusedFormsComeBackWithWhatWasTyped) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  const std::string focus = R"( autofocus aria-invalid="true" aria-describedby="form-error")";

  auto note = post_as(server, ana, "/meetings", {{"title", "Plano & metas"}, {"starts_local", "05/03/2025 10:00"}});
  EXPECT_EQ(note.status, 422);
  EXPECT_NE(note.body.find(R"(placeholder="Ex.: Conversa com a Acme" value="Plano &amp; metas">)"), std::string::npos)
      << note.body;
  EXPECT_NE(note.body.find(R"(name="starts_local" value="05/03/2025 10:00")" + focus + ">"), std::string::npos);
  auto untitled = post_as(server, ana, "/meetings", {{"title", " "}, {"starts_local", "2025-03-05T10:00"}});
  EXPECT_NE(untitled.body.find(R"(value=" ")" + focus + "></label>"), std::string::npos) << "the title first";
  EXPECT_NE(untitled.body.find(R"(name="starts_local" value="2025-03-05T10:00">)"), std::string::npos);

  std::string id = create_meeting(server, ana, "Kickoff");
  const std::string path = "/meetings/" + id;
  auto attendee = post_as(server, ana, path + "/attendees", {{"name", "Bia Souza"}, {"email", "bia@"}});
  EXPECT_EQ(attendee.status, 422);
  EXPECT_NE(attendee.body.find(R"(<input name="name" required maxlength="120" value="Bia Souza">)"), std::string::npos)
      << attendee.body;
  EXPECT_NE(attendee.body.find(R"(<input type="email" name="email" maxlength="254" value="bia@")" + focus + ">"),
            std::string::npos);

  auto details = post_as(server, ana, path + "/details", {{"title", "Kickoff 2"}, {"starts_local", "ontem"}});
  EXPECT_EQ(details.status, 422);
  EXPECT_NE(details.body.find(R"(<details class="panel" open><summary>Título, horário, pauta e modelo</summary>)"),
            std::string::npos);
  EXPECT_NE(details.body.find(R"(<input name="title" value="Kickoff 2" required maxlength="160">)"), std::string::npos);
  EXPECT_NE(details.body.find(R"(name="starts_local" value="ontem")" + focus + ">"), std::string::npos);
  EXPECT_EQ(details.body.find(R"(name="name" required maxlength="120" value=)"), std::string::npos)
      << "the other forms stay as they were";
}

// A page drawn again around a refused form answers that form's post; it names the page's own
// address, which the browser script puts in the address bar and fetches the page again from.
TEST(MeetingRoutes, ARefusedPageNamesItsOwnAddress) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  const std::string path = "/meetings/" + create_meeting(server, ana, "Kickoff");
  const struct {
    std::string post;
    std::vector<std::pair<std::string, std::string>> form;
    std::string own;
  } cases[] = {
      {"/meetings", {{"title", " "}}, "/"},
      {path + "/attendees", {{"name", " "}}, path},
      {path + "/details", {{"title", "Kickoff"}, {"starts_local", "ontem"}}, path},
      {path + "/notes", {{"rough_notes", std::string(20001, 'x')}}, path},
  };
  for (const auto& c : cases) {
    auto r = post_as(server, ana, c.post, c.form);
    EXPECT_EQ(r.status, 422) << c.post;
    EXPECT_NE(r.body.find(R"(<link rel="canonical" href=")" + c.own + R"(">)"), std::string::npos) << c.post;
  }
}

// A refused form marks the field its refusal is about, also where only the stored state tells
// which (a zone's gap, an address already listed, a choice of another person, a live meeting),
// and writes the reason beside it, inside the form.
TEST(MeetingRoutes, ARefusalMarksTheFieldItIsAbout) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  Person bia = sign_up(server, "bia@example.com");
  ServerDb d(server);
  const std::string draft = create_meeting(server, ana, "Kickoff");
  const std::string live = create_meeting(server, ana, "Ao vivo");
  // Kept in New York's zone: 02:30 on 9 March 2025 does not exist there, though it does for Ana.
  d.run("UPDATE meetings SET timezone = 'America/New_York' WHERE id = ?1", {draft});
  d.run("UPDATE meetings SET status = 'live', consent_confirmed_at = '2025-03-04T12:00:00.000Z' WHERE id = ?1", {live});
  ASSERT_EQ(
      post_as(server, ana, "/meetings/" + draft + "/attendees", {{"name", "Bia"}, {"email", "bia@example.com"}}).status,
      303);
  const std::string bia_id = d.row("SELECT id FROM users WHERE email = 'bia@example.com'").text(0);
  const std::string bias_template = d.row("SELECT id FROM templates WHERE owner_id = ?1 LIMIT 1", {bia_id}).text(0);
  const std::string bias_folder = d.row("SELECT id FROM folders WHERE owner_id = ?1 LIMIT 1", {bia_id}).text(0);

  struct Case {
    const char* why;
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
    long status;
    const char* field;
    const char* reason;
  };
  const std::string details = "/meetings/" + draft + "/details";
  const Case cases[] = {
      {"a start in the gap of the meeting's zone",
       details,
       {{"title", "Kickoff"}, {"starts_local", "2025-03-09T02:30"}},
       422,
       "starts_local",
       "Esse horário não existe nesse fuso (mudança de horário de verão)."},
      {"the title's check comes before the start's",
       details,
       {{"title", " "}, {"starts_local", "ontem"}},
       422,
       "title",
       "Preencha o título."},
      {"another person's template",
       details,
       {{"title", "Kickoff"}, {"template_id", bias_template}},
       422,
       "template_id",
       "Escolha uma opção da lista."},
      {"another person's folder for a new note",
       "/meetings",
       {{"title", "Nova"}, {"folder_id", bias_folder}},
       422,
       "folder_id",
       "Escolha uma opção da lista."},
      {"an address already on the list",
       "/meetings/" + draft + "/attendees",
       {{"name", "Bia 2"}, {"email", "BIA@example.com"}},
       409,
       "email",
       "Essa pessoa já está na lista."},
      {"a live add without the consent box",
       "/meetings/" + live + "/attendees",
       {{"name", "Caio"}},
       422,
       "consent",
       "Durante a gravação, marque que a pessoa concordou antes de adicioná-la."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = post_as(server, ana, c.path, c.form);
    EXPECT_EQ(r.status, c.status);
    const testsupport::Refusal refusal = testsupport::refusal_of(r.body);
    EXPECT_EQ(refusal.marked, std::vector<std::string>{c.field}) << r.body;
    EXPECT_EQ(refusal.reason, c.reason);
    EXPECT_TRUE(refusal.beside) << "the reason follows the field, in its form, and describes it";
    EXPECT_NE(
        r.body.find(std::string(R"(<p class="flash err" role="alert"><span aria-hidden="true">!</span> )") + c.reason),
        std::string::npos)
        << "the flash stays";
  }
}

// The home page's card lists are drawn once for the same data, viewer zone and day: a page of the
// next day labels the same meetings by that day, though nothing was committed in between.
TEST(MeetingRoutes, TheRecentGroupsAreLabelledByTheDayOfThePage) {
  RouteClient client;
  // Half an hour before midnight in São Paulo, Ana's zone.
  client.clock().set(*domain::time::parse_rfc3339("2025-03-05T02:30:00.000Z"));
  const Person ana = sign_up(client, "ana@example.com");
  const std::string id = create_meeting(client, ana, "Retrospectiva");
  ServerDb(client).run("UPDATE meetings SET status = 'review' WHERE id = ?1", {id});
  const auto today = http_get(client, "/", ana.headers());
  ASSERT_EQ(today.status, 200);
  EXPECT_NE(today.body.find(R"(<h3 class="day-h">Hoje</h3>)"), std::string::npos) << today.body;
  client.clock().set(client.app().now() + std::chrono::hours(1));
  const auto tomorrow = http_get(client, "/", ana.headers());
  EXPECT_NE(tomorrow.body.find(R"(<h3 class="day-h">Ontem</h3>)"), std::string::npos) << tomorrow.body;
  EXPECT_EQ(tomorrow.body.find(R"(<h3 class="day-h">Hoje</h3>)"), std::string::npos);
}

// The home answered from memory (as the server does on the connection's own thread) is the page
// as last drawn for that view and person, and only while all it shows still holds: a change,
// another view, another person, a session ended or run out each have their page drawn anew.
TEST(MeetingRoutes, TheHomeFromMemoryIsThePageOfItsViewWhileAllItShowsHolds) {
  RouteClient client;
  const Person ana = sign_up(client, "ana@example.com");
  const Person bia = sign_up(client, "bia@example.com");
  // The page of `path` again and again until one comes from memory (a page whose reads a write
  // overtook is not kept: the agenda writes what it found of a calendar); that one must be the page
  // given just before it.
  auto from_memory = [&](const Person& p, const std::string& path) {
    HttpResponse last = http_get(client, path, p.headers());
    for (int tries = 0; tries < 50; ++tries) {
      const int before = client.answered_from_memory();
      HttpResponse next = http_get(client, path, p.headers());
      if (client.answered_from_memory() > before) {
        EXPECT_EQ(next.status, 200) << path;
        EXPECT_EQ(next.body, last.body) << path;
        return next;
      }
      last = std::move(next);
    }
    ADD_FAILURE() << path << ": never answered from memory";
    return last;
  };
  auto shows = [](const HttpResponse& r, std::string_view text) { return r.body.find(text) != std::string::npos; };

  const HttpResponse first = from_memory(ana, "/");
  EXPECT_TRUE(shows(first, ana.csrf));
  create_meeting(client, ana, "Planejamento trimestral");
  EXPECT_TRUE(shows(http_get(client, "/", ana.headers()), "Planejamento trimestral"));
  EXPECT_TRUE(shows(from_memory(ana, "/"), "Planejamento trimestral"));

  // Each view its own page: a flash is shown once asked for, and never on the plain home after.
  EXPECT_TRUE(shows(from_memory(ana, "/?ok=saved"), "Salvo."));
  EXPECT_FALSE(shows(from_memory(ana, "/"), "Salvo."));
  EXPECT_FALSE(shows(from_memory(ana, "/?archived=1"), "Planejamento trimestral"));

  // Another person's home is her own, and a session that ended or ran out has no home.
  const HttpResponse hers = from_memory(bia, "/");
  EXPECT_TRUE(shows(hers, bia.csrf));
  EXPECT_FALSE(shows(hers, ana.csrf));
  EXPECT_FALSE(shows(hers, "Planejamento trimestral"));
  EXPECT_EQ(http_post_form(client, "/logout", form_body({{"csrf", ana.csrf}}), ana.headers()).status, 303);
  EXPECT_EQ(http_get(client, "/", ana.headers()).status, 303);
  from_memory(bia, "/");
  client.clock().set(client.app().now() + std::chrono::seconds(auth::SESSION_SECONDS + 1));
  EXPECT_EQ(http_get(client, "/", bia.headers()).status, 303);
}

// Each kind of write the home shows, made by one account, leaves another account's home answered
// from memory as it was kept; made by her, it ends hers at once: her next home is drawn anew, and
// shows it. The clock stands still, so nothing ends by time.
TEST(MeetingRoutes, AWriteEndsTheKeptHomeOfItsOwnAccountAlone) {
  RouteClient client;
  struct World {
    Person person;
    std::string email, draft, action, calendar;
  };
  auto world_of = [&](const std::string& email) {
    World w{sign_up(client, email), email, {}, {}, {}};
    w.draft = create_meeting(client, w.person, "Rascunho");
    const std::string reviewed = create_meeting(client, w.person, "Revisada");
    EXPECT_EQ(post_as(client, w.person, "/meetings/" + reviewed + "/finish", {}).status, 303);
    EXPECT_EQ(post_as(client, w.person, "/meetings/" + reviewed + "/actions", {{"body", "Tarefa aberta"}}).status, 303);
    ServerDb d(client);
    w.action = d.row("SELECT id FROM action_items WHERE meeting_id = ?1", {reviewed}).text(0);
    w.calendar = d.row(
                      "SELECT c.id FROM calendar_connections c JOIN users u ON u.id = c.owner_id "
                      "WHERE u.email = ?1 AND c.kind = 'demo'",
                      {email})
                     .text(0);
    return w;
  };
  World ana = world_of("ana@example.com");
  World bia = world_of("bia@example.com");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  using Path = std::function<std::string(const World&)>;
  // A write: the form of `path`, in her world, posted with `fields`.
  auto form = [&](Path path, Fields fields) {
    return std::function<void(World&)>([&client, path, fields](World& w) {
      const HttpResponse r = post_as(client, w.person, path(w), fields);
      EXPECT_EQ(r.status, 303) << path(w) << ": " << r.body;
    });
  };
  auto fixed = [](std::string path) { return Path([path](const World&) { return path; }); };
  auto of_draft = [](std::string what) {
    return Path([what](const World& w) { return "/meetings/" + w.draft + what; });
  };
  auto sign_in = [&](World& w) {
    const HttpResponse r =
        http_post_form(client, "/login", form_body({{"email", w.email}, {"password", "correct horse battery"}}));
    EXPECT_EQ(r.status, 303) << r.body;
  };
  struct Case {
    const char* what;
    std::function<void(World&)> write;
    const char* shows = nullptr;  // on her own home drawn anew
    int status = 200;
    std::function<void(World&)> after = {};  // for both, once the case is over
  } cases[] = {
      {"a new meeting", form(fixed("/meetings"), {{"title", "Nova reunião"}}), "Nova reunião"},
      {"a draft's details", form(of_draft("/details"), {{"title", "Rascunho renomeado"}}), "Rascunho renomeado"},
      {"a draft's participant",
       form(of_draft("/attendees"), {{"name", "Caio"}, {"email", "caio@example.com"}, {"consent", "on"}})},
      {"a draft's rough notes", form(of_draft("/notes"), {{"rough_notes", "Pontos a levar"}})},
      {"a task done", form([](const World& w) { return "/actions/" + w.action + "/done"; }, {})},
      {"a folder", form(fixed("/settings/folders"), {{"name", "Clientes"}}), "Clientes"},
      {"a template", form(fixed("/settings/templates"), {{"name", "Modelo novo"}, {"sections", "Resumo"}}),
       "Modelo novo"},
      {"a calendar hidden",
       form([](const World& w) { return "/calendar/connections/" + w.calendar + "/visible"; }, {})},
      {"the preferences", form(fixed("/settings/preferences"), {{"timezone", "Europe/Lisbon"}}), "Europe/Lisbon"},
      {"a sign-in", sign_in},
      {"a recording", form(of_draft("/capture/start"), {{"consent", "on"}}), "data-rec-banner", 200,
       form(of_draft("/capture/stop"), {{"sent", "all"}})},
      {"a sign-out", form(fixed("/logout"), {}), nullptr, 303},
  };
  // Her home as kept: drawn, then answered from memory (a draw whose reads a write of the agenda's
  // overtook is not kept, and the next one is).
  auto kept_home = [&](const World& w) {
    for (int tries = 0; tries < 3; ++tries) {
      const int before = client.answered_from_memory();
      HttpResponse r = http_get(client, "/", w.person.headers());
      if (client.answered_from_memory() > before) return r;
    }
    ADD_FAILURE() << "her home never came from memory";
    return HttpResponse{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse hers = kept_home(bia);
    c.write(ana);
    int before = client.answered_from_memory();
    const HttpResponse after_ana = http_get(client, "/", bia.person.headers());
    EXPECT_EQ(client.answered_from_memory(), before + 1) << "another account's write ended her kept home";
    EXPECT_EQ(after_ana.body, hers.body);

    c.write(bia);
    before = client.answered_from_memory();
    const HttpResponse after_hers = http_get(client, "/", bia.person.headers());
    EXPECT_EQ(client.answered_from_memory(), before) << "her own write left her home kept";
    EXPECT_EQ(after_hers.status, c.status);
    if (c.shows) {
      EXPECT_NE(after_hers.body.find(c.shows), std::string::npos) << after_hers.body;
    }
    if (c.after) {
      c.after(ana);
      c.after(bia);
    }
  }
}

TEST(MeetingRoutes, SessionAndCsrfComeFirst) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create_meeting(server, ana, "Reunião");

  auto anonymous = http_post_form(server, "/meetings/" + id + "/details", form_body({{"title", "x"}}));
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_TRUE(anonymous.header("location").value_or("").starts_with("/login?next="));
  auto anonymous_json = http_post_form(server, "/meetings/" + id + "/details", form_body({{"title", "x"}}), kJson);
  EXPECT_EQ(anonymous_json.status, 401);

  auto no_csrf =
      http_post_form(server, "/meetings/" + id + "/details", form_body({{"title", "Outro"}}), ana.headers(kJson));
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body, R"({"error":"Este formulário expirou. Recarregue a página e tente de novo."})");
  auto header_csrf = http_post_form(server, "/meetings/" + id + "/details", form_body({{"title", "Outro"}}),
                                    ana.headers({{"X-CSRF-Token", ana.csrf}}));
  EXPECT_EQ(header_csrf.status, 303);
  EXPECT_EQ(header_csrf.header("location"), "/meetings/" + id + "?ok=saved");
  ServerDb d(server);
  EXPECT_EQ(d.row("SELECT title, agenda FROM meetings WHERE id = ?1", {id}).text(0), "Outro");
}

TEST(MeetingRoutes, AnswersByAcceptHeader) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create_meeting(server, ana, "Reunião");
  auto plain = post_as(server, ana, "/meetings/" + id + "/archive", {{"archived", "on"}});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.header("location"), "/meetings/" + id + "?ok=archived");
  auto xhtml = post_as(server, ana, "/meetings/" + id + "/archive", {}, {{"Accept", "application/xhtml+xml"}});
  EXPECT_EQ(xhtml.status, 303);
  auto json = post_as(server, ana, "/meetings/" + id + "/archive", {}, kJson);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.body, R"({"ok":true})");
  ServerDb d(server);
  EXPECT_TRUE(d.row("SELECT archived_at FROM meetings WHERE id = ?1", {id}).is_null(0));

  // The flash of the redirect shows on the page it leads to.
  auto home = http_get(server, "/?ok=archived", ana.headers());
  EXPECT_NE(home.body.find("<p class=\"flash ok\" role=\"status\"><span aria-hidden=\"true\">✓</span> Feito.</p>"),
            std::string::npos);
}

TEST(MeetingRoutes, AnotherPersonsMeetingIsNotFound) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  Person bia = sign_up(server, "bia@example.com.br");
  std::string id = create_meeting(server, ana, "Só da Ana");
  auto page = post_as(server, bia, "/meetings/" + id + "/details", {{"title", "Invadido"}});
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("Não encontrado."), std::string::npos);
  for (const std::string& path : {"/meetings/" + id + "/notes", "/meetings/" + id + "/attendees",
                                  "/meetings/" + id + "/archive", "/meetings/" + id + "/finish"}) {
    auto r = post_as(server, bia, path, {{"name", "Intrusa"}, {"rough_notes", "x"}}, kJson);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error":"Não encontrado."})") << path;
  }
  ServerDb d(server);
  EXPECT_EQ(d.row("SELECT title FROM meetings WHERE id = ?1", {id}).text(0), "Só da Ana");
  EXPECT_EQ(d.row("SELECT count(*) FROM attendees", {}).i64(0), 0);
}

TEST(MeetingRoutes, ConsentRulesPerStatus) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create_meeting(server, ana, "Gravação");
  std::string base = "/meetings/" + id;
  auto added = post_as(server, ana, base + "/attendees", {{"name", "Caio"}, {"email", "caio@example.com"}});
  EXPECT_EQ(added.status, 303);
  EXPECT_EQ(added.header("location"), base + "?ok=attendee#att-h") << "back at the participants";
  ServerDb d(server);
  std::string caio = d.row("SELECT id FROM attendees WHERE meeting_id = ?1", {id}).text(0);

  struct Step {
    const char* status;
    const char* consent;  // "" posts no checkbox: clears
    long code;
    std::string body;
  };
  std::vector<Step> steps = {
      {"draft", "1", 200, R"({"ok":true})"},
      {"draft", "", 200, R"({"ok":true})"},
      {"live", "yes", 200, R"({"ok":true})"},
      {"live", "", 409, R"({"error":"Se alguém retirou o consentimento, pare a gravação."})"},
      {"review", "1", 409, R"({"error":"O consentimento só muda antes da gravação."})"},
      {"processing", "", 409, R"({"error":"O consentimento só muda antes da gravação."})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.status) + " consent=" + s.consent);
    d.run("UPDATE meetings SET status = ?1, consent_confirmed_at = '2025-03-04T12:00:00.000Z' WHERE id = ?2",
          {s.status, id});
    std::vector<std::pair<std::string, std::string>> fields;
    if (*s.consent) fields.emplace_back("consent", s.consent);
    auto r = post_as(server, ana, base + "/attendees/" + caio + "/consent", fields, kJson);
    EXPECT_EQ(r.status, s.code);
    EXPECT_EQ(r.body, s.body);
  }
  EXPECT_EQ(d.row("SELECT count(*) FROM audit_events WHERE meeting_id = ?1 AND action LIKE 'consent.%' AND detail = ?2",
                  {id, caio})
                .i64(0),
            3);

  // A plain form refused by a status rule answers the kind's status with the message.
  auto plain = post_as(server, ana, base + "/attendees", {{"name", "Tarde demais"}});
  EXPECT_EQ(plain.status, 409);
  EXPECT_NE(plain.body.find("Participantes só entram antes ou durante a gravação."), std::string::npos);
}

TEST(MeetingRoutes, FiftyAttendeesAndOneAddressOnce) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create_meeting(server, ana, "Assembleia");
  std::string path = "/meetings/" + id + "/attendees";
  auto first = post_as(server, ana, path, {{"name", "Dora"}, {"email", "dora@example.com"}, {"consent", "1"}}, kJson);
  EXPECT_EQ(first.status, 200);
  auto again = post_as(server, ana, path, {{"name", "Dora de novo"}, {"email", "DORA@example.com"}}, kJson);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"Essa pessoa já está na lista."})");

  ServerDb d(server);
  std::string owner = d.row("SELECT owner_id FROM meetings WHERE id = ?1", {id}).text(0);
  for (int i = 0; i < 48; ++i)
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    d.run(
        "INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) VALUES (?1, ?2, ?3, ?4, 'calendar', "
        "'2025-03-04T12:00:00.000Z')",
        {"a" + std::to_string(i), id, owner, "Convidado " + std::to_string(i)});
#pragma GCC diagnostic pop
  EXPECT_EQ(post_as(server, ana, path, {{"name", "Quinquagésima"}}, kJson).status, 200);
  auto over = post_as(server, ana, path, {{"name", "Demais"}}, kJson);
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body, R"({"error":"Uma reunião aceita até 50 participantes."})");
  auto bad = post_as(server, ana, path, {{"name", "Sem arroba"}, {"email", "nada"}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(d.row("SELECT count(*) FROM attendees WHERE meeting_id = ?1", {id}).i64(0), 50);
}

TEST(MeetingRoutes, StaleNotesRevisionIsAConflict) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create_meeting(server, ana, "Notas");
  std::string path = "/meetings/" + id + "/notes";
  auto saved = post_as(server, ana, path, {{"revision", "0"}, {"rough_notes", "primeira aba"}}, kJson);
  EXPECT_EQ(saved.status, 200);
  EXPECT_TRUE(std::regex_match(saved.body,
                               std::regex(R"(\{"revision":1,"saved_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})")))
      << saved.body;
  auto stale = post_as(server, ana, path, {{"revision", "+0"}, {"rough_notes", "segunda aba"}}, kJson);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"error":"Estas notas mudaram em outra aba. Copie seu texto e recarregue."})");
  auto stale_page = post_as(server, ana, path, {{"revision", "0"}, {"rough_notes", "segunda aba"}});
  EXPECT_EQ(stale_page.status, 409);
  EXPECT_NE(stale_page.body.find("Estas notas mudaram em outra aba. Copie seu texto e recarregue."), std::string::npos);
  // Without a usable revision the save is not checked.
  auto unchecked = post_as(server, ana, path, {{"revision", "x1"}, {"rough_notes", "terceira"}});
  EXPECT_EQ(unchecked.status, 303);
  EXPECT_EQ(unchecked.header("location"), "/meetings/" + id + "?ok=saved#notes-h");
  ServerDb d(server);
  auto note = d.row("SELECT rough_notes, revision, status FROM notes WHERE meeting_id = ?1", {id});
  EXPECT_EQ(note.text(0), "terceira");
  EXPECT_EQ(note.i64(1), 2);
  EXPECT_EQ(note.text(2), "draft");
}

// The notes hold 20,000 characters whatever bytes each takes: the form of the longest notes fits
// the route's limit fully encoded, a character more is the notes' own refusal, and a body past the
// route's limit is refused in Portuguese (as JSON to the autosave) before it is read.
TEST(MeetingRoutes, NotesAreCountedInCharactersNotBytes) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  const std::string id = create_meeting(server, ana, "Notas longas");
  const std::string path = "/meetings/" + id + "/notes";
  ServerDb d(server);
  auto stored = [&] { return d.row("SELECT rough_notes FROM notes WHERE meeting_id = ?1", {id}).text(0); };
  auto repeated = [](const std::string& character, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += character;
    return out;
  };
  const struct {
    const char* bytes;
    std::string character;
  } cases[] = {{"two", "é"}, {"three", "会"}, {"four", "😀"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes) + " bytes a character");
    const std::string longest = repeated(c.character, 20000);
    auto saved = post_as(server, ana, path, {{"rough_notes", longest}}, kJson);
    EXPECT_EQ(saved.status, 200) << saved.body.substr(0, 200);
    EXPECT_EQ(stored(), longest);
    auto over = post_as(server, ana, path, {{"rough_notes", longest + c.character}}, kJson);
    EXPECT_EQ(over.status, 422);
    EXPECT_EQ(over.body, R"({"error":"O texto das notas passa de 20000 caracteres."})");
    EXPECT_EQ(stored(), longest);
  }

  const std::string beyond = repeated("😀", 30000);  // 360,000 bytes encoded
  auto json = post_as(server, ana, path, {{"rough_notes", beyond}}, kJson);
  EXPECT_EQ(json.status, 413);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.body, R"({"error":"O envio passou do tamanho máximo e não foi salvo."})");
  // A plain post lands on the error page, which says it and leads back into the app, with the
  // navigation of every page of the signed-in person.
  auto plain = post_as(server, ana, path, {{"rough_notes", beyond}});
  EXPECT_EQ(plain.status, 413);
  EXPECT_EQ(plain.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(plain.body.find("<p>O envio passou do tamanho máximo e não foi salvo.</p>"), std::string::npos);
  EXPECT_NE(plain.body.find(R"(<a class="btn" href="/">Ir para as reuniões</a>)"), std::string::npos);
  EXPECT_NE(plain.body.find(R"(<li><a href="/calendar">Agenda</a></li>)"), std::string::npos);
  EXPECT_NE(plain.body.find(R"(<form method="post" action="/logout">)"), std::string::npos);
  EXPECT_NE(plain.body.find(R"(<dialog id="shortcuts")"), std::string::npos);
  EXPECT_EQ(stored(), repeated("😀", 20000));
}

// With search off (the start could not make a damaged index again), creating and renaming a
// meeting answer as ever, without the index; the next start that can write makes the index again,
// whether it finds it damaged or sound, and the meeting is found under its new title.
TEST(MeetingRoutes, WithSearchOffMeetingsAreWrittenAndFoundAfterTheNextStart) {
  const struct {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      {"a damaged index", testsupport::index_damages().front().apply},
      {"a sound index", [](const std::filesystem::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const core::Config config = testsupport::default_config(dir.path());
    // Each start of the server on the same data directory: the one before has gone.
    std::optional<RouteClient> server;
    server.emplace(config);
    Person ana = sign_up(*server, "ana@example.com");
    {
      auto held = server->app().conn();  // nobody writes meanwhile
      c.damage(server->database());
    }
    server.reset();
    server.emplace(config, [](app::AppParts& parts) { parts.search_on = false; });

    const std::string id = create_meeting(*server, ana, "Planejamento");
    auto renamed = post_as(*server, ana, "/meetings/" + id + "/details", {{"title", "Orçamento do piloto"}});
    EXPECT_EQ(renamed.status, 303) << renamed.body;
    EXPECT_EQ(renamed.header("location"), "/meetings/" + id + "?ok=saved");
    EXPECT_NE(http_get(*server, "/search?q=piloto", ana.headers()).body.find("A busca está indisponível"),
              std::string::npos);

    bool search_on = false;
    {
      auto conn = server->app().conn();
      auto updated = boot::update_database(*conn, std::chrono::system_clock::now());
      ASSERT_TRUE(updated);
      search_on = updated->search_on;
    }
    EXPECT_TRUE(search_on);
    server.reset();
    server.emplace(config, [search_on](app::AppParts& parts) { parts.search_on = search_on; });
    const std::string found = http_get(*server, "/search?q=or%C3%A7amento+piloto", ana.headers()).body;
    EXPECT_NE(found.find("/meetings/" + id), std::string::npos) << found;
    EXPECT_EQ(http_get(*server, "/search?q=planejamento", ana.headers()).body.find("/meetings/" + id),
              std::string::npos);
  }
}

TEST(MeetingRoutes, FinishAndDetailsRefusals) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create_meeting(server, ana, "Sem gravação");
  std::string base = "/meetings/" + id;
  EXPECT_EQ(post_as(server, ana, base + "/finish", {}).header("location"), base + "?ok=saved");
  auto twice = post_as(server, ana, base + "/finish", {}, kJson);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, R"({"error":"Não dá para passar de Em revisão para Em revisão."})");
  auto empty_title = post_as(server, ana, base + "/details", {{"title", "  "}}, kJson);
  EXPECT_EQ(empty_title.status, 422);
  EXPECT_EQ(empty_title.body, R"({"error":"Preencha o título."})");
}

TEST(MeetingRoutes, SearchIndexFoldsAccents) {
  RouteClient server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create_meeting(server, ana, "Reunião de orçamento");
  create_meeting(server, ana, "Almoço");
  ServerDb d(server);
  auto rows = d.c.query("SELECT meeting_id FROM note_search WHERE note_search MATCH '\"reuniao\"* \"orcam\"*'", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(0), id);
}

}  // namespace
