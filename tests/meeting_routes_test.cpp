// The meeting form routes against the real server.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "db.hpp"
#include "support.hpp"

namespace {

using testsupport::form_body;
using testsupport::HeaderList;
using testsupport::http_get;
using testsupport::http_post_form;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

// Names both types. The routes for an existing meeting answer this with JSON, while creating a
// meeting still redirects or shows the HTML page.
const HeaderList kJson = {{"Accept", "text/html, application/json"}};

// A signed-up person with their cookie and CSRF token.
struct Person {
  // Value of the tr_session cookie; empty if the sign-up answer set none.
  std::string token;
  // Token from the hidden form field of the home page; empty if the page has no such field, and
  // then post() sends an empty one.
  std::string csrf;

  // Puts the session cookie first and appends the extra headers, so a test can add an Accept or
  // X-CSRF-Token header to a signed-in request.
  HeaderList headers(const HeaderList& extra = {}) const {
    HeaderList h{{"Cookie", "tr_session=" + token}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
};

// Signs a person up (each from their own client address, so the sign-up limit is not shared)
// and reads the CSRF token from the home page.
Person sign_up(const ServerProcess& server, const std::string& email, const std::string& zone = "America/Sao_Paulo") {
  auto r = http_post_form(server.url(), "/signup",
                          form_body({{"email", email}, {"name", "Pessoa"}, {"password", "correct horse battery"},
                                     {"timezone", zone}}),
                          {{"X-Forwarded-For", "10.0.0." + std::to_string(email.size())}});
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns a Person. A failed sign-up is recorded and the test goes on with empty fields.
  EXPECT_EQ(r.status, 303) << r.body;
  Person p;
  p.token = r.cookie("tr_session").value_or("");
  auto home = http_get(server.url(), "/", p.headers());
  EXPECT_EQ(home.status, 200) << home.body;
  std::smatch m;
  static const std::regex field(R"re(name="csrf" value="([^"]+)")re");
  if (std::regex_search(home.body, m, field)) p.csrf = m[1].str();
  return p;
}

// Posts the fields with the person's CSRF token first.
HttpResponse post(const ServerProcess& server, const Person& p, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> fields, const HeaderList& extra = {}) {
  // fields is taken by value, so the token goes into a copy and the caller's list stays as it was.
  fields.insert(fields.begin(), {"csrf", p.csrf});
  return http_post_form(server.url(), path, form_body(fields), p.headers(extra));
}

// The id of a meeting created through the form.
std::string create(const ServerProcess& server, const Person& p, const std::string& title) {
  auto r = post(server, p, "/meetings", {{"title", title}});
  std::smatch m;
  // Captures the 36 characters of hex digits and dashes between the path and the ok=created flash.
  static const std::regex location("^/meetings/([0-9a-f-]{36})\\?ok=created$");
  std::string target = r.header("location").value_or("");
  EXPECT_TRUE(std::regex_match(target, m, location)) << r.status << " " << target;
  // A failed match leaves m empty, so the caller gets an empty id along with the recorded failure.
  return m.size() > 1 ? m[1].str() : "";
}

// A second connection to the database of the running server, used to read what the routes stored
// and to set up states directly. The tests declare it after the ServerProcess, so it is destroyed
// first, while the server object still exists.
struct Db {
  db::Connection c;
  explicit Db(const ServerProcess& server) : c(std::move(*db::open(server.database()))) {}
  // ASSERT_TRUE returns from exec alone: after a failed statement the calling test keeps running,
  // with the failure recorded.
  void exec(std::string_view sql, std::initializer_list<db::Value> params) {
    auto r = c.execute(sql, params);
    ASSERT_TRUE(r) << r.error().detail();
  }
  // For queries that yield a row, such as a count or a lookup by an id known to exist.
  db::Row one(std::string_view sql, std::initializer_list<db::Value> params) { return *c.query_one(sql, params); }
};

TEST(MeetingRoutes, NewMeetingAlwaysRedirectsWithCreated) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  // No Accept header, HTML with JSON, and JSON alone: the answer is the same redirect with an
  // empty body for all three.
  for (const HeaderList& accept : {HeaderList{}, kJson, HeaderList{{"Accept", "application/json"}}}) {
    auto r = post(server, ana, "/meetings", {{"title", "Planejamento"}, {"starts_local", "2025-03-05T10:00"}}, accept);
    EXPECT_EQ(r.status, 303);
    EXPECT_TRUE(std::regex_match(r.header("location").value_or(""),
                                 std::regex("^/meetings/[0-9a-f-]{36}\\?ok=created$")));
    EXPECT_EQ(r.body, "");
  }
  Db d(server);
  // One meeting per Accept variant makes 3; min() folds their equal columns into the single row
  // that one() reads.
  auto m = d.one("SELECT count(*), min(starts_at), min(timezone), min(source) FROM meetings", {});
  EXPECT_EQ(m.i64(0), 3);
  // The form's time is local to the zone given at sign-up: 10:00 in São Paulo, three hours behind
  // UTC, is stored as 13:00Z.
  EXPECT_EQ(m.text(1), "2025-03-05T13:00:00.000Z");
  EXPECT_EQ(m.text(2), "America/Sao_Paulo");
  EXPECT_EQ(m.text(3), "manual");
}

TEST(MeetingRoutes, RefusedNewMeetingShowsTheHomePageAgain) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  // One character over the limit of 160.
  std::string long_title(161, 'x');
  for (const HeaderList& accept : {HeaderList{}, kJson}) {
    auto r = post(server, ana, "/meetings", {{"title", long_title}}, accept);
    EXPECT_EQ(r.status, 422);
    // Even the request that accepts JSON gets the HTML page, with the message and the new-note
    // form in it.
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("o título passa de 160 caracteres."), std::string::npos);
    EXPECT_NE(r.body.find("<h2 id=\"new-h\">Nova nota</h2>"), std::string::npos);
  }
  auto other = post(server, ana, "/meetings", {{"title", "x"}, {"template_id", "nope"}});
  EXPECT_EQ(other.status, 422);
  EXPECT_NE(other.body.find("Escolha uma opção da lista."), std::string::npos);
  Db d(server);
  // None of the three refused posts left a row behind.
  EXPECT_EQ(d.one("SELECT count(*) FROM meetings", {}).i64(0), 0);
}

TEST(MeetingRoutes, SessionAndCsrfComeFirst) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create(server, ana, "Reunião");

