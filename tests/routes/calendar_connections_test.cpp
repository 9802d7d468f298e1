// The connections page and its forms against the real server over HTTP: the demo calendar's row,
// saving, hiding, refreshing and removing, other people's ids and missing tokens; adding feeds
// (from the stub server) and CalDAV accounts (from Radicale) through the form with its limits; and
// asking the host app's calendar bridge (the stub server) for an account.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/radicale.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "support/text.hpp"

namespace {

using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::ServerDb;
using testsupport::ServerProcess;

using testsupport::has;

// Looked for as a substring of the 422 page, so a change to the server's sentence has to be made
// here too.
constexpr std::string_view kBuiltinRefusal =
    "Esse calendário vem do próprio app. Você pode ocultá-lo, mas não remover.";
// Shared by the two limit tests, the add form and the host connect form. In both, the eleventh
// post is the one that gets it.
constexpr std::string_view kTooMany = "Muitas tentativas. Espere um pouco e tente de novo.";
// A calendar with no events and no name of its own: enough for an add to accept the address, and
// nothing in it that could supply a label.
constexpr std::string_view kFeed = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

// One signed-up person on a running server, with their database rows at hand.
struct Signed {
  // Held by reference, so the server must outlive this object. The tests declare the server first,
  // and locals are destroyed in reverse order.
  const ServerProcess& server;
  Person me;
  ServerDb db;
  // Members are initialised in the order they are declared: the sign-up creates the user, then the
  // database is opened, then this id is looked up. Moving it above `me` or `db` would query too
  // early.
  std::string owner;

  Signed(const ServerProcess& s, const std::string& email)
      : server(s),
        me(testsupport::sign_up(s, email)),
        db(s),
        owner(db.row("SELECT id FROM users WHERE email = ?1", {email}).text(0)) {}

  // Goes through post_as, which carries what the forms need to be accepted. A post meant to lack
  // the token has to call http_post_form directly, as the test on missing tokens does.
  HttpResponse post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields = {}) {
    return testsupport::post_as(server, me, path, std::move(fields));
  }
  HttpResponse get(const std::string& target) { return testsupport::http_get(server.url(), target, me.headers()); }
  // The page, which also creates the configured built-in connection.
  std::string page(const std::string& target = "/calendar/connections") {
    // A failed status is recorded with EXPECT and the body is still returned: the fatal ASSERT
    // macros of GoogleTest work only in functions that return void.
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    return r.body;
  }
  std::string builtin_id(std::string_view kind) {
    // The row of the built-in connection is created by loading the page, so this load must come
    // before the query.
    page();
    return db.row("SELECT id FROM calendar_connections WHERE owner_id = ?1 AND kind = ?2", {owner, std::string(kind)})
        .text(0);
  }
  // label, color, visible of a connection.
  db::Row state(const std::string& id) {
    // Callers read the columns by position: text(0) is the label, i64(1) the colour and i64(2) the
    // visibility. A new column belongs at the end.
    return db.row("SELECT label, color, visible FROM calendar_connections WHERE id = ?1", {id});
  }
  // The built-in connection counts too once the page has been loaded: 1 for the demo calendar
  // alone, 2 after one feed is added.
  std::int64_t connections() {
    return db.row("SELECT count(*) FROM calendar_connections WHERE owner_id = ?1", {owner}).i64(0);
  }
};

