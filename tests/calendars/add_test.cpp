/*
 * Adds ICS feeds and CalDAV accounts through calendars::add_connection and checks what reaches the
 * database. The fixture's add submits a form as user u1, and the tests then read the connection
 * and audit rows back with SQL, unsealing the cipher columns through opened. The scripted stub
 * supplies exact answers and counts requests, which shows whether a refusal came before or after
 * the network; Radicale stands in for a real account with several collections. Refused forms must
 * leave both tables empty, so those checks come before any successful add in the same test.
 */
#include "calendars/add.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "calendars/calendars.hpp"
#include "support/radicale.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"

using base::ErrorKind;

namespace {

using calendars::NewConnection;

// On the real connection store of a test database; the stubs and Radicale listen on 127.0.0.1.
class AddConnection : public ::testing::Test, public testsupport::AppFixture {
 protected:
  // The session must carry the id of a user that exists, since the rows are stored under it as
  // owner. The App is then built again with allow_private, because the peers that these tests read
  // are on 127.0.0.1.
  void SetUp() override {
    add_user("u1");
    session.id = "u1";
    t.remake([](app::AppParts& parts) { parts.calendar.allow_private = true; });
  }

  base::Result<std::string> add(const NewConnection& form) {
    return calendars::add_connection(app().calendars(), session, form);
  }

  // Gives the plain text of one sealed column, or a marker that tells three cases apart: "(null)"
  // for a column never written, "(none)" when unsealing succeeds without a value, and "(sealed
  // wrongly)" when it fails. The row's id and the bare field name go to unseal, so the value must
  // open for that very row and field. The field is pasted into the SQL as a column name, so pass
  // only literals.
  std::string opened(const std::string& id, const std::string& field) {
    auto r = row("SELECT " + field + "_cipher FROM calendar_connections WHERE id = ?1", {id});
    if (r.is_null(0)) return "(null)";
    auto text = calendars::unseal(app().store(), id, field, r.blob(0));
    return text ? text->value_or("(none)") : "(sealed wrongly)";
  }

  // Sums connections and audit events, so zero proves that a refused add left neither a row nor a
  // trace of one.
  std::int64_t rows_written() {
    return count("SELECT COUNT(*) FROM calendar_connections") + count("SELECT COUNT(*) FROM audit_events");
  }