  // Sent without a cookie: a browser is redirected to the login page, while the same request
  // accepting JSON gets a 401 it can act on.
  auto anonymous = http_post_form(server.url(), "/meetings/" + id + "/details", form_body({{"title", "x"}}));
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_TRUE(anonymous.header("location").value_or("").starts_with("/login?next="));
  auto anonymous_json =
      http_post_form(server.url(), "/meetings/" + id + "/details", form_body({{"title", "x"}}), kJson);
  EXPECT_EQ(anonymous_json.status, 401);

  // Calls http_post_form directly because post() would add the token. The session is valid here,
  // so the 403 comes from the missing token alone.
  auto no_csrf = http_post_form(server.url(), "/meetings/" + id + "/details", form_body({{"title", "Outro"}}),
                                ana.headers(kJson));
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body, R"({"error":"Este formulário expirou. Recarregue a página e tente de novo."})");
  // The token may come in the X-CSRF-Token header instead of a form field. Without an Accept
  // header the answer is the plain redirect.
  auto header_csrf = http_post_form(server.url(), "/meetings/" + id + "/details", form_body({{"title", "Outro"}}),
                                    ana.headers({{"X-CSRF-Token", ana.csrf}}));
  EXPECT_EQ(header_csrf.status, 303);
  EXPECT_EQ(header_csrf.header("location"), "/meetings/" + id + "?ok=saved");
  Db d(server);
  EXPECT_EQ(d.one("SELECT title, agenda FROM meetings WHERE id = ?1", {id}).text(0), "Outro");
}

TEST(MeetingRoutes, AnswersByAcceptHeader) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create(server, ana, "Reunião");
  auto plain = post(server, ana, "/meetings/" + id + "/archive", {{"archived", "on"}});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.header("location"), "/meetings/" + id + "?ok=archived");
  // A form sends nothing for an unticked checkbox, so a post without the archived field takes the
  // meeting out of the archive. An Accept header that does not name JSON still gets the redirect.
  auto xhtml = post(server, ana, "/meetings/" + id + "/archive", {}, {{"Accept", "application/xhtml+xml"}});
  EXPECT_EQ(xhtml.status, 303);
  auto json = post(server, ana, "/meetings/" + id + "/archive", {}, kJson);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.body, R"({"ok":true})");
  Db d(server);
  // The first post archived the meeting and the two without the field cleared it, so the column is
  // null again.
  EXPECT_TRUE(d.one("SELECT archived_at FROM meetings WHERE id = ?1", {id}).is_null(0));

  // The flash of the redirect shows on the page it leads to.
  auto home = http_get(server.url(), "/?ok=archived", ana.headers());
  // The page takes the flash from the ok parameter in its address, so it can be requested
  // directly, without following a redirect.
  EXPECT_NE(home.body.find("<p class=\"flash ok\" role=\"status\"><span aria-hidden=\"true\">✓</span> Feito.</p>"),
            std::string::npos);
}

