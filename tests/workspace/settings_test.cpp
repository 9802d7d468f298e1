// The settings operations on a real database: the forms' refusals with their exact texts, the
// owner filter of every statement, and the page's overview.
#include "workspace/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/support.hpp"

using core::Session;

namespace {

using namespace std::chrono_literals;

// The creation stamp of rows the helpers insert directly. The overview test also expects it as the
// date of a meeting without a start.
constexpr const char* kAt = "2026-01-01T12:00:00.000Z";

// Repeats a whole string, not a byte, so a letter such as "ç", two bytes in UTF-8, can test limits
// counted in characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// "ok", or the refusal as "{kind number} {text}".
template <class T>
std::string outcome(const base::Result<T>& r) {
  if (r) return "ok";
  // The number is the enumerator's value, so reordering base::ErrorKind changes the expected texts
  // of this file.
  return std::to_string(static_cast<int>(r.error().kind())) + " " + r.error().display();
}

// Prefixes for outcome(): the invalid and conflict ones end in a space and take the exact message
// after it, while the not-found one is already complete.
const std::string kInvalid = "0 ";
const std::string kNotFound = "1 Não encontrado.";
const std::string kConflict = "5 ";

// Two accounts on one database, so that a test can show that an operation by `owner` neither sees
// nor changes what `other` has. The helpers insert rows with plain SQL and skip the checks of the
// settings operations, which lets a test begin from states the forms would not produce in one
// step, such as 30 templates or an archived folder.
struct Settings : ::testing::Test, testsupport::AppFixture {
  Session owner{"owner-1", "owner-1@example.com", "Dona", "UTC", "csrf-1", true, std::nullopt};
  Session other{"owner-2", "owner-2@example.com", "Outro", "UTC", "csrf-2", true, std::nullopt};

  Settings() {
    for (const auto* s : {&owner, &other}) add_user(s->id, s->email, "x");
  }