  core::Session session;
};

TEST_F(AddConnection, FormRefusalsStoreNothing) {
  teststub::StubServer stub;
  const std::string feed = stub.url("/f.ics");
  const std::string address_text = "Cole o endereço completo do calendário, começando com https:// ou webcal://.";
  const std::string credentials = "Informe o usuário e a senha de app da conta.";
  // Each refusal names the field that the form drawn again marks (none for the kind, which the
  // form does not show).
  struct Case {
    // Filled by position: kind, label, address, user name, password.
    NewConnection form;
    std::string want, field;
  };
  // Kinds are matched exactly, so capitals or a leading space are refused. The lengths sit one
  // past what is accepted: 2049 bytes of address, where 2048 pass below, and 321 of user name,
  // where 320 pass in the CalDAV label test. The bytes c2 a0 are a no-break space, refused inside
  // an address like a plain one. With credentials, the field marked is the one at fault: a blank
  // user name marks "username", an empty password "password".
  const std::vector<Case> cases = {
      {{"ICS", "", feed, "", ""}, "Escolha um tipo de calendário.", ""},
      {{"", "", feed, "", ""}, "Escolha um tipo de calendário.", ""},
      {{" ics", "", feed, "", ""}, "Escolha um tipo de calendário.", ""},
      {{"ics", "", "", "", ""}, address_text, "address"},
      {{"ics", "", "  \t ", "", ""}, address_text, "address"},
      {{"ics", "", stub.url("/a b.ics"), "", ""}, address_text, "address"},
      {{"ics", "", stub.url("/a\xc2\xa0") + "b.ics", "", ""}, address_text, "address"},
      {{"ics", "", feed + std::string(2049 - feed.size(), 'a'), "", ""}, address_text, "address"},
      {{"ics", std::string(81, 'n'), feed, "", ""}, "o nome passa de 80 caracteres.", "label"},
      {{"caldav", "", feed, "ana", ""}, credentials, "password"},
      {{"caldav", "", feed, " \t ", "segredo"}, credentials, "username"},
      {{"caldav", "", feed, std::string(321, 'u'), "segredo"}, credentials, "username"},
      {{"caldav", "", feed, "ana", std::string(513, 'p')}, credentials, "password"},
  };
  for (const auto& [form, want, field] : cases) {
    auto r = add(form);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << want;
    EXPECT_EQ(r.error().display(), want);
    EXPECT_EQ(r.error().field(), field) << want;
  }
  // No refusal above reached the stub, so the form is checked before anything is fetched. Both
  // counts must be taken before the accepted address below, which makes a request and writes rows.
  EXPECT_EQ(stub.count(), 0u);
  EXPECT_EQ(rows_written(), 0);

  // An address of exactly 2048 bytes passes the form check.
  stub.push({.status = 200, .body = "BEGIN:VCALENDAR"});
  // The padding is worked out from the prefix, so the total is 2048 whatever the length of the
  // stub's port number.
  std::string longest = stub.url("/");
  longest += std::string(2048 - longest.size(), 'a');
  EXPECT_TRUE(add({"ics", "", longest, "", ""}));
}

// One device, one demo and eighteen google rows make twenty, so connections that this form does
// not create count towards the limit too. The form sent has an unknown kind and no address, yet
// the answer is the limit's, which shows that the limit is checked first.
TEST_F(AddConnection, TwentyConnectionsRefuseBeforeTheKind) {
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (int i = 0; i < 20; ++i)
    run("INSERT INTO calendar_connections (id, owner_id, kind, label, created_at) VALUES (?1, 'u1', ?2, 'x', ?3)",
        {"c" + std::to_string(i),
         i == 0   ? "device"
         : i == 1 ? "demo"
                  : "google",
         app().now_stamp()});
#pragma GCC diagnostic pop
  auto r = add({"nonsense", "", "", "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Você chegou a 20 calendários. Remova um antes de adicionar outro.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_connections"), 20);
}

TEST_F(AddConnection, FeedIsStoredSealedOnceAndAudited) {
  teststub::StubServer stub;
  // A line before BEGIN:VCALENDAR does not stop the text from being taken as a calendar.
  stub.push({.status = 200, .body = "X-JUNK\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"});
  const std::string address = stub.url("/private/feed.ics?token=SEGREDO123");
  // The blanks and the newline around the address must be trimmed before it is stored and fetched.
  // The user name and password mean nothing to a feed and must not be stored, as the null columns
  // below show.
  auto id = add({"ics", "   ", "  " + address + "\n", "ignorado", "ignorada"});
  ASSERT_TRUE(id) << id.error().display();
  auto r =
      row("SELECT kind, label, color, visible, account, synced_at, created_at, last_error, owner_id FROM "
          "calendar_connections WHERE id = ?1",
          {*id});
  EXPECT_EQ(r.text(0), "ics");
  // A label of blanks only falls back to this fixed name.
  EXPECT_EQ(r.text(1), "Calendário");
  EXPECT_EQ(r.i64(2), 0);
  EXPECT_EQ(r.i64(3), 1);
  EXPECT_TRUE(r.is_null(4));
  // Adding a feed already reads it, so the row starts as synced at the moment it is created, on
  // the test's fixed clock.
  EXPECT_EQ(r.text(5), "2025-03-04T12:00:00.000Z");
  EXPECT_EQ(r.text(6), r.text(5));
  EXPECT_TRUE(r.is_null(7));
  EXPECT_EQ(r.text(8), "u1");
  EXPECT_EQ(opened(*id, "address"), address);
  EXPECT_EQ(opened(*id, "username"), "(null)");
  EXPECT_EQ(opened(*id, "secret"), "(null)");
  EXPECT_EQ(opened(*id, "collections"), "(null)");
  auto audit = rows("SELECT owner_id, meeting_id, action, detail, created_at FROM audit_events");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].text(0), "u1");
  EXPECT_TRUE(audit[0].is_null(1));
  EXPECT_EQ(audit[0].text(2), "calendar.connected");
  // The audit detail holds the kind alone; the address carries a token that must not appear there.
  EXPECT_EQ(audit[0].text(3), "ics");
  EXPECT_EQ(audit[0].text(4), "2025-03-04T12:00:00.000Z");
  ASSERT_EQ(stub.count(), 1u);
  EXPECT_EQ(stub.requests()[0].target, "/private/feed.ics?token=SEGREDO123");

  // The same feed again, also with a trailing "/", is a duplicate.
  for (const std::string& again_address : {address, address + "/"}) {
    auto again = add({"ics", "Outro nome", again_address, "", ""});
    ASSERT_FALSE(again) << again_address;
    EXPECT_EQ(again.error().display(), "Esse calendário já está conectado.") << again_address;
  }
  // Still the one request of the first add: duplicates are refused without fetching.
  EXPECT_EQ(stub.count(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_connections"), 1);
}

// The colour is the owner's lowest free one, not a count of their connections.
TEST_F(AddConnection, NewConnectionTakesTheLowestFreeColour) {
  // Colours 0 and 2 are taken by two rows. Counting the rows would give 2, which is in use; the
  // lowest free one is 1.
  run("INSERT INTO calendar_connections (id, owner_id, kind, label, color, created_at) VALUES "
      "('g0', 'u1', 'google', 'a', 0, ?1), ('g2', 'u1', 'google', 'b', 2, ?1)",
      {app().now_stamp()});
  teststub::StubServer stub;
  stub.push({.status = 200, .body = "BEGIN:VCALENDAR"});
  auto id = add({"ics", "", stub.url("/f.ics"), "", ""});
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(row("SELECT color FROM calendar_connections WHERE id = ?1", {*id}).i64(0), 1);
}

TEST_F(AddConnection, FeedThatDoesNotWorkIsAConflictWithoutTheAddress) {
  teststub::StubServer stub;
  struct Case {
    teststub::Answer answer;
    std::string text;
  };
  // A 204 is refused although it is a success status, and so is a redirect that leaves http for
  // ftp. That redirect's target also holds the token, so the search for it below covers the
  // Location as well as the address typed.
  const std::vector<Case> cases = {
      {{.status = 200, .body = "<html><body>Entrar</body></html>"},
       "Não consegui ler esse link: Esse link não devolveu um calendário (.ics). Confira se copiou o endereço iCal."},
      {{.status = 404},
       "Não consegui ler esse link: O link não existe mais. Copie o link de novo no seu calendário. (HTTP 404)"},
      {{.status = 204}, "Não consegui ler esse link: O servidor do calendário recusou a chamada. (HTTP 204)"},
      {{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x?token=SEGREDO123"}}},
       "Não consegui ler esse link: Use um endereço https."},
  };
  for (const auto& c : cases) {
    stub.push(c.answer);
    auto r = add({"ics", "Feriados", stub.url("/f.ics?token=SEGREDO123"), "", ""});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(r.error().display().find("SEGREDO"), std::string::npos);
    EXPECT_EQ(r.error().field(), "address");
  }
  EXPECT_EQ(rows_written(), 0);
}

// A blank label falls back to the user name, cut to the label's first 80 characters (code points,
// not bytes); the account keeps the whole name.
TEST_F(AddConnection, CaldavFallbackLabelIsCutTo80Characters) {
  teststub::StubServer stub;
  // The smallest listing that yields one calendar: a single response whose resourcetype is
  // calendar.
  const std::string calendar =
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/c/</d:href><d:prop><d:resourcetype>"
      "<d:calendar/></d:resourcetype></d:prop></d:response></d:multistatus>";
  // 81 letters take 162 bytes. The label must keep 80 of them, 160 bytes; a cut at 80 bytes would
  // keep only 40.
  std::string accented;
  for (int i = 0; i < 81; ++i) accented += "\xc3\xa9";  // "é", two bytes each
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(80, 'u'), std::string(80, 'u')},
      {std::string(81, 'u'), std::string(80, 'u')},
      {std::string(320, 'u'), std::string(80, 'u')},
      {accented, accented.substr(0, 160)},
  };
  // The four adds share one address and differ only in user name, and all succeed: the same
  // address under another user is not a duplicate.
  for (const auto& [user, label] : cases) {
    stub.push({.status = 207, .body = calendar});
    auto id = add({"caldav", " ", stub.url("/c/"), user, "segredo"});
    ASSERT_TRUE(id) << user.size() << ": " << id.error().display();
    auto r = row("SELECT label, account FROM calendar_connections WHERE id = ?1", {*id});
    EXPECT_EQ(r.text(0), label);
    EXPECT_EQ(r.text(1), user);
    EXPECT_EQ(opened(*id, "username"), user);
  }
}