TEST(MeetingRoutes, AnotherPersonsMeetingIsNotFound) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  Person bia = sign_up(server, "bia@example.com.br");
  std::string id = create(server, ana, "Só da Ana");
  // Bia has a valid session and her own CSRF token, so the refusal comes from ownership alone. The
  // answer is 404 rather than 403, which would confirm that the meeting exists.
  auto page = post(server, bia, "/meetings/" + id + "/details", {{"title", "Invadido"}});
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("Não encontrado."), std::string::npos);
  // The same two fields go to all four routes: name fits the attendees form and rough_notes the
  // notes form.
  for (const std::string& path : {"/meetings/" + id + "/notes", "/meetings/" + id + "/attendees",
                                  "/meetings/" + id + "/archive", "/meetings/" + id + "/finish"}) {
    auto r = post(server, bia, path, {{"name", "Intrusa"}, {"rough_notes", "x"}}, kJson);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error":"Não encontrado."})") << path;
  }
  Db d(server);
  // The status codes alone would not show a write made before the refusal, so the stored title and
  // attendees are checked too.
  EXPECT_EQ(d.one("SELECT title FROM meetings WHERE id = ?1", {id}).text(0), "Só da Ana");
  EXPECT_EQ(d.one("SELECT count(*) FROM attendees", {}).i64(0), 0);
}

TEST(MeetingRoutes, ConsentRulesPerStatus) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create(server, ana, "Gravação");
  std::string base = "/meetings/" + id;
  auto added = post(server, ana, base + "/attendees", {{"name", "Caio"}, {"email", "caio@example.com"}});
  EXPECT_EQ(added.status, 303);
  EXPECT_EQ(added.header("location"), base + "?ok=attendee");
  Db d(server);
  // The redirect after adding an attendee does not carry the new id, so it is read from the table.
  std::string caio = d.one("SELECT id FROM attendees WHERE meeting_id = ?1", {id}).text(0);

  // One consent post: the status the meeting is put in beforehand, the checkbox value, and the
  // expected code and body.
  struct Step {
    const char* status;
    const char* consent;  // "" posts no checkbox: clears
    long code;
    std::string body;
  };
  // In draft, consent can be given and cleared; in live it can be given but not cleared; in review
  // and processing neither. The values "1" and "yes" both count as ticked.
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
    // Writes the status straight to the table, so the steps need not follow the transitions the
    // routes allow, and resets consent_confirmed_at so that no step inherits it from the one
    // before.
    d.exec("UPDATE meetings SET status = ?1, consent_confirmed_at = '2025-03-04T12:00:00.000Z' WHERE id = ?2",
           {s.status, id});
    std::vector<std::pair<std::string, std::string>> fields;
    // Adds the field only when there is a value; leaving it out is how a form reports an unticked
    // box.
    if (*s.consent) fields.emplace_back("consent", s.consent);
    auto r = post(server, ana, base + "/attendees/" + caio + "/consent", fields, kJson);
    EXPECT_EQ(r.status, s.code);
    EXPECT_EQ(r.body, s.body);
  }
  // The three accepted steps each left one audit event with the attendee's id as detail; the three
  // refused ones left none.
  EXPECT_EQ(d.one("SELECT count(*) FROM audit_events WHERE meeting_id = ?1 AND action LIKE 'consent.%' AND detail = ?2",
                  {id, caio})
                .i64(0),
            3);

  // A plain form refused by a status rule answers the kind's status with the message.
  auto plain = post(server, ana, base + "/attendees", {{"name", "Tarde demais"}});
  // The last step left the meeting in processing, which is past the point where attendees may
  // join.
  EXPECT_EQ(plain.status, 409);
  EXPECT_NE(plain.body.find("Participantes só entram antes ou durante a gravação."), std::string::npos);
}

