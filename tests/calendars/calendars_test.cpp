// The calendar connection store against a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "calendars/calendars.hpp"
#include "support/support.hpp"

using base::AppError;
using base::ErrorKind;
using core::Session;

namespace {

using calendars::Connection;
using calendars::Kind;

// The tests count and compare rows of the whole table, so each one relies on starting without
// connections. Rows come from two places: connection() writes them past the store's own checks,
// and calendars::list adds the built-in one when it is missing.
struct Store : ::testing::Test, testsupport::AppFixture {
  Session ana = user("u-ana");
  Session bia = user("u-bia");

  // Runs the store under the host bridge instead of the demo calendar.
  void use_bridge() {
    // Demo is switched off along with setting the bridge, because the tests expect a listing to
    // add one built-in row: the device calendar and no demo row next to it.
    t.remake([](app::AppParts& parts) {
      parts.calendar.demo = false;
      parts.calendar.bridge = providers::calendar::Bridge{"http://127.0.0.1:9/events", std::nullopt,
                                                          std::chrono::seconds(1), outbound::http_client()};
    });
  }

  // A connection row written directly, with the given address and user name sealed for it.
  std::string connection(const Session& owner, std::string_view kind, const std::string& label, int color,
                         const std::string& created_at, std::optional<std::string> address = std::nullopt,
                         std::optional<std::string> username = std::nullopt, std::string id = "") {
    // The id has to be settled before anything is sealed: seal takes it, and a sealed value opens
    // again only under the same id and field.
    if (id.empty()) id = app::new_id();
    auto sealed = [&](std::string_view field, const std::optional<std::string>& v) -> db::Value {
      // A missing value stays NULL in its column, which reads back as "not set" and not as an
      // empty text.
      if (!v) return db::Value();
      return calendars::seal(app().store(), id, field, *v).value();
    };
    // The columns for visibility, secret and collections are left out, so they take the table's
    // defaults. A row written here starts visible, and tests that need a secret or collections add
    // them with an UPDATE.
    run("INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, username_cipher, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {id, owner.id, kind, label, color, sealed("address", address), sealed("username", username), created_at});
    return id;
  }

  // Not a pure read: the first call for an owner also adds the built-in row. On an error the test
  // is marked failed and an empty list comes back, so callers check the size or use at() before
  // reading an element.
  std::vector<Connection> listed(const Session& s) {
    auto r = calendars::list(app().calendars(), s);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail());
    return r.value_or(std::vector<Connection>{});
  }

  // Reads as Ana, so it suits her rows only; another owner's id is an error here, and value() then
  // throws and ends the test.
  Connection loaded(const std::string& id) { return calendars::get(app().store(), ana, id).value(); }
};

// Keeps the order of the list, so a single comparison checks both which connections are there and
// how they are sorted.
std::vector<std::string> labels(const std::vector<Connection>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.label);
  return out;
}

// The first listing writes the row and the second has to find it. The two counts at the end, one
// by SQL and one through the store, show that no duplicate was made.
TEST_F(Store, DemoConfigurationAddsTheDemoCalendarOnce) {
  auto first = listed(ana);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].label, "Agenda de demonstração");
  EXPECT_EQ(first[0].kind, Kind::Demo);
  EXPECT_EQ(first[0].color, 0);
  EXPECT_TRUE(first[0].visible);
  EXPECT_EQ(first[0].account, std::nullopt);
  // The built-in kinds have fixed keys, "fake" here and "mac" for the device, while a feed's key
  // is built from its id.
  EXPECT_EQ(first[0].provider_key(), "fake");
  EXPECT_EQ(listed(ana), first);
  EXPECT_EQ(count("SELECT count(*) FROM calendar_connections"), 1);
  EXPECT_EQ(calendars::count(app().store(), ana).value(), 1);
}