  // The name is stored as given, without the trimming that create_folder does. An archived folder
  // gets kAt as its instant, an active one NULL.
  std::string folder(const Session& s, const std::string& name, bool archived = false) {
    std::string id = app::new_id();
    run("INSERT INTO folders (id, owner_id, name, created_at, archived_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        {id, s.id, name, kAt, archived ? std::optional<std::string>(kAt) : std::nullopt});
    return id;
  }
  // Creation and update share the stamp kAt, so a later edit can be told by its changed
  // updated_at.
  std::string template_of(const Session& s, const std::string& name, const std::string& sections = "Resumo") {
    std::string id = app::new_id();
    run("INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        {id, s.id, name, sections, kAt});
    return id;
  }
  // Folder and template ids are not matched with the session here, so a test can link one owner's
  // meeting to another owner's rows. Without a start, starts_at is NULL and kAt remains as the
  // creation date.
  std::string meeting(const Session& s, const std::string& title, const std::string& status,
                      std::optional<std::string> starts_at, std::optional<std::string> folder_id = std::nullopt,
                      std::optional<std::string> template_id = std::nullopt) {
    std::string id = app::new_id();
    run("INSERT INTO meetings (id, owner_id, folder_id, template_id, title, starts_at, timezone, source, status, "
        "consent_confirmed_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'UTC', 'manual', ?7, ?8, ?8, ?8)",
        {id, s.id, folder_id, template_id, title, starts_at, status, kAt});
    return id;
  }
  // The id doubles as the idempotency key, which keeps the keys of several jobs apart. Only
  // updated_at varies between jobs, as the overview orders deletions by it.
  std::string job(const Session& s, const std::string& kind, const std::string& state, const std::string& updated_at,
                  std::optional<std::string> last_error = std::nullopt) {
    std::string id = app::new_id();
    run("INSERT INTO jobs (id, owner_id, kind, idempotency_key, state, run_after, last_error, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?1, ?4, ?5, ?6, ?5, ?7)",
        {id, s.id, kind, state, kAt, last_error, updated_at});
    return id;
  }
  // The table name is joined into the SQL because a bound parameter cannot stand for an
  // identifier; only the owner is bound. The tests pass a literal here.
  std::vector<std::string> names(const std::string& table, const Session& s) {
    std::vector<std::string> out;
    for (const auto& r : rows("SELECT name FROM " + table + " WHERE owner_id = ?1 ORDER BY name", {s.id}))
      out.push_back(r.text(0));
    return out;
  }
};

// The cases share one database and depend on their order. The first is stored as "Clientes 2025",
// trimmed and with the tab turned into one space, so the second, with two spaces, collides with
// it. The lower-case name is a different one. The limit counts characters: 60 times "ç" passes
// although it takes 120 bytes.
TEST_F(Settings, FolderNames) {
  struct Case {
    std::string name;
    std::string outcome;
  };
  const Case cases[] = {
      {"  Clientes\t2025  ", "ok"},
      {"Clientes  2025", kConflict + "Já existe uma pasta com esse nome."},
      {"clientes 2025", "ok"},
      {"", kInvalid + "Preencha o nome da pasta."},
      {" \n \t\r\n", kInvalid + "Preencha o nome da pasta."},
      {repeat("ç", 60), "ok"},
      {repeat("ç", 61), kInvalid + "o nome da pasta passa de 60 caracteres."},
      {repeat("a", 61), kInvalid + "o nome da pasta passa de 60 caracteres."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(settings::create_folder(app().store(), owner, c.name)), c.outcome) << c.name;
  // Only the three accepted names exist, so the refusals stored nothing. The order is by bytes:
  // "C", then "c", then "ç".
  EXPECT_EQ(names("folders", owner), (std::vector<std::string>{"Clientes 2025", "clientes 2025", repeat("ç", 60)}));
  // Another owner may use the same name.
  EXPECT_EQ(outcome(settings::create_folder(app().store(), other, "Clientes 2025")), "ok");
}

// Renaming normalises and checks the name as creation does, but a folder does not collide with
// itself. Another owner's folder gets the same answer as an unknown id, and so its existence is
// not revealed.
TEST_F(Settings, RenameAndArchiveFolders) {
  const std::string mine = folder(owner, "Clientes");
  const std::string second = folder(owner, "Projetos");
  const std::string foreign = folder(other, "Alheia");

  EXPECT_EQ(outcome(settings::rename_folder(app().store(), owner, mine, "Clientes")), "ok") << "its own name";
  EXPECT_EQ(outcome(settings::rename_folder(app().store(), owner, mine, " Clientes   antigos ")), "ok");
  EXPECT_EQ(outcome(settings::rename_folder(app().store(), owner, second, "Clientes antigos")),
            kConflict + "Já existe uma pasta com esse nome.");
  EXPECT_EQ(outcome(settings::rename_folder(app().store(), owner, second, "  ")),
            kInvalid + "Preencha o nome da pasta.");
  EXPECT_EQ(outcome(settings::rename_folder(app().store(), owner, foreign, "Minha")), kNotFound);
  EXPECT_EQ(outcome(settings::rename_folder(app().store(), owner, "nada", "Minha")), kNotFound);
  EXPECT_EQ(names("folders", owner), (std::vector<std::string>{"Clientes antigos", "Projetos"}));
  EXPECT_EQ(names("folders", other), std::vector<std::string>{"Alheia"});

  // Reads the column directly, with NULL as an empty optional, since the operations return only
  // success or a refusal.
  auto archived_at = [&](const std::string& id) {
    return row("SELECT archived_at FROM folders WHERE id = ?1", {id}).opt_text(0);
  };
  EXPECT_EQ(outcome(settings::archive_folder(app().store(), owner, mine, true)), "ok");
  EXPECT_EQ(archived_at(mine), t->now_stamp());
  // Without moving the clock, both archivings would carry the same stamp and the next check could
  // not tell them apart.
  t.clock->advance(1h);
  EXPECT_EQ(outcome(settings::archive_folder(app().store(), owner, mine, true)), "ok");
  EXPECT_EQ(archived_at(mine), t->now_stamp()) << "archiving again moves the instant";
  EXPECT_EQ(outcome(settings::rename_folder(app().store(), owner, mine, "Arquivo")), "ok")
      << "an archived folder is renamed";
  EXPECT_EQ(outcome(settings::archive_folder(app().store(), owner, mine, false)), "ok");
  EXPECT_EQ(archived_at(mine), std::nullopt);
  // Restoring a folder that is already active succeeds as well, so repeating the request does no
  // harm.
  EXPECT_EQ(outcome(settings::archive_folder(app().store(), owner, mine, false)), "ok");
  EXPECT_EQ(outcome(settings::archive_folder(app().store(), owner, foreign, true)), kNotFound);
  // The refusal above must also leave the other owner's row as it was.
  EXPECT_EQ(archived_at(foreign), std::nullopt);
}

// Sections arrive as one text, a section per line. Lines are trimmed and blank ones dropped before
// the limits apply, so a text of blank lines counts as no section at all. The cases run in order
// on one database: " Geral " collides with the first only after trimming, while "geral" does not.
TEST_F(Settings, TemplateForms) {
  // One section over the limit of 8, and below it a line of exactly the 80 characters allowed.
  const std::string nine = "1\n2\n3\n4\n5\n6\n7\n8\n9";
  const std::string h80 = repeat("x", 80);
  struct Case {
    std::string name;
    std::string sections;
    std::string outcome;
  };
  // A section that is too long is quoted by its first 20 characters and an ellipsis, so the
  // message stays short. The 81 "é" are counted as characters, not bytes.
  const Case cases[] = {
      {"Geral", "   \nContexto\n\n  Dores  \r\n", "ok"},
      {"geral", h80, "ok"},
      {" Geral ", "Outra", kConflict + "Já existe um modelo com esse nome."},
      {"", "Resumo", kInvalid + "Preencha o nome do modelo."},
      {repeat("ç", 61), "Resumo", kInvalid + "o nome do modelo passa de 60 caracteres."},
      {repeat("ç", 60), "Resumo", "ok"},
      {"Vazio", "\n  \n\t\n", kInvalid + "Escreva pelo menos uma seção, uma por linha."},
      {"Nove", nine, kInvalid + "Um modelo aceita até 8 seções."},
      {"Longa", "Curta\n" + repeat("é", 81), kInvalid + "A seção \"" + repeat("é", 20) + "…\" passa de 80 caracteres."},
      // The name is checked before the sections.
      {"", "\n", kInvalid + "Preencha o nome do modelo."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(settings::save_template(app().store(), owner, std::nullopt, c.name, c.sections)), c.outcome)
        << c.name;
  // The stored form is the cleaned one: spaces, blank lines and the carriage return are gone, and
  // a single newline separates the sections.
  EXPECT_EQ(row("SELECT sections FROM templates WHERE owner_id = ?1 AND name = 'Geral'", {owner.id}).text(0),
            "Contexto\nDores");
  // Three of the ten cases are accepted: "Geral", "geral" and the name of 60 characters.
  EXPECT_EQ(count("SELECT count(*) FROM templates WHERE owner_id = ?1", {owner.id}), 3);
}

// The limit of 30 templates holds for creations and per owner. An edit adds no row, so it must
// pass at the limit, or a full account could no longer change its templates.
TEST_F(Settings, TheThirtyFirstTemplate) {
  for (int i = 1; i <= 29; ++i) template_of(owner, "Modelo " + std::to_string(i));
  const std::string last = template_of(owner, "Modelo 30");
  // 30 exist: a creation is refused, an edit still goes through.
  EXPECT_EQ(outcome(settings::save_template(app().store(), owner, std::nullopt, "Modelo 31", "Resumo")),
            kInvalid + "Você chegou a 30 modelos. Apague um antes de criar outro.");
  t.clock->advance(1h);
  EXPECT_EQ(outcome(settings::save_template(app().store(), owner, last, "Modelo trinta", "A\nB")), "ok");
  const auto stored = row("SELECT name, sections, created_at, updated_at FROM templates WHERE id = ?1", {last});
  EXPECT_EQ(stored.text(0), "Modelo trinta");
  EXPECT_EQ(stored.text(1), "A\nB");
  // An edit keeps the creation date and moves only updated_at, here to the fixture's advanced
  // clock.
  EXPECT_EQ(stored.text(2), kAt);
  EXPECT_EQ(stored.text(3), t->now_stamp());
  EXPECT_EQ(outcome(settings::save_template(app().store(), owner, last, "Modelo trinta", "A")), "ok") << "its own name";
  EXPECT_EQ(outcome(settings::save_template(app().store(), owner, last, "Modelo 1", "A")),
            kConflict + "Já existe um modelo com esse nome.");
  // Another owner's count is their own.
  EXPECT_EQ(outcome(settings::save_template(app().store(), other, std::nullopt, "Modelo 31", "Resumo")), "ok");
  // With 29 a creation succeeds again.
  ASSERT_EQ(outcome(settings::delete_template(app().store(), owner, last)), "ok");
  EXPECT_EQ(outcome(settings::save_template(app().store(), owner, std::nullopt, "Modelo 31", "Resumo")), "ok");
}

// Another owner's template and an unknown id are refused alike, on saving and on deleting. Input
// checks come before the lookup, so an empty name is reported even for a foreign id.
TEST_F(Settings, ForeignAndUnknownTemplates) {
  const std::string foreign = template_of(other, "Alheio", "X");
  EXPECT_EQ(outcome(settings::save_template(app().store(), owner, foreign, "Meu", "Y")), kNotFound);
  EXPECT_EQ(outcome(settings::save_template(app().store(), owner, std::string_view("nada"), "Meu", "Y")), kNotFound);
  EXPECT_EQ(outcome(settings::delete_template(app().store(), owner, foreign)), kNotFound);
  EXPECT_EQ(outcome(settings::delete_template(app().store(), owner, "nada")), kNotFound);
  EXPECT_EQ(row("SELECT name, sections FROM templates WHERE id = ?1", {foreign}).text(0), "Alheio");
  // Still invalid input before the lookup: the checks run first.
  EXPECT_EQ(outcome(settings::save_template(app().store(), owner, foreign, "", "Y")),
            kInvalid + "Preencha o nome do modelo.");
}

// Deleting a template must not take its meetings along: the meeting row is still found, with a
// NULL template_id. A second deletion finds nothing and is refused.
TEST_F(Settings, DeletingAUsedTemplateUnlinksItsMeetings) {
  const std::string used = template_of(owner, "Usado");
  const std::string m = meeting(owner, "Reunião", "review", std::nullopt, std::nullopt, used);
  EXPECT_EQ(outcome(settings::delete_template(app().store(), owner, used)), "ok");
  EXPECT_TRUE(row("SELECT template_id FROM meetings WHERE id = ?1", {m}).is_null(0));
  EXPECT_EQ(outcome(settings::delete_template(app().store(), owner, used)), kNotFound);
}

TEST_F(Settings, Preferences) {
  // Folds the three columns into one text, such as "UTC 1 never": the zone, the audio flag as 0 or
  // 1, and the days, where NULL means that nothing expires.
  auto stored = [&] {
    const auto r =
        row("SELECT timezone, delete_audio_after_transcript, retention_days FROM users WHERE id = ?1", {owner.id});
    return r.text(0) + " " + std::to_string(r.i64(1)) + " " + (r.is_null(2) ? "never" : std::to_string(r.i64(2)));
  };
  const std::string unknown_zone = kInvalid + "Fuso horário desconhecido. Use um nome como America/Sao_Paulo.";
  const std::string not_a_number = kInvalid + "Retenção precisa ser um número de dias.";
  const std::string out_of_range = kInvalid + "Retenção entre 7 e 3650 dias, ou nunca.";
  // The last column is the row after the case, so order matters: a refused case must show the
  // values of the last accepted one, "UTC 1 3650".
  struct Case {
    std::string zone;
    bool delete_audio;
    std::string retention;
    std::string outcome;
    std::string stored;  // after the case
  };
  // The refused cases pass false for the audio flag while 1 is stored, so a partial write would
  // show. Both an empty retention and "never" store NULL. "-30" is read as a number and fails on
  // the range, whereas "+" and "1.5" are no whole numbers and get the other message. Zone names
  // must match in case, and "localtime" is not accepted.
  const Case cases[] = {
      {" America/Sao_Paulo ", false, "30", "ok", "America/Sao_Paulo 0 30"},
      {"UTC", true, "", "ok", "UTC 1 never"},
      {"UTC", true, " never ", "ok", "UTC 1 never"},
      {"UTC", true, "7", "ok", "UTC 1 7"},
      {"UTC", true, "3650", "ok", "UTC 1 3650"},
      {"america/sao_paulo", false, "30", unknown_zone, "UTC 1 3650"},
      {"localtime", false, "30", unknown_zone, "UTC 1 3650"},
      {"", false, "30", unknown_zone, "UTC 1 3650"},
      // The zone is checked first.
      {"Lua/Crateras", false, "7 dias", unknown_zone, "UTC 1 3650"},
      {"UTC", false, "6", out_of_range, "UTC 1 3650"},
      {"UTC", false, "3651", out_of_range, "UTC 1 3650"},
      {"UTC", false, "-30", out_of_range, "UTC 1 3650"},
      {"UTC", false, "7 dias", not_a_number, "UTC 1 3650"},
      {"UTC", false, "1.5", not_a_number, "UTC 1 3650"},
      {"UTC", false, "+", not_a_number, "UTC 1 3650"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(settings::save_preferences(app().store(), owner, c.zone, c.delete_audio, c.retention)), c.outcome)
        << c.zone << " " << c.retention;
    EXPECT_EQ(stored(), c.stored) << c.zone << " " << c.retention;
  }
  std::vector<std::string> details;
  // Ordering by id stands for the order of the saves, which the list below relies on.
  for (const auto& r : rows("SELECT detail, meeting_id IS NULL FROM audit_events WHERE owner_id = ?1 AND action = "
                            "'settings.updated' ORDER BY id",
                            {owner.id})) {
    details.push_back(r.text(0));
    EXPECT_EQ(r.i64(1), 1);
  }
  // Five rows for the five accepted saves: a refusal leaves no audit row. The detail is compared
  // letter by letter, including the forms Some(30) and None, and does not name the zone.
  EXPECT_EQ(details,
            (std::vector<std::string>{"delete_audio=false retention=Some(30)", "delete_audio=true retention=None",
                                      "delete_audio=true retention=None", "delete_audio=true retention=Some(7)",
                                      "delete_audio=true retention=Some(3650)"}));
  EXPECT_EQ(row("SELECT timezone FROM users WHERE id = ?1", {other.id}).text(0), "UTC");
}

// The update and its audit row share one fate. The trigger makes each insert into audit_events
// fail, so the save must be refused and the user row rolled back: a kept update would show
// America/Sao_Paulo and 30 instead of UTC and NULL.
TEST_F(Settings, PreferencesAndTheirAuditRowTogether) {
  // An audit row that cannot be written leaves the preferences as they were.
  run("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'no audit'); END");
  auto r = settings::save_preferences(app().store(), owner, "America/Sao_Paulo", true, "30");
  ASSERT_FALSE(r);
  EXPECT_EQ(row("SELECT timezone, retention_days FROM users WHERE id = ?1", {owner.id}).text(0), "UTC");
  EXPECT_TRUE(row("SELECT retention_days FROM users WHERE id = ?1", {owner.id}).is_null(0));
}

// The account has two calendar connections, of the kinds "device" and "demo", to show that neither
// counts as an external calendar.
TEST_F(Settings, OverviewOfAnEmptyAccount) {
  run("INSERT INTO calendar_connections (id, owner_id, kind, label, created_at) VALUES ('c-device', ?1, 'device', "
      "'Mac', ?2), ('c-demo', ?1, 'demo', 'Demo', ?2)",
      {owner.id, kAt});
  auto o = settings::overview(app().store(), owner);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->templates.empty());
  EXPECT_TRUE(o->folders.empty());
  EXPECT_EQ(o->external_calendars, 0);
  EXPECT_TRUE(o->meetings.empty());
  EXPECT_TRUE(o->deletions.empty());
}

// Rows are inserted out of their expected order and mixed with ones to leave out, so each list has
// to sort and filter by itself. Many of the excluded rows carry dates or names that would place
// them first if they leaked in.
TEST_F(Settings, OverviewOrderAndExclusions) {
  const std::string tpl_b = template_of(owner, "Bravo", "Um\nDois");
  const std::string tpl_a = template_of(owner, "Alfa");
  template_of(other, "Aaa alheio");
  const std::string f_zeta = folder(owner, "Zeta");
  const std::string f_beta = folder(owner, "beta");
  const std::string f_arch = folder(owner, "Antiga", true);
  folder(other, "Aaa alheia");

  meeting(owner, "Segunda", "review", "2026-02-02T10:00:00.000Z", f_zeta, tpl_b);
  meeting(owner, "Sem início", "draft", std::nullopt, f_zeta, tpl_b);  // created_at 2026-01-01
  meeting(owner, "Primeira", "published", "2026-01-15T10:00:00.000Z", f_arch, tpl_b);
  // A live meeting counts as a use of its folder and template but is not listed. Its start in
  // December 2025 would otherwise put it first.
  meeting(owner, "Gravando", "live", "2025-12-01T10:00:00.000Z", f_zeta, tpl_b);
  meeting(owner, "Apagando", "deleting", "2025-12-01T10:00:00.000Z", f_zeta, tpl_b);
  // Another owner's meetings never count, even when they point at this owner's rows.
  meeting(other, "Alheia", "review", "2025-11-01T10:00:00.000Z", f_zeta, tpl_b);

  run("INSERT INTO calendar_connections (id, owner_id, kind, label, created_at) VALUES ('c1', ?1, 'device', 'Mac', ?2), "
      "('c2', ?1, 'ics', 'Feed', ?2), ('c3', ?1, 'google', 'G', ?2), ('c4', ?3, 'ics', 'Alheio', ?2)",
      {owner.id, kAt, other.id});

  // Only the failed and the retrying deletion of this owner are to be shown. The four jobs after
  // them differ in state, kind or owner, and with their later update they would come first if
  // listed.
  const std::string failed = job(owner, "delete_meeting", "failed", "2026-01-02T00:00:00.000Z", "S3 fora do ar");
  const std::string retrying = job(owner, "delete_meeting", "retrying", "2026-01-03T00:00:00.000Z");
  job(owner, "delete_meeting", "pending", "2026-01-04T00:00:00.000Z");
  job(owner, "delete_meeting", "succeeded", "2026-01-04T00:00:00.000Z");
  job(owner, "transcribe", "failed", "2026-01-04T00:00:00.000Z");
  job(other, "delete_meeting", "failed", "2026-01-04T00:00:00.000Z");

  auto o = settings::overview(app().store(), owner);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->templates.size(), 2u);
  EXPECT_EQ(o->templates[0].id, tpl_a);
  EXPECT_EQ(o->templates[0].uses, 0);
  EXPECT_EQ(o->templates[1].name, "Bravo");
  EXPECT_EQ(o->templates[1].sections, "Um\nDois");
  // Segunda, Sem início, Primeira and Gravando make 4. The same rule gives folder Zeta 3, as
  // Primeira lies in the archived folder.
  EXPECT_EQ(o->templates[1].uses, 4) << "live counts, deleting and other owners do not";

  ASSERT_EQ(o->folders.size(), 3u);
  EXPECT_EQ(o->folders[0].name, "Zeta") << "byte order: upper case first";
  EXPECT_EQ(o->folders[0].uses, 3);
  EXPECT_FALSE(o->folders[0].archived);
  EXPECT_EQ(o->folders[1].id, f_beta);
  EXPECT_EQ(o->folders[1].uses, 0);
  // "Antiga" would lead by name, but archived folders come after the active ones.
  EXPECT_EQ(o->folders[2].id, f_arch);
  EXPECT_TRUE(o->folders[2].archived);
  EXPECT_EQ(o->folders[2].uses, 1);

  // The ics and google connections count; the device one and the other owner's feed do not.
  EXPECT_EQ(o->external_calendars, 2);

  std::vector<std::string> titles;
  for (const auto& m : o->meetings) titles.push_back(m.title + " " + m.status + " " + m.when);
  // Ordered by start, with the creation date standing in for a missing one: kAt places "Sem
  // início" before 15 January. Being in an archived folder does not hide "Primeira".
  EXPECT_EQ(titles, (std::vector<std::string>{"Sem início draft 2026-01-01T12:00:00.000Z",
                                              "Primeira published 2026-01-15T10:00:00.000Z",
                                              "Segunda review 2026-02-02T10:00:00.000Z"}));

  ASSERT_EQ(o->deletions.size(), 2u);
  // The latest update comes first: the retrying job of 3 January before the failed one of 2
  // January.
  EXPECT_EQ(o->deletions[0].id, retrying);
  EXPECT_EQ(o->deletions[0].state, "retrying");
  EXPECT_EQ(o->deletions[0].last_error, std::nullopt);
  EXPECT_EQ(o->deletions[1].id, failed);
  EXPECT_EQ(o->deletions[1].last_error, "S3 fora do ar");
}

// The meetings start a minute apart, number 65 at 01:05 for example, so their numbers follow their
// dates. The limit of 100 drops the latest five, 100 to 104, and not the earliest.
TEST_F(Settings, OverviewKeepsTheHundredEarliestMeetings) {
  for (int i = 0; i < 105; ++i)
    meeting(owner, "Reunião " + std::to_string(i), "review",
            fmt::format("2026-01-01T{:02}:{:02}:00.000Z", i / 60, i % 60));
  auto o = settings::overview(app().store(), owner);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->meetings.size(), 100u);
  EXPECT_EQ(o->meetings.front().title, "Reunião 0");
  EXPECT_EQ(o->meetings.back().title, "Reunião 99");
}

}  // namespace