TEST(MeetingRoutes, FiftyAttendeesAndOneAddressOnce) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create(server, ana, "Assembleia");
  std::string path = "/meetings/" + id + "/attendees";
  auto first = post(server, ana, path, {{"name", "Dora"}, {"email", "dora@example.com"}, {"consent", "1"}}, kJson);
  EXPECT_EQ(first.status, 200);
  // The same address in capitals counts as the same person, whatever the name.
  auto again = post(server, ana, path, {{"name", "Dora de novo"}, {"email", "DORA@example.com"}}, kJson);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"Essa pessoa já está na lista."})");

  Db d(server);
  std::string owner = d.one("SELECT owner_id FROM meetings WHERE id = ?1", {id}).text(0);
  // Dora and these 48 rows make 49, so the next post fills place 50 and the one after it is
  // refused. The rows go in directly and carry no email, so the rule of one address once does not
  // touch them.
  for (int i = 0; i < 48; ++i)
    d.exec("INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) VALUES (?1, ?2, ?3, ?4, 'calendar', "
           "'2025-03-04T12:00:00.000Z')",
           {"a" + std::to_string(i), id, owner, "Convidado " + std::to_string(i)});
  EXPECT_EQ(post(server, ana, path, {{"name", "Quinquagésima"}}, kJson).status, 200);
  auto over = post(server, ana, path, {{"name", "Demais"}}, kJson);
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body, R"({"error":"Uma reunião aceita até 50 participantes."})");
  auto bad = post(server, ana, path, {{"name", "Sem arroba"}, {"email", "nada"}});
  EXPECT_EQ(bad.status, 422);
  // Counts 1 + 48 + 1 = 50: the repeated address, the person over the limit and the malformed
  // email were not stored.
  EXPECT_EQ(d.one("SELECT count(*) FROM attendees WHERE meeting_id = ?1", {id}).i64(0), 50);
}

TEST(MeetingRoutes, StaleNotesRevisionIsAConflict) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create(server, ana, "Notas");
  std::string path = "/meetings/" + id + "/notes";
  // Notes that were never saved count as revision 0, so this matches and the save moves them to 1.
  auto saved = post(server, ana, path, {{"revision", "0"}, {"rough_notes", "primeira aba"}}, kJson);
  EXPECT_EQ(saved.status, 200);
  EXPECT_TRUE(std::regex_match(saved.body, std::regex(R"(\{"revision":1,"saved_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})")))
      << saved.body;
  // "+0" is read as the number 0, which is now behind the stored 1. Were it unreadable, the save
  // would go through unchecked.
  auto stale = post(server, ana, path, {{"revision", "+0"}, {"rough_notes", "segunda aba"}}, kJson);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"error":"Estas notas mudaram em outra aba. Copie seu texto e recarregue."})");
  // Without an Accept header the same conflict comes as a page with the message, still with status
  // 409.
  auto stale_page = post(server, ana, path, {{"revision", "0"}, {"rough_notes", "segunda aba"}});
  EXPECT_EQ(stale_page.status, 409);
  EXPECT_NE(stale_page.body.find("Estas notas mudaram em outra aba. Copie seu texto e recarregue."), std::string::npos);
  // Without a usable revision the save is not checked.
  auto unchecked = post(server, ana, path, {{"revision", "x1"}, {"rough_notes", "terceira"}});
  EXPECT_EQ(unchecked.status, 303);
  EXPECT_EQ(unchecked.header("location"), "/meetings/" + id + "?ok=saved");
  Db d(server);
  auto note = d.one("SELECT rough_notes, revision, status FROM notes WHERE meeting_id = ?1", {id});
  EXPECT_EQ(note.text(0), "terceira");
  // Two saves were accepted, the first and the unchecked one, so the revision is 2; the refused
  // ones did not raise it.
  EXPECT_EQ(note.i64(1), 2);
  EXPECT_EQ(note.text(2), "draft");
}

TEST(MeetingRoutes, FinishAndDetailsRefusals) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create(server, ana, "Sem gravação");
  std::string base = "/meetings/" + id;
  // Finishing a meeting that was never recorded is allowed and moves it to review.
  EXPECT_EQ(post(server, ana, base + "/finish", {}).header("location"), base + "?ok=saved");
  // The meeting is already in review, so the refusal names the same status as both origin and
  // target.
  auto twice = post(server, ana, base + "/finish", {}, kJson);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, R"({"error":"Não dá para passar de Em revisão para Em revisão."})");
  // A title of spaces alone counts as empty.
  auto empty_title = post(server, ana, base + "/details", {{"title", "  "}}, kJson);
  EXPECT_EQ(empty_title.status, 422);
  EXPECT_EQ(empty_title.body, R"({"error":"Preencha o título."})");
}

TEST(MeetingRoutes, SearchIndexFoldsAccents) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  std::string id = create(server, ana, "Reunião de orçamento");
  // A second meeting that must not match, so that a query returning everything would fail.
  create(server, ana, "Almoço");
  Db d(server);
  // SQLite full-text syntax: a quoted term followed by * matches words that begin with it, and
  // both terms have to occur. "reuniao" finds Reunião and "orcam" finds orçamento, which works
  // only if the index drops accents and the cedilla.
  auto rows = d.c.query("SELECT meeting_id FROM note_search WHERE note_search MATCH '\"reuniao\"* \"orcam\"*'", {});
  ASSERT_TRUE(rows);
  // Stops the test before the first row is read if the result has another size.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(0), id);
}

}  // namespace