TEST_F(Store, BridgeConfigurationAddsTheDeviceCalendarAndKeepsAnOldDemoOne) {
  use_bridge();
  // Bia has no rows yet, so what comes back is just the row this listing adds under the bridge
  // configuration.
  auto list = listed(bia);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "Mac e Orlim Quorla");
  EXPECT_EQ(list[0].kind, Kind::Device);
  EXPECT_EQ(list[0].provider_key(), "mac");

  // Ana has a demo row from an earlier run, older than the device row made now.
  connection(ana, "ics", "Feriados", 1, "2025-01-01T00:00:00.000Z");
  connection(ana, "demo", "Agenda de demonstração", 0, "2025-02-01T00:00:00.000Z");
  auto ana_list = listed(ana);
  // Built-ins come first and are sorted by creation among themselves: the demo row of February,
  // then the device row made by this listing. The feed of January is the oldest row and still
  // comes last.
  EXPECT_EQ(labels(ana_list), (std::vector<std::string>{"Agenda de demonstração", "Mac e Orlim Quorla", "Feriados"}));
  EXPECT_EQ(ana_list[1].color, 2);  // 0 and 1 were taken
}

// The rows are inserted in the reverse of the wanted order, so insertion order cannot pass for
// sorting. A and B share a creation time and are told apart by id, "id-a" before "id-z"; C is a
// day younger. The demo row is the newest and leads because it is a built-in.
TEST_F(Store, BuiltinsFirstThenByCreationThenById) {
  connection(ana, "ics", "C", 1, "2025-01-02T00:00:00.000Z", {}, {}, "id-c");
  connection(ana, "caldav", "B", 2, "2025-01-01T00:00:00.000Z", {}, {}, "id-z");
  connection(ana, "google", "A", 3, "2025-01-01T00:00:00.000Z", {}, {}, "id-a");
  EXPECT_EQ(labels(listed(ana)), (std::vector<std::string>{"Agenda de demonstração", "A", "B", "C"}));
  EXPECT_TRUE(labels(listed(bia)) == std::vector<std::string>{"Agenda de demonstração"});
}

// The lowest colour from 0 to 9 that the owner does not use yet is next. Once all ten are in use,
// the expected values follow the number of rows modulo ten: twelve rows give 2, ten rows give 0.
TEST_F(Store, NextColor) {
  struct Case {
    const char* why;
    std::vector<int> colors;
    int next;
  };
  const Case cases[] = {
      {"no rows", {}, 0},
      {"the lowest free one", {0, 1, 3}, 2},
      {"all ten taken, twelve rows", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4, 5}, 2},
      {"all ten taken, ten rows", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 0},
  };
  for (const Case& c : cases) {
    // Clears both owners' rows, since leftovers of the case before would change which colours are
    // taken and how many rows there are.
    run("DELETE FROM calendar_connections");
    for (int color : c.colors) connection(ana, "ics", "F", color, "2025-01-01T00:00:00.000Z");
    connection(bia, "ics", "F", 0, "2025-01-01T00:00:00.000Z");  // another owner's colours do not count
    auto conn = app().conn();
    EXPECT_EQ(calendars::next_color(conn, ana.id).value(), c.next) << c.why;
  }
}