TEST(ConnectionRoutes, DemoCalendarRowSaveRemoveAndRefresh) {
  const std::map<std::string, std::string> kDemo = {{"TALLYROOM_CALENDAR_PROVIDER", "fake"}};
  ServerProcess server(kDemo);
  Signed ana(server, "ana@example.com");

  const std::string page = ana.page();
  EXPECT_TRUE(has(page, R"(value="Agenda de demonstração")")) << page;
  EXPECT_TRUE(has(page, "Demonstração · "));
  // The demo calendar is the person's sole connection here, so a delete form anywhere on the page
  // would be its own.
  EXPECT_FALSE(has(page, "/delete\""));
  // The forms that ask the host app for an account belong to the bridge provider, and this server
  // runs with the fake one.
  EXPECT_FALSE(has(page, "/calendar/connections/host/"));
  const std::string demo = ana.builtin_id("demo");
  // 36 is the length of a UUID written with its hyphens. The check is fatal because the paths
  // below are built from this id.
  ASSERT_EQ(demo.size(), 36u);

  // The built-in connection cannot be removed: the page again at 422, the row stays.
  auto removed = ana.post("/calendar/connections/" + demo + "/delete");
  EXPECT_EQ(removed.status, 422);
  EXPECT_TRUE(has(removed.body, kBuiltinRefusal)) << removed.body;
  EXPECT_TRUE(has(removed.body, R"(<h1>Calendários</h1>)"));
  EXPECT_EQ(ana.connections(), 1);

  // A label with "<", colour "+7" and no `visible`: saved, hidden, and escaped on the page.
  auto saved = ana.post("/calendar/connections/" + demo, {{"label", "Minha <agenda>"}, {"color", "+7"}});
  // A successful form answers with a redirect whose `ok` key names the message. The text itself is
  // written by the page that the redirect leads to.
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header("location"), "/calendar/connections?ok=calendar-saved");
  // The database keeps the label exactly as typed. Escaping happens when the page is written,
  // which the checks on `after` confirm.
  EXPECT_EQ(ana.state(demo).text(0), "Minha <agenda>");
  EXPECT_EQ(ana.state(demo).i64(1), 7);
  // A browser leaves an unticked checkbox out of the form, so a missing `visible` means hidden,
  // not "leave as it was".
  EXPECT_EQ(ana.state(demo).i64(2), 0);
  std::string after = ana.page("/calendar/connections?ok=calendar-saved");
  EXPECT_TRUE(has(after, R"(value="Minha &lt;agenda&gt;")"));
  // The raw text must appear nowhere, since one unescaped copy beside an escaped one would still
  // pass the check above.
  EXPECT_FALSE(has(after, "Minha <agenda>"));
  EXPECT_TRUE(has(after, "Calendário atualizado."));
  EXPECT_TRUE(has(after, R"(<option value="7" selected>Amarelo</option>)"));

  // A colour outside 0..9 keeps the old one; a blank label keeps the old label; `visible` shows it.
  EXPECT_EQ(ana.post("/calendar/connections/" + demo, {{"label", "  "}, {"color", "10"}, {"visible", "on"}}).status,
            303);
  // The post succeeded although two of its fields were unusable: each of those falls back to its
  // stored value, while the valid `visible` in the same form is applied. 10 is the first number
  // past the range.
  EXPECT_EQ(ana.state(demo).text(0), "Minha <agenda>");
  EXPECT_EQ(ana.state(demo).i64(1), 7);
  EXPECT_EQ(ana.state(demo).i64(2), 1);

  // A label over 80 characters: the page at 422 with the sentence, nothing changed.
  auto long_label = ana.post("/calendar/connections/" + demo, {{"label", std::string(81, 'a')}, {"color", "1"}});
  // One character over the limit. Unlike a blank label, a label that is too long refuses the whole
  // form, so the valid colour 1 sent with it is not stored and 7 remains.
  EXPECT_EQ(long_label.status, 422);
  EXPECT_TRUE(has(long_label.body, "o nome passa de 80 caracteres.")) << long_label.body;
  EXPECT_EQ(ana.state(demo).i64(1), 7);

  // The refresh form needs no fields beyond those post_as adds. The connection is named by the
  // path.
  auto refreshed = ana.post("/calendar/connections/" + demo + "/refresh");
  EXPECT_EQ(refreshed.status, 303);
  EXPECT_EQ(refreshed.header("location"), "/calendar/connections?ok=calendar-refreshed");
  EXPECT_TRUE(has(ana.page("/calendar/connections?ok=calendar-refreshed"), "Vamos ler esse calendário de novo agora."));
}