TEST_F(AddConnection, CaldavAccountAgainstRadicale) {
  // Declared before the server that works in it, so it is destroyed after the server.
  testsupport::TempDir peer;
  testradicale::Radicale server(peer.path(), "ana silva", "s3nha de app");
  ASSERT_EQ(server.error(), "");
  ASSERT_EQ(server.mkcalendar("/ana%20silva/trabalho/", "Trabalho", "VEVENT"), 201);
  // A collection of tasks only, which must be missing from the stored list.
  ASSERT_EQ(server.mkcalendar("/ana%20silva/tarefas/", "Tarefas", "VTODO"), 201);
  ASSERT_EQ(server.mkcalendar("/ana%20silva/casa/", "Casa \"1\"", "VEVENT"), 201);

  auto wrong = add({"caldav", "", server.url("/"), "ana silva", "errada"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(wrong.error().display(),
            "Não consegui entrar nessa conta CalDAV: Usuário ou senha recusados. Use uma senha de app, não a senha "
            "da conta. (HTTP 401)");
  EXPECT_EQ(wrong.error().field(), "password");
  EXPECT_EQ(rows_written(), 0);

  // Runs of blanks inside the user name shrink to one and those around it go, giving "ana silva".
  // The password is stored exactly as typed, its inner spaces included.
  auto id = add({"caldav", "  ", " " + server.url("/") + " ", "  ana   silva ", "s3nha de app"});
  ASSERT_TRUE(id) << id.error().display();
  auto r = row("SELECT kind, label, account FROM calendar_connections WHERE id = ?1", {*id});
  EXPECT_EQ(r.text(0), "caldav");
  EXPECT_EQ(r.text(1), "ana silva");
  EXPECT_EQ(r.text(2), "ana silva");
  EXPECT_EQ(opened(*id, "address"), server.url("/"));
  EXPECT_EQ(opened(*id, "username"), "ana silva");
  EXPECT_EQ(opened(*id, "secret"), "s3nha de app");
  auto json = opened(*id, "collections");
  auto list = nlohmann::json::parse(json);
  ASSERT_EQ(list.size(), 2u);
  // The order in which the server lists its collections is not fixed here, so names are checked
  // without regard to it.
  for (const auto& c : list) {
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c["name"] == "Trabalho" || c["name"] == "Casa \"1\"") << json;
  }
  // The parsed list dumps its keys in alphabetical order and without spaces, so equality pins both
  // the compact form and the key order.
  EXPECT_EQ(json, list.dump());  // compact, "name" before "url"
  EXPECT_EQ(json.find("Tarefas"), std::string::npos);
  EXPECT_EQ(row("SELECT detail FROM audit_events").text(0), "caldav");

  auto again = add({"caldav", "Outro", server.url("/"), "ana silva", "s3nha de app"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Esse calendário já está conectado.");
}

TEST(AddConnectionJson, CompactNameThenUrl) {
  // Each pair goes in as address then name, the reverse of the order written out. Quotes are
  // escaped, while "é" stays as plain UTF-8.
  auto json = calendars::collections_json(
      {{"https://dav.example.com/c/1/", "Trabalho"}, {"https://dav.example.com/c/2/", "Casa \"é\""}});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"([{"name":"Trabalho","url":"https://dav.example.com/c/1/"},)"
                   R"({"name":"Casa \"é\"","url":"https://dav.example.com/c/2/"}])");
  EXPECT_EQ(*calendars::collections_json({}), "[]");
  // The byte ff is never valid in UTF-8, so the list cannot be written as JSON; that must come
  // back as an Internal error, not as an exception.
  auto bad = calendars::collections_json({{"https://x/", "\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Internal);
}

}  // namespace