// The colour arrives as text. Spaces around it and a plus sign are accepted, and anything that is
// not a number from 0 to 9 leaves the stored colour alone without failing the update. A blank
// label likewise keeps the old one.
TEST_F(Store, UpdateLabelColourAndVisibility) {
  struct Case {
    const char* why;
    std::string label;
    std::string color;
    bool visible;
    std::string want_label;
    int want_color;
  };
  // Each row starts as "Casa" with colour 4, so those two values in the wanted columns mean
  // "unchanged". The last case sends 4 itself, to test only the length of the label.
  const Case cases[] = {
      {"a label of spaces keeps the old one", "   ", "7", true, "Casa", 7},
      {"a colour with a plus", "Novo", "+7", true, "Novo", 7},
      {"a colour between spaces", "Novo", " 7 ", true, "Novo", 7},
      {"10 keeps the colour", "Novo", "10", true, "Novo", 4},
      {"-1 keeps the colour", "Novo", "-1", true, "Novo", 4},
      {"a letter keeps the colour", "Novo", "a", true, "Novo", 4},
      {"an empty colour keeps it", "Novo", "", true, "Novo", 4},
      {"300 keeps the colour", "Novo", "300", true, "Novo", 4},
      {"the label is cleaned into one line", "  Nova \n agenda ", "0", false, "Nova agenda", 0},
      {"eighty characters fit", std::string(80, 'x'), "4", true, std::string(80, 'x'), 4},
  };
  for (const Case& c : cases) {
    // A new row for each case, so that a kept value is the starting one and not what the previous
    // case wrote.
    run("DELETE FROM calendar_connections");
    std::string id = connection(ana, "ics", "Casa", 4, "2025-01-01T00:00:00.000Z");
    ASSERT_TRUE(calendars::update(app().store(), ana, id, c.label, c.color, c.visible)) << c.why;
    Connection got = loaded(id);
    EXPECT_EQ(got.label, c.want_label) << c.why;
    EXPECT_EQ(got.color, c.want_color) << c.why;
    EXPECT_EQ(got.visible, c.visible) << c.why;
  }
}

// The colour and the visibility sent along are valid and differ from the stored ones. Finding the
// old values afterwards shows that a bad label stops the whole update, not just the label's part
// of it.
TEST_F(Store, UpdateRefusesABadLabelAndChangesNothing) {
  struct Case {
    std::string label;
    std::string message;
  };
  // 81 characters are one more than fits. Control characters are not treated like spaces: a label
  // of spaces keeps the old name, while one that has nothing left after cleaning is refused.
  const Case cases[] = {
      {std::string(81, 'x'), "o nome passa de 80 caracteres."},
      {"\x01\x02", "Preencha o nome."},
  };
  // One row serves both cases, because a refusal must leave it exactly as it was.
  std::string id = connection(ana, "ics", "Casa", 4, "2025-01-01T00:00:00.000Z");
  for (const Case& c : cases) {
    auto r = calendars::update(app().store(), ana, id, c.label, "7", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::invalid(c.message));
    Connection got = loaded(id);
    EXPECT_EQ(got.label, "Casa");
    EXPECT_EQ(got.color, 4);
    EXPECT_TRUE(got.visible);
  }
}