TEST(ConnectionRoutes, VisibilityReturnsToTheAgendaOnly) {
  const std::map<std::string, std::string> kDemo = {{"TALLYROOM_CALENDAR_PROVIDER", "fake"}};
  ServerProcess server(kDemo);
  Signed ana(server, "ana@example.com");
  const std::string demo = ana.builtin_id("demo");

  // One post of the visibility form, with the redirect and the stored value expected from it.
  struct Case {
    // Without a value the field is left out of the form altogether, which is a different request
    // from sending it empty.
    std::optional<std::string> back;
    std::string visible;
    std::string location;
    std::int64_t stored;
  };
  // The first two rows and "/calendar" itself are agenda addresses and are kept. Browsers read
  // "//evil" as another host and a backslash as a slash, so those rows fall back to "/calendar",
  // as do a full address and a local page that is not the agenda. For `visible`, "1", "true",
  // "yes" and "on" show the calendar; "no", "0" and the empty text hide it.
  const std::vector<Case> cases = {
      {"/calendar?view=day&date=2026-03-05", "1", "/calendar?view=day&date=2026-03-05", 1},
      {"/calendar?view=list", "no", "/calendar?view=list", 0},
      {"//evil", "true", "/calendar", 1},
      {"//evil/calendar?x=1", "", "/calendar", 0},
      {"/calendar\\evil", "yes", "/calendar", 1},
      {"https://evil.example/calendar", "on", "/calendar", 1},
      {"/meetings/abc", "1", "/calendar", 1},
      {"/calendar", "0", "/calendar", 0},
      {std::nullopt, "1", "/calendar", 1},
  };
  // The rows share one connection, so each starts from the visibility that the row before it
  // stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> fields = {{"visible", c.visible}};
    if (c.back) fields.emplace_back("back", *c.back);
    auto r = ana.post("/calendar/connections/" + demo + "/visible", fields);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), c.location);
    // Checked for the refused return addresses too: a bad `back` changes where the browser goes,
    // not whether the choice is saved.
    EXPECT_EQ(ana.state(demo).i64(2), c.stored);
  }
}