// A foreign id and an id that does not exist give the same NotFound, so the answer does not reveal
// that the row exists. The calls that would hide, rename or delete it are followed by a look at
// the row as Bia.
TEST_F(Store, AnotherOwnersConnectionIsNotFound) {
  std::string id = connection(bia, "ics", "Da Bia", 3, "2025-01-01T00:00:00.000Z", "https://x.example/a.ics");
  EXPECT_EQ(calendars::get(app().store(), ana, id).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(calendars::set_visible(app().store(), ana, id, false).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(calendars::update(app().store(), ana, id, "Minha", "1", false).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(calendars::remove(app().calendars(), ana, id).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(calendars::secrets(app().store(), ana.id, id).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(calendars::get(app().store(), ana, "no-such-id").error().kind(), ErrorKind::NotFound);
  Connection still = calendars::get(app().store(), bia, id).value();
  EXPECT_EQ(still.label, "Da Bia");
  EXPECT_TRUE(still.visible);
  // The sealed address still opens for its owner after the refused calls.
  EXPECT_EQ(calendars::secrets(app().store(), bia.id, id).value().address, "https://x.example/a.ics");
}

// A built-in can be hidden and shown again although it cannot be removed; the refusal to remove
// one tells the user to hide it instead.
TEST_F(Store, SetVisibleHidesAndShowsABuiltin) {
  std::string id = listed(ana).at(0).id;
  ASSERT_TRUE(calendars::set_visible(app().store(), ana, id, false));
  EXPECT_FALSE(loaded(id).visible);
  ASSERT_TRUE(calendars::set_visible(app().store(), ana, id, true));
  EXPECT_TRUE(loaded(id).visible);
}

TEST_F(Store, RemoveDeletesAndForgetsButNotABuiltin) {
  // The listing is what creates the demo row, so it has to run before there is a built-in to try
  // to remove.
  std::string demo = listed(ana).at(0).id;
  std::string dav = connection(ana, "caldav", "Trabalho", 1, "2025-01-01T00:00:00.000Z", "https://dav.example/");
  // Cached entries are keyed by connection id, kind and dates, joined with bars. The last key
  // starts with the same characters as the removed id but has an "x" before the bar, so it
  // survives only if the whole id is compared and not a bare prefix.
  for (const std::string& key : {demo + "|demo|2025-03-01|2025-03-31", dav + "|caldav|2025-03-01|2025-03-31",
                                 dav + "|caldav|2025-04-01|2025-04-30", dav + "x|caldav|2025-03-01|2025-03-31"})
    app().calendar_cache->keep(key, {}, app().calendar_cache->mark());

  auto refused = calendars::remove(app().calendars(), ana, demo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            AppError::invalid("Esse calendário vem do próprio app. Você pode ocultá-lo, mas não remover."));
  EXPECT_EQ(count("SELECT count(*) FROM calendar_connections WHERE id = ?1", {demo}), 1);

  ASSERT_TRUE(calendars::remove(app().calendars(), ana, dav));
  EXPECT_EQ(count("SELECT count(*) FROM calendar_connections WHERE id = ?1", {dav}), 0);
  // The audit entry records the kind of the connection, not its label or address, and belongs to
  // no meeting.
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE owner_id = ?1 AND action = 'calendar.disconnected' "
                  "AND detail = 'caldav' AND meeting_id IS NULL",
                  {ana.id}),
            1);
  std::vector<std::string> keys = app().calendar_cache->keys();
  std::vector<std::string> kept{demo + "|demo|2025-03-01|2025-03-31", dav + "x|caldav|2025-03-01|2025-03-31"};
  // The ids are generated, so which of the two keys sorts first is not known beforehand; keys() is
  // expected in sorted order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(keys, kept);
}

// The stored address and user name are sealed, so the rows are compared by their opened values.
// Both must match: trailing slashes of the address are dropped on either side, and an empty user
// name equals a missing one. Letter case counts in both.
TEST_F(Store, AlreadyAdded) {
  connection(ana, "ics", "Feriados", 0, "2025-01-01T00:00:00.000Z", "https://cal.example/feriados.ics/");
  connection(ana, "caldav", "Trabalho", 1, "2025-01-01T00:00:00.000Z", "https://dav.example/remote.php/dav", "ana");
  connection(bia, "ics", "Da Bia", 0, "2025-01-01T00:00:00.000Z", "https://bia.example/b.ics");
  // This row has an address that would match the last case; it must not count because of its kind.
  connection(ana, "google", "Google", 2, "2025-01-01T00:00:00.000Z", "https://google.example/");
  struct Case {
    const char* why;
    std::string address;
    std::string username;
    bool added;
  };
  const Case cases[] = {
      {"a stored trailing slash is ignored", "https://cal.example/feriados.ics", "", true},
      {"several trailing slashes too", "https://cal.example/feriados.ics//", "", true},
      {"a user name against a feed without one", "https://cal.example/feriados.ics", "ana", false},
      {"the given user name is normalised", "https://dav.example/remote.php/dav", "  ana ", true},
      {"user names keep their case", "https://dav.example/remote.php/dav", "ANA", false},
      {"no user name against an account with one", "https://dav.example/remote.php/dav", "", false},
      {"addresses keep their case", "https://CAL.example/feriados.ics", "", false},
      {"another owner's feed", "https://bia.example/b.ics", "", false},
      {"only feed and CalDAV rows count", "https://google.example/", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(calendars::already_added(app().store(), ana, c.address, c.username).value(), c.added) << c.why;
}

// The asked address is the very text that was sealed, but under another id. The call has to fail:
// answering "not added" for a row it could not read would let the same calendar in twice.
TEST_F(Store, AlreadyAddedFailsOnAValueThatDoesNotOpen) {
  std::string id = connection(ana, "ics", "F", 0, "2025-01-01T00:00:00.000Z", "https://a.example/");
  run("UPDATE calendar_connections SET address_cipher = ?1 WHERE id = ?2",
      {calendars::seal(app().store(), "other-id", "address", "https://a.example/").value(), id});
  auto r = calendars::already_added(app().store(), ana, "https://a.example/", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
}

// The collections are read leniently: text that is no JSON array gives an empty list, and the
// address, user name and secret are still returned. A sealed value that does not open is different
// and fails the whole call.
TEST_F(Store, SecretsReadCollections) {
  struct Case {
    const char* why;
    std::optional<std::string> stored;
    std::vector<providers::calendar::Collection> collections;
  };
  // In the first case three elements fall away: one whose url is a number, one that is no object
  // and one without a name. In the fourth, the stray text after the array costs the whole list,
  // not just the tail.
  const Case cases[] = {
      {"objects with url and name texts; others skipped",
       R"([{"url":"https://dav.example/a/","name":"Casa"},{"url":1,"name":"Num"},"x",{"url":"u"}])",
       {{"https://dav.example/a/", "Casa"}}},
      {"not JSON", "[{", {}},
      {"a single object, not an array", R"({"url":"u","name":"n"})", {}},
      {"something after the array", R"([{"url":"u","name":"n"}] x)", {}},
      {"none stored", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::string id =
        connection(ana, "caldav", "Trabalho", 1, "2025-01-01T00:00:00.000Z", "https://dav.example/", "ana");
    // The case without stored collections leaves the secret NULL too, so it also covers a
    // connection that has no password.
    if (c.stored)
      run("UPDATE calendar_connections SET collections_cipher = ?1, secret_cipher = ?2 WHERE id = ?3",
          {calendars::seal(app().store(), id, "collections", *c.stored).value(),
           calendars::seal(app().store(), id, "secret", "senha").value(), id});
    auto s = calendars::secrets(app().store(), ana.id, id);
    ASSERT_TRUE(s) << c.why;
    EXPECT_EQ(s->collections, c.collections) << c.why;
    EXPECT_EQ(s->address, "https://dav.example/") << c.why;
    EXPECT_EQ(s->username, "ana") << c.why;
    EXPECT_EQ(s->secret, c.stored ? std::optional<std::string>("senha") : std::nullopt) << c.why;
  }
}

TEST_F(Store, ASealedValueOpensOnlyInItsRowAndColumn) {
  auto add = [&](const std::string& label) {
    return connection(ana, "caldav", label, 1, "2025-01-01T00:00:00.000Z", "https://" + label + ".example/", "ana");
  };
  std::string source = add("a"), copied = add("b"), moved = add("c"), damaged = add("d");
  // The copied bytes are a proper sealed value, only made for another row's id; a check of the
  // bytes alone would let them through.
  run("UPDATE calendar_connections SET address_cipher = (SELECT address_cipher FROM calendar_connections "
      "WHERE id = ?1) WHERE id = ?2",
      {source, copied});
  // Here the row is right and the field is wrong: the bytes were sealed as a user name.
  run("UPDATE calendar_connections SET address_cipher = username_cipher WHERE id = ?1", {moved});
  run("UPDATE calendar_connections SET address_cipher = x'00' WHERE id = ?1", {damaged});
  struct Case {
    const char* why;
    std::string id;
  };
  const Case cases[] = {
      {"an address copied into another row", copied},
      {"a user name moved into the address of its own row", moved},
      {"damaged bytes", damaged},
  };
  for (const Case& c : cases) {
    auto r = calendars::secrets(app().store(), ana.id, c.id);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal) << c.why;
  }
  // The untouched row still opens, so the failures above come from the changes made to the other
  // rows and not from the key.
  EXPECT_EQ(calendars::secrets(app().store(), ana.id, source).value().address, "https://a.example/");

  auto sealed = calendars::seal(app().store(), source, "refresh", "token").value();
  EXPECT_EQ(calendars::unseal(app().store(), source, "refresh", sealed).value(), "token");
  EXPECT_FALSE(calendars::unseal(app().store(), source, "access", sealed));
  EXPECT_FALSE(calendars::unseal(app().store(), copied, "refresh", sealed));
  // NULL opens as "nothing" without an error, which lets callers pass on a column that was never
  // set.
  EXPECT_EQ(calendars::unseal(app().store(), source, "access", std::nullopt).value(), std::nullopt);
}

TEST_F(Store, ConnectionFromRow) {
  using db::Value;
  // The values go by position, in the order from_row reads them: id, kind, label, colour and
  // visibility first, then the account, with the sync time last.
  auto row = [](Value kind, Value color, Value account = Value()) {
    return db::Row(
        {Value("c1"), kind, Value("Rótulo"), color, Value(0), account, Value(), Value("2025-01-01T00:00:00.000Z")});
  };
  struct Case {
    const char* why;
    db::Row row;
    std::optional<Kind> kind;  // nothing: the row does not read
    int color;
  };
  // Values of the right type are bent into range, 12 to 9 and -2 to 0, and an unknown kind becomes
  // a feed. A value of the wrong type is refused, even the text "3" for the colour 3.
  const Case cases[] = {
      {"a known kind", row(Value("caldav"), Value(3)), Kind::Caldav, 3},
      {"an unknown kind reads as a feed", row(Value("webcal"), Value(3)), Kind::Ics, 3},
      {"a colour above 9 reads as 9", row(Value("google"), Value(12)), Kind::Google, 9},
      {"a colour below 0 reads as 0", row(Value("microsoft"), Value(-2)), Kind::Microsoft, 0},
      {"a colour as text does not read", row(Value("ics"), Value("3")), std::nullopt, 0},
      {"an account as a number does not read", row(Value("ics"), Value(1), Value(5)), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto got = Connection::from_row(c.row);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.why;
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::Internal) << c.why;
      // There is no connection to look at after an error, so the checks below must be skipped.
      continue;
    }
    EXPECT_EQ(got->kind, *c.kind) << c.why;
    EXPECT_EQ(got->color, c.color) << c.why;
    EXPECT_FALSE(got->visible);
    EXPECT_EQ(got->synced_at, "2025-01-01T00:00:00.000Z");
  }
  Connection feed;
  feed.id = "abc";
  feed.kind = Kind::Ics;
  EXPECT_EQ(feed.provider_key(), "cal:abc");
}

TEST(ProviderProblems, BecomeConflicts) {
  // An error made this way stands for an unusable answer and carries no HTTP status, so the joined
  // message ends without one. The context and the error's text are put together with a colon.
  auto invalid = outbound::ProviderError::invalid("Esse link não devolveu um calendário (.ics).");
  EXPECT_EQ(invalid.kind, outbound::ProviderErrorKind::Permanent);
  EXPECT_EQ(invalid.status, std::nullopt);
  EXPECT_EQ(calendars::provider_problem("Não consegui ler esse link", invalid),
            AppError::conflict("Não consegui ler esse link: Esse link não devolveu um calendário (.ics)."));
  // With a status, the number is appended to the message: 401 becomes " (HTTP 401)".
  outbound::ProviderError refused{"O provedor recusou a chamada.", 401, outbound::ProviderErrorKind::HttpStatus};
  EXPECT_EQ(outbound::app_error(refused), AppError::conflict("O provedor recusou a chamada. (HTTP 401)"));
}

}  // namespace