TEST(ConnectionRoutes, OtherPeoplesIdsAndMissingTokensChangeNothing) {
  const std::map<std::string, std::string> kDemo = {{"TALLYROOM_CALENDAR_PROVIDER", "fake"}};
  ServerProcess server(kDemo);
  Signed ana(server, "ana@example.com");
  // Both people are on one server and Bruno is properly signed in, so what he is refused below
  // depends on who owns the row.
  Signed bruno(server, "bruno@example.com");
  const std::string demo = ana.builtin_id("demo");
  const std::string base = "/calendar/connections/" + demo;

  // Bruno's forms on Ana's connection are not found.
  for (const std::string& path : {base, base + "/visible", base + "/refresh", base + "/delete"}) {
    SCOPED_TRACE(path);
    // Bruno's post carries his own valid token, so the 404 comes from the ownership of the
    // connection and not from the token check. The fields would be a valid save on a connection of
    // his.
    auto r = bruno.post(path, {{"label", "Dele"}, {"color", "3"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(has(r.body, "Não encontrado."));
  }
  // The same refusal for a client that asks for JSON: status and sentence stay, only the wrapping
  // changes.
  auto as_json = testsupport::post_as(server, bruno.me, base + "/refresh", {}, {{"Accept", "application/json"}});
  EXPECT_EQ(as_json.status, 404);
  EXPECT_EQ(as_json.body, R"({"error":"Não encontrado."})");

  // Without the token, or from another origin, every form is refused before it acts.
  const std::vector<std::string> paths = {base,
                                          base + "/visible",
                                          base + "/refresh",
                                          base + "/delete",
                                          "/calendar/connections",
                                          "/calendar/connections/host/google"};
  // The fields for saving and for adding are sent together, so that a missing token is what stands
  // between these posts and a change.
  const std::string fields = testsupport::form_body(
      {{"label", "Mudado"}, {"color", "3"}, {"kind", "ics"}, {"address", "https://example.com/a.ics"}});
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Ana's session headers go along, so she counts as signed in. Signed out, the answer would be
    // the redirect to the login page checked further down.
    auto bare = testsupport::http_post_form(server.url(), path, fields, ana.me.headers());
    EXPECT_EQ(bare.status, 403);
    EXPECT_TRUE(has(bare.body, "Este formulário expirou. Recarregue a página e tente de novo."));
    // The opposite case: this post goes through post_as like the accepted ones, and the foreign
    // Origin header alone turns it into a 403.
    auto foreign = testsupport::post_as(server, ana.me, path, {{"label", "Mudado"}, {"color", "3"}},
                                        {{"Origin", "https://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
  }
  // Label, colour and visibility are still those the row was created with, after Bruno's posts and
  // both kinds of refused post by Ana.
  EXPECT_EQ(ana.state(demo).text(0), "Agenda de demonstração");
  EXPECT_EQ(ana.state(demo).i64(1), 0);
  EXPECT_EQ(ana.state(demo).i64(2), 1);
  // One count covers two outcomes: no add created a row and no delete removed the demo calendar.
  EXPECT_EQ(ana.connections(), 1);

  // Signed out: the page and the forms send the browser to the login page.
  auto page = testsupport::http_get(server.url(), "/calendar/connections");
  EXPECT_EQ(page.status, 303);
  // The page asked for travels in `next`, percent-encoded, so that its slashes are part of the
  // value.
  EXPECT_EQ(page.header("location"), "/login?next=%2Fcalendar%2Fconnections");
  // This post has neither a session nor a token, and it gets the redirect instead of the 403:
  // being signed out is decided before the token is looked at.
  EXPECT_EQ(testsupport::http_post_form(server.url(), base + "/delete", "").status, 303);

  // The old settings forms read nothing and send everyone to the page.
  for (const char* path : {"/settings/calendar/connect", "/settings/calendar/disconnect"}) {
    // No session, no token and no body, yet the answer is a redirect to the connections page and
    // not to the login page.
    testsupport::HttpRequest bare{.method = "POST", .path = path};
    auto r = testsupport::http_call(server.url(), bare);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.header("location"), "/calendar/connections");
  }
}

TEST(ConnectionRoutes, AddingFeedsWithTheirRefusals) {
  teststub::StubServer stub;
  ServerProcess server({{"TALLYROOM_CALENDAR_PROVIDER", "fake"}, {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}});
  Signed ana(server, "ana@example.com");
  // The word in the query marks the private part of the address. The checks below look for it in
  // answers, audit rows, stored errors and the server's output.
  const std::string address = stub.url("/feed.ics?token=SEGREDO-DO-FEED");

  // The steps run in order against one account and one stub, and they depend on each other: "the
  // same feed again" is refused because "added" came before it.
  struct Step {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    // Set where the server gets as far as reading the feed. The other steps are refused on their
    // fields alone or as a duplicate.
    std::optional<teststub::Answer> answer;
    long status;
    std::string text;  // the flash or the error on the page
  };
  // The statuses tell the stages apart: 422 for a form refused as posted, 409 for an address that
  // was read but gave no calendar, 303 for a connection made. The 409 step leaves nothing behind,
  // since the next step adds that same address without being called a duplicate.
  const std::vector<Step> steps = {
      {"kind in capitals",
       {{"kind", "ICS"}, {"address", address}},
       std::nullopt,
       422,
       "Escolha um tipo de calendário."},
      {"no kind", {{"address", address}}, std::nullopt, 422, "Escolha um tipo de calendário."},
      {"address with a space",
       {{"kind", "ics"}, {"address", "https://exemplo.com/a b.ics"}},
       std::nullopt,
       422,
       "Cole o endereço completo do calendário, começando com https:// ou webcal://."},
      {"not a calendar",
       {{"kind", "ics"}, {"address", address}},
       teststub::Answer{.status = 200, .body = "<html>login</html>"},
       409,
       "Não consegui ler esse link: Esse link não devolveu um calendário (.ics). Confira se copiou o endereço iCal."},
      {"added",
       {{"kind", "ics"}, {"label", ""}, {"address", address}},
       teststub::Answer{.status = 200, .body = std::string(kFeed)},
       303,
       ""},
      {"the same feed again",
       {{"kind", "ics"}, {"address", address}},
       std::nullopt,
       422,
       "Esse calendário já está conectado."},
      {"caldav without password",
       {{"kind", "caldav"}, {"address", stub.url("/dav/")}, {"username", "ana"}},
       std::nullopt,
       422,
       "Informe o usuário e a senha de app da conta."},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The answer has to be waiting before the post, because the server reads the feed while it
    // handles the form and reports the result in the same response.
    if (s.answer) stub.push(*s.answer);
    auto r = ana.post("/calendar/connections", s.fields);
    EXPECT_EQ(r.status, s.status);
    if (s.status == 303) {
      EXPECT_EQ(r.header("location"), "/calendar/connections?ok=calendar");
    } else {
      EXPECT_TRUE(has(r.body, s.text)) << r.body;
      EXPECT_TRUE(has(r.body, R"(<p class="flash err" role="alert">)"));
    }
    // Holds for the refusals as well. No step posts a `card`; with one, the typed address does
    // come back in its form, as ARefusedAddComesBackInItsCard expects.
    EXPECT_FALSE(has(r.body, "SEGREDO"));
  }
  const std::string page = ana.page("/calendar/connections?ok=calendar");
  EXPECT_TRUE(has(page, "Calendário conectado."));
  // The label was posted empty and the feed gives no name, so the connection gets this general
  // one.
  EXPECT_TRUE(has(page, R"(value="Calendário" maxlength="80" required)"));
  EXPECT_TRUE(has(page, "Link iCal · "));
  // The demo calendar and one feed, although the same address was posted several times.
  EXPECT_EQ(ana.connections(), 2);

  // The feed's private token is in no log line, error text or audit row.
  const auto audit = ana.db.row("SELECT count(*), coalesce(group_concat(detail), '') FROM audit_events");
  EXPECT_FALSE(has(audit.text(1), "SEGREDO"));
  EXPECT_EQ(ana.db.row("SELECT count(*) FROM calendar_connections WHERE last_error LIKE '%SEGREDO%'").i64(0), 0);
  for (const std::string& line : server.lines()) EXPECT_FALSE(has(line, "SEGREDO")) << line;
  EXPECT_FALSE(has(server.err(), "SEGREDO"));

  // The eleventh add within ten minutes is refused, whatever the earlier ones gave.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ana.post("/calendar/connections", {{"kind", "ICS"}}).status, 422);
  // A new address with a valid kind, so nothing but the limit can refuse it.
  auto limited = ana.post("/calendar/connections", {{"kind", "ics"}, {"address", stub.url("/other.ics")}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(has(limited.body, kTooMany));
  EXPECT_EQ(ana.connections(), 2);
}

// "Atualizar" reads a feed again at once, also on the home page: its "Hoje na agenda", kept while
// what it read holds, shows the feed's new title right after each refresh.
TEST(ConnectionRoutes, ARefreshEndsWhatTheHomeKeptOfTodaysAgenda) {
  teststub::StubServer stub;
  ServerProcess server(std::map<std::string, std::string>{{"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}});
  Signed ana(server, "ana@example.com");
  // One event of today that is not over, whatever the hour and the zone: it began a minute ago.
  auto feed = [](const std::string& title) {
    // Whole seconds, because fmt would print a fraction for a finer clock and an iCalendar time
    // has no place for one.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The final Z marks the time as UTC, so the feed needs no time zone definition.
    const auto utc = [](std::chrono::sys_seconds t) { return fmt::format("{:%Y%m%dT%H%M%SZ}", t); };
    // Asked for at 12:00:00 UTC, the event runs from 11:59:00 to 12:30:00. Just after midnight it
    // began yesterday but still reaches into today.
    return teststub::Answer{
        .status = 200,
        .body = fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:e1\r\nDTSTAMP:{}\r\n"
                            "DTSTART:{}\r\nDTEND:{}\r\nSUMMARY:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                            utc(now), utc(now - std::chrono::minutes(1)), utc(now + std::chrono::minutes(30)), title)};
  };
  std::string title = "Revisão antes";
  // A fallback and not a single queued answer, because the test does not fix how often the feed is
  // read.
  stub.set_fallback(feed(title));
  ASSERT_EQ(
      ana.post("/calendar/connections", {{"kind", "ics"}, {"label", "Feed"}, {"address", stub.url("/f.ics")}}).status,
      303);
  // The kind picks the feed, so a built-in row of the same person cannot be taken for it.
  const std::string id =
      ana.db.row("SELECT id FROM calendar_connections WHERE owner_id = ?1 AND kind = 'ics'", {ana.owner}).text(0);
  // From the second round on, the page shown before the refresh must carry the title that the
  // previous refresh brought in, so keeping and ending are both tested repeatedly.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // This load is needed as well as checked: it gives the home page something to keep. Without it
    // the refresh would have nothing to end and the last check would prove little.
    const std::string before = ana.page("/");
    EXPECT_TRUE(has(before, "Hoje na agenda")) << before;
    EXPECT_TRUE(has(before, title)) << before;
    title = fmt::format("Revisão depois {}", round);
    // The new title is in place before the refresh is posted, so whichever read follows can find
    // it. Each round's title is different, which makes a page still showing an earlier one fail.
    stub.set_fallback(feed(title));
    EXPECT_EQ(ana.post(fmt::format("/calendar/connections/{}/refresh", id)).status, 303);
    // Loaded with no pause or retry: the first home page after the redirect must already be right.
    EXPECT_TRUE(has(ana.page("/"), title)) << "the home page right after the refresh";
  }
}

// A refused add comes back in the card that posted it, open, with the name, address and user as
// typed (the password never), the field in error marked and its reason beside it; the other
// cards stay closed and empty.
TEST(ConnectionRoutes, ARefusedAddComesBackInItsCard) {
  teststub::StubServer stub;
  ServerProcess server({{"TALLYROOM_CALENDAR_PROVIDER", "fake"}, {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}});
  Signed ana(server, "ana@example.com");
  // This token is deliberately not the marker word searched for below, because the address is
  // expected back in the form. The marker is used for the password instead.
  const std::string feed = stub.url("/meu.ics?token=do-feed");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<teststub::Answer> answer;
    long status;
    // `card` is the value of the hidden input that names the card, and `field` is the name of the
    // input that must be marked as wrong.
    std::string card, field;
    // Pieces of markup that must stand inside the reopened card, in their escaped form.
    std::vector<std::string> kept;
  };
  // Each case fails on a different input: the address after it was read, the password when it is
  // empty, and the user when just the password is given. The first label contains "<P>" to show
  // that a value put back into the form is escaped.
  const std::vector<Case> cases = {
      {"a feed that is no calendar",
       {{"card", "proton"}, {"kind", "ics"}, {"label", "Trabalho <P>"}, {"address", feed}},
       teststub::Answer{.status = 200, .body = "<html>login</html>"},
       409,
       "proton",
       "address",
       {R"(name="label" value="Trabalho &lt;P&gt;")", fmt::format(R"(value="{}")", feed)}},
      {"a CalDAV account without its password",
       {{"card", "icloud"},
        {"kind", "caldav"},
        {"label", "Casa"},
        {"address", "https://cal.exemplo.com/dav/"},
        {"username", "ana@exemplo.com"},
        {"password", ""}},
       std::nullopt,
       422,
       "icloud",
       "password",
       {R"(name="label" value="Casa")", R"(value="https://cal.exemplo.com/dav/")",
        R"(name="username" required maxlength="320" autocomplete="username" spellcheck="false" value="ana@exemplo.com")"}},
      {"a CalDAV account with a password but no user",
       {{"card", "caldav"}, {"kind", "caldav"}, {"address", "https://cal.exemplo.com/dav/"}, {"password", "SEGREDO"}},
       std::nullopt,
       422,
       "caldav",
       "username",
       {R"(value="https://cal.exemplo.com/dav/")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) stub.push(*c.answer);
    auto r = ana.post("/calendar/connections", c.fields);
    ASSERT_EQ(r.status, c.status);
    const std::size_t open = r.body.find(R"(<details class="prov" open>)");
    ASSERT_NE(open, std::string::npos) << r.body;
    // Counted over the whole page, so a second card left open fails even if the right one is open
    // too.
    EXPECT_EQ(testsupport::occurrences(r.body, R"(<details class="prov" open>)"), 1u);
    // Cuts from the opening tag to the next closing one, so that the checks below cannot be met by
    // another card. It relies on a card having no details element nested inside it.
    const std::string card = r.body.substr(open, r.body.find("</details>", open) - open);
    EXPECT_TRUE(has(card, fmt::format(R"(<input type="hidden" name="card" value="{}">)", c.card))) << card;
    for (const std::string& kept : c.kept) EXPECT_TRUE(has(card, kept)) << kept << "\n" << card;
    // The part [^>]* cannot leave the input's own tag, so the mark must sit on the named field.
    // The paragraph with the reason has to follow directly, and its id is the one that
    // aria-describedby points to.
    EXPECT_TRUE(std::regex_search(card, std::regex("name=\"" + c.field +
                                                   "\"[^>]*aria-invalid=\"true\" aria-describedby=\"form-error\">"
                                                   "</label><p class=\"field-error\" id=\"form-error\">")))
        << card;
    EXPECT_EQ(testsupport::occurrences(r.body, "aria-invalid"), 1u);
    // The last case posts this word as its password. The user name was what was missing, but the
    // password still has to be typed again.
    EXPECT_FALSE(has(r.body, "SEGREDO"));
  }
  EXPECT_EQ(ana.connections(), 1);  // the demo calendar only
}

TEST(ConnectionRoutes, TwentyConnectionsRefuseEveryAdd) {
  ServerProcess server({{"TALLYROOM_CALENDAR_PROVIDER", "fake"}, {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}});
  Signed ana(server, "ana@example.com");
  ana.page();  // the demo calendar is the first
  // Runs from 1 to 19, which with the demo calendar makes 20. The rows go straight into the
  // database because the form itself refuses the eleventh add within ten minutes.
  for (int i = 1; i < 20; ++i)
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    ana.db.run(
        "INSERT INTO calendar_connections (id, owner_id, kind, label, created_at) VALUES (?1, ?2, 'ics', ?3, ?4)",
        {"c" + std::to_string(i), ana.owner, "Feed " + std::to_string(i), "2025-01-01T00:00:00.000Z"});
#pragma GCC diagnostic pop
  // A valid feed, an unknown kind and an empty form all get the same sentence, so the number of
  // connections is checked before the fields. Three posts also stay well below the limit on adds.
  for (const auto& fields : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"kind", "ics"}, {"address", "https://exemplo.com/a.ics"}}, {{"kind", "nada"}}, {}}) {
    auto r = ana.post("/calendar/connections", fields);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r.body, "Você chegou a 20 calendários. Remova um antes de adicionar outro.")) << r.body;
  }
  EXPECT_EQ(ana.connections(), 20);
}

TEST(ConnectionRoutes, CaldavAccountFromRadicale) {
  // Declared before the Radicale server that keeps its files here, so the directory is removed
  // after that server is gone.
  testsupport::TempDir peer;
  testradicale::Radicale radicale(peer.path(), "ana", "senha-de-app");
  // Fatal, because everything below needs the peer to be running.
  ASSERT_EQ(radicale.error(), "");
  // 201 means the collection was created. The account gets one collection for events and one for
  // tasks.
  ASSERT_EQ(radicale.mkcalendar("/ana/trabalho/", "Trabalho", "VEVENT"), 201);
  ASSERT_EQ(radicale.mkcalendar("/ana/tarefas/", "Tarefas", "VTODO"), 201);
  ServerProcess server({{"TALLYROOM_CALENDAR_PROVIDER", "fake"}, {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}});
  Signed ana(server, "ana@example.com");

  // The form is complete, so the refusal comes from the account: a 409 like a feed that cannot be
  // read, with the peer's own HTTP status at the end of the sentence.
  auto refused =
      ana.post("/calendar/connections",
               {{"kind", "caldav"}, {"address", radicale.url("/")}, {"username", "ana"}, {"password", "errada"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(has(refused.body,
                  "Não consegui entrar nessa conta CalDAV: Usuário ou senha recusados. Use uma senha de "
                  "app, não a senha da conta. (HTTP 401)"))
      << refused.body;

  // The user name has spaces around it and the label is empty. The login succeeds, so the spaces
  // are dropped before the name is used.
  auto added = ana.post("/calendar/connections", {{"kind", "caldav"},
                                                  {"label", ""},
                                                  {"address", radicale.url("/")},
                                                  {"username", " ana "},
                                                  {"password", "senha-de-app"}});
  EXPECT_EQ(added.status, 303) << added.body;
  EXPECT_EQ(added.header("location"), "/calendar/connections?ok=calendar");
  auto row =
      ana.db.row("SELECT label, kind FROM calendar_connections WHERE owner_id = ?1 AND kind = 'caldav'", {ana.owner});
  // With no label given, the account is called by its user name, already trimmed.
  EXPECT_EQ(row.text(0), "ana");
  const std::string page = ana.page();
  EXPECT_TRUE(has(page, "CalDAV · "));
  // The demo calendar has no delete form, so a match here belongs to the account just added.
  EXPECT_EQ(std::regex_search(page, std::regex(R"(/calendar/connections/[0-9a-f-]{36}/delete)")), true);
  for (const std::string& line : server.lines()) EXPECT_FALSE(has(line, "senha-de-app")) << line;
  EXPECT_FALSE(has(server.err(), "senha-de-app"));
  // Searches for just the first part of the password, which also catches a shortened copy of it.
  EXPECT_FALSE(has(ana.db.row("SELECT coalesce(group_concat(detail), '') FROM audit_events").text(0), "senha"));
}

TEST(ConnectionRoutes, HostAppConnectThroughTheBridge) {
  teststub::StubServer bridge;
  // The configured address is that of the events. The connect call checked below goes to
  // /v1/calendar/connect, so the server derives it by replacing the last part of the path.
  ServerProcess server({{"TALLYROOM_CALENDAR_PROVIDER", "bridge"},
                        {"TALLYROOM_CALENDAR_BRIDGE_URL", bridge.url("/v1/calendar/events")},
                        {"TALLYROOM_CALENDAR_BRIDGE_TOKEN", "ponte-secreta"}});
  Signed ana(server, "ana@example.com");

  const std::string page = ana.page();
  EXPECT_TRUE(has(page, R"(value="Mac e Orlim Quorla")"));
  EXPECT_TRUE(has(page, "Calendário do Mac (iCloud, Exchange, Google e outras contas do app Calendário)"));
  EXPECT_FALSE(has(page, "/delete\""));
  EXPECT_TRUE(has(page, R"(action="/calendar/connections/host/google")"));
  EXPECT_TRUE(has(page, R"(action="/calendar/connections/host/microsoft")"));

  // The bridge's connect calls; the home page of the sign-up already read its events.
  auto connects = [&] {
    // Returns a fresh copy of the calls so far, so it has to be called again after each post.
    // `seen` does not grow with later requests.
    std::vector<teststub::Request> out;
    for (auto& r : bridge.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  };
  // An empty 204 is enough for the bridge to accept the request. It has to be queued before the
  // form is posted.
  bridge.push({.status = 204});
  auto ok = ana.post("/calendar/connections/host/google");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header("location"), "/calendar/connections?ok=host-connect");
  auto seen = connects();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/calendar/connect");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer ponte-secreta");
  // The path uses a short name and the bridge gets its own: "google" becomes "google-workspace",
  // and "microsoft" becomes "microsoft-365" further down.
  EXPECT_EQ(seen[0].body, R"({"provider":"google-workspace"})");
  EXPECT_TRUE(has(ana.page("/calendar/connections?ok=host-connect"), "Abrimos o navegador pelo Orlim Quorla."));

  bridge.push({.status = 500});
  auto refused = ana.post("/calendar/connections/host/microsoft");
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(has(refused.body, "O Orlim Quorla não respondeu: O Orlim Quorla recusou a chamada. (HTTP 500)"))
      << refused.body;
  // The refused call did reach the bridge, so it is the second one recorded.
  ASSERT_EQ(connects().size(), 2u);
  EXPECT_EQ(connects()[1].body, R"({"provider":"microsoft-365"})");

  // Unknown providers are not found and reach no bridge; they count against the limit all the same.
  for (const std::string provider : {"icloud", "Google"})
    EXPECT_EQ(ana.post("/calendar/connections/host/" + provider).status, 404) << provider;
  // Google, Microsoft, the two unknown names above and these six make ten. The capital in "Google"
  // is enough to make it unknown.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ana.post("/calendar/connections/host/nada").status, 404);
  // A provider that worked at the start of the test, so the limit is the sole reason to refuse it
  // now.
  auto limited = ana.post("/calendar/connections/host/google");
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(has(limited.body, kTooMany));
  // Still the two calls from before: neither the 404 answers nor the 429 led to a request.
  EXPECT_EQ(connects().size(), 2u);
}

TEST(ConnectionRoutes, HostAppConnectWithoutTheBridgeIsNotFound) {
  const std::map<std::string, std::string> kDemo = {{"TALLYROOM_CALENDAR_PROVIDER", "fake"}};
  ServerProcess server(kDemo);
  Signed ana(server, "ana@example.com");
  // The provider name is valid and the post carries its token. It is the server's configuration
  // that makes the path unknown.
  auto r = ana.post("/calendar/connections/host/google");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(has(r.body, "Não encontrado."));
  EXPECT_FALSE(has(ana.page(), "/calendar/connections/host/"));
}

}  // namespace
