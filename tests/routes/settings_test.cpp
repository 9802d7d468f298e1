// The settings routes against a running server: every form's answers with their exact texts, the
// foreign ids, and the retry of a stuck deletion worked off by the real worker (the page drawn
// from its data: ui/settings_page_test.cpp; the archive: settings_archive_test.cpp).
//
// Covers src/routes/settings.cpp.
#include <cctz/time_zone.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/disk.hpp"
#include "domain/time.hpp"
#include "support/fragments.hpp"
#include "support/settings_served.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "ui/settings_page.hpp"
#include "workspace/settings.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HeaderList;
using testsupport::HttpResponse;
using testsupport::settings_forms::answer;
using testsupport::settings_forms::kJson;
using testsupport::settings_forms::kSaved;
using testsupport::settings_forms::Served;

using testsupport::has;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SettingsOverHttp, EveryFormAnswersWithItsText) {
  Served s;
  const std::string unknown_zone = "422 Fuso horário desconhecido. Use um nome como America/Sao_Paulo.";
  const std::string not_a_number = "422 Retenção precisa ser um número de dias.";
  const std::string out_of_range = "422 Retenção entre 7 e 3650 dias, ou nunca.";
  const std::string nine = "Um\nDois\nTrês\nQuatro\nCinco\nSeis\nSete\nOito\n" + repeat("n", 81);
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string answer;
  };
  // In order: each case sees what the ones before it stored. Every request asks for JSON, which
  // none of these answers gives.
  const Case cases[] = {
      {"/settings/folders", {{"name", ""}}, "422 Preencha o nome da pasta."},
      {"/settings/folders", {}, "422 Preencha o nome da pasta."},
      {"/settings/folders", {{"name", " \r\n \t "}}, "422 Preencha o nome da pasta."},
      {"/settings/folders", {{"name", repeat("ç", 61)}}, "422 o nome da pasta passa de 60 caracteres."},
      {"/settings/folders", {{"name", repeat("ç", 60)}}, kSaved},
      {"/settings/folders", {{"name", "  Clientes\t2025  "}}, kSaved},
      {"/settings/folders", {{"name", "Clientes  2025"}}, "409 Já existe uma pasta com esse nome."},
      {"/settings/folders", {{"name", "clientes 2025"}}, kSaved},

      {"/settings/templates", {{"name", "Geral"}, {"sections", "   \nContexto\n\n  Dores  \r\n"}}, kSaved},
      {"/settings/templates",
       {{"name", "Vazio"}, {"sections", "\n  \r\n\t\n"}},
       "422 Escreva pelo menos uma seção, uma por linha."},
      {"/settings/templates", {{"name", "Vazio"}}, "422 Escreva pelo menos uma seção, uma por linha."},
      {"/settings/templates", {{"name", "Nove"}, {"sections", nine}}, "422 Um modelo aceita até 8 seções."},
      {"/settings/templates",
       {{"name", "Longa"}, {"sections", "Curta\n" + repeat("é", 81)}},
       "422 A seção \"" + repeat("é", 20) + "…\" passa de 80 caracteres."},
      {"/settings/templates", {{"name", "Longa"}, {"sections", "Curta\n" + repeat("é", 80)}}, kSaved},
      {"/settings/templates", {{"name", " Geral "}, {"sections", "Outra"}}, "409 Já existe um modelo com esse nome."},
      {"/settings/templates", {{"name", ""}, {"sections", "Resumo"}}, "422 Preencha o nome do modelo."},
      {"/settings/templates",
       {{"name", repeat("ç", 61)}, {"sections", "Resumo"}},
       "422 o nome do modelo passa de 60 caracteres."},

      {"/settings/preferences",
       {{"timezone", " America/Sao_Paulo "}, {"delete_audio", "1"}, {"retention_days", "30"}},
       kSaved},
      {"/settings/preferences", {{"timezone", "america/sao_paulo"}, {"retention_days", "30"}}, unknown_zone},
      {"/settings/preferences", {{"timezone", "localtime"}}, unknown_zone},
      {"/settings/preferences", {{"timezone", "posix/America/Sao_Paulo"}}, unknown_zone},
      {"/settings/preferences", {{"timezone", "/usr/share/zoneinfo/UTC"}}, unknown_zone},
      {"/settings/preferences", {{"timezone", ""}}, unknown_zone},
      {"/settings/preferences", {{"retention_days", "7 dias"}}, unknown_zone},  // the zone is checked first
      {"/settings/preferences", {{"timezone", "UTC"}, {"retention_days", "6"}}, out_of_range},
      {"/settings/preferences", {{"timezone", "UTC"}, {"retention_days", "3651"}}, out_of_range},
      {"/settings/preferences", {{"timezone", "UTC"}, {"retention_days", "-30"}}, out_of_range},
      {"/settings/preferences", {{"timezone", "UTC"}, {"retention_days", "7 dias"}}, not_a_number},
      {"/settings/preferences", {{"timezone", "UTC"}, {"retention_days", "1.5"}}, not_a_number},
      {"/settings/preferences", {{"timezone", "UTC"}, {"retention_days", "+"}}, not_a_number},
      {"/settings/preferences", {{"timezone", "UTC"}, {"retention_days", "99999999999999999999"}}, not_a_number},
      {"/settings/preferences", {{"timezone", "UTC"}, {"delete_audio", "on"}, {"retention_days", " never "}}, kSaved},
      {"/settings/preferences", {{"timezone", "UTC"}, {"delete_audio", "sim"}, {"retention_days", "3650"}}, kSaved},
      {"/settings/preferences", {{"timezone", "UTC"}, {"retention_days", ""}}, kSaved},
      {"/settings/preferences", {{"timezone", "UTC"}, {"delete_audio", "true"}, {"retention_days", "+7"}}, kSaved},
  };
  for (const Case& c : cases) {
    std::string fields;
    for (const auto& [k, v] : c.fields) fields += k + "=" + v + " ";
    EXPECT_EQ(answer(s.post(c.path, c.fields)), c.answer) << c.path << " " << fields;
  }

  EXPECT_EQ(s.names("folders"), (std::vector<std::string>{"Clientes 2025", "Notas", "clientes 2025", repeat("ç", 60)}));
  EXPECT_EQ(s.names("templates"), (std::vector<std::string>{"Atualização com investidores", "Entrevista de cliente",
                                                            "Geral", "Longa", "Reunião geral"}));
  EXPECT_EQ(s.db.row("SELECT sections FROM templates WHERE owner_id = ?1 AND name = 'Geral'", {s.owner}).text(0),
            "Contexto\nDores");
  const auto prefs =
      s.db.row("SELECT timezone, delete_audio_after_transcript, retention_days FROM users WHERE id = ?1", {s.owner});
  EXPECT_EQ(prefs.text(0), "UTC");
  EXPECT_EQ(prefs.i64(1), 1);
  EXPECT_EQ(prefs.i64(2), 7);
  std::vector<std::string> details;
  auto audit = s.db.c.query(
      "SELECT detail FROM audit_events WHERE owner_id = ?1 AND action = 'settings.updated' AND meeting_id IS NULL "
      "ORDER BY rowid",
      {s.owner});
  ASSERT_TRUE(audit);
  for (const auto& r : *audit) details.push_back(r.text(0));
  EXPECT_EQ(details,
            (std::vector<std::string>{"delete_audio=true retention=Some(30)", "delete_audio=true retention=None",
                                      "delete_audio=false retention=Some(3650)", "delete_audio=false retention=None",
                                      "delete_audio=true retention=Some(7)"}));

  // A refused form comes back with what was typed (nothing of it stored), the focus on the first
  // field its checks refuse.
  struct Refused {
    std::string zone, retention;
    std::string zone_input, retention_input;
  };
  const std::string focus = R"( autofocus aria-invalid="true" aria-describedby="form-error")";
  const Refused refusals[] = {
      {"Lua/Mar", "12", R"(value="Lua/Mar" required maxlength="64")" + focus + ">", R"(maxlength="4" value="12">)"},
      {"UTC", "5", R"(value="UTC" required maxlength="64">)", R"(maxlength="4" value="5")" + focus + ">"},
      {"UTC", "<b>", R"(value="UTC" required maxlength="64">)", R"(maxlength="4" value="&lt;b&gt;")" + focus + ">"},
  };
  for (const Refused& r : refusals) {
    auto refused = s.post("/settings/preferences", {{"timezone", r.zone}, {"retention_days", r.retention}}, {});
    EXPECT_EQ(refused.status, 422);
    EXPECT_TRUE(has(refused.body, R"(<input name="timezone" )" + r.zone_input)) << r.zone << " " << r.retention;
    EXPECT_TRUE(has(refused.body, R"(<input name="retention_days" inputmode="numeric" )" + r.retention_input))
        << r.zone << " " << r.retention;
    EXPECT_FALSE(has(refused.body, R"(name="delete_audio" value="1" checked)")) << "the box as posted: not ticked";
    EXPECT_FALSE(has(refused.body, "Ajustes salvos."));
  }
  const auto kept = s.db.row("SELECT timezone, retention_days FROM users WHERE id = ?1", {s.owner});
  EXPECT_EQ(kept.text(0), "UTC");
  EXPECT_EQ(kept.i64(1), 7);

  // A refused new template opens its disclosure with both fields; a refused folder name keeps its text.
  auto tpl = s.post("/settings/templates", {{"name", "Sem seções"}, {"sections", " \n "}}, {});
  EXPECT_EQ(tpl.status, 422);
  EXPECT_TRUE(has(tpl.body, R"(<details class="add" open><summary>Novo modelo</summary>)"));
  EXPECT_TRUE(has(tpl.body, R"(<input name="name" required maxlength="60" value="Sem seções">)"));
  EXPECT_TRUE(has(tpl.body, R"(<textarea name="sections" rows="4" maxlength="800" required)" + focus));
  auto folder = s.post("/settings/folders", {{"name", "Clientes  2025"}}, {});
  EXPECT_EQ(folder.status, 409);
  EXPECT_TRUE(has(folder.body,
                  R"(<label>Nova pasta <input name="name" required maxlength="60" value="Clientes  2025")" + focus));
}

TEST(SettingsOverHttp, TheThirtyFirstTemplateAndEdits) {
  Served s;
  // Three templates come with the account; 27 more make 30.
  for (int i = 1; i <= 27; ++i)
    s.db.run(
        "INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES (?1, ?2, ?3, "
        "'Resumo', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
        {fmt::format("tpl-{}", i), s.owner, fmt::format("Modelo {:02}", i)});
  EXPECT_EQ(answer(s.post("/settings/templates", {{"name", "O trigésimo primeiro"}, {"sections", "Resumo"}})),
            "422 Você chegou a 30 modelos. Apague um antes de criar outro.");
  EXPECT_EQ(answer(s.post("/settings/templates/tpl-1", {{"name", "Modelo 01"}, {"sections", "A\n\nB"}})), kSaved)
      << "an edit with its own name, at the limit";
  EXPECT_EQ(s.db.row("SELECT sections FROM templates WHERE id = 'tpl-1'").text(0), "A\nB");
  EXPECT_EQ(answer(s.post("/settings/templates/tpl-1", {{"name", "Modelo 02"}, {"sections", "A"}})),
            "409 Já existe um modelo com esse nome.");
  EXPECT_EQ(answer(s.post("/settings/templates/tpl-1", {{"name", "Modelo 01"}})),
            "422 Escreva pelo menos uma seção, uma por linha.");
  EXPECT_EQ(answer(s.post("/settings/templates/tpl-2/delete")), kSaved);
  EXPECT_EQ(answer(s.post("/settings/templates", {{"name", "O trigésimo primeiro"}, {"sections", "Resumo"}})), kSaved);
  EXPECT_EQ(s.db.row("SELECT count(*) FROM templates WHERE owner_id = ?1", {s.owner}).i64(0), 30);
}

TEST(SettingsOverHttp, FolderRenameAndArchive) {
  Served s;
  ASSERT_EQ(answer(s.post("/settings/folders", {{"name", "Clientes"}})), kSaved);
  const std::string id = s.id_of("folders", "Clientes");
  const std::string path = "/settings/folders/" + id;
  EXPECT_EQ(answer(s.post(path, {{"name", "Clientes"}})), kSaved) << "its own name";
  EXPECT_EQ(answer(s.post(path, {{"name", "Notas"}})), "409 Já existe uma pasta com esse nome.");
  EXPECT_EQ(answer(s.post(path, {})), "422 Preencha o nome da pasta.");
  EXPECT_EQ(answer(s.post(path, {{"name", " Clientes   antigos "}})), kSaved);
  EXPECT_EQ(s.names("folders"), (std::vector<std::string>{"Clientes antigos", "Notas"}));

  struct Case {
    std::optional<std::string> value;
    bool archived;
  };
  const Case cases[] = {{"1", true},   {"0", false},   {"on", true},   {"", false},
                        {"yes", true}, {"sim", false}, {"true", true}, {std::nullopt, false},
                        {"1", true},   {"1", true},    {"TRUE", false}};
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (c.value) fields.emplace_back("archived", *c.value);
    EXPECT_EQ(answer(s.post(path + "/archive", fields)), kSaved);
    EXPECT_EQ(s.db.row("SELECT archived_at IS NOT NULL FROM folders WHERE id = ?1", {id}).i64(0), c.archived ? 1 : 0)
        << c.value.value_or("(absent)");
  }
  // Archived folders come after the active ones on the page.
  ASSERT_EQ(answer(s.post(path + "/archive", {{"archived", "1"}})), kSaved);
  ASSERT_EQ(answer(s.post("/settings/folders", {{"name", "Zeta"}})), kSaved);
  const std::string html = s.get("/settings").body;
  const auto notas = html.find("value=\"Notas\""), zeta = html.find("value=\"Zeta\""),
             old = html.find("value=\"Clientes antigos\"");
  ASSERT_NE(old, std::string::npos);
  EXPECT_LT(notas, zeta);
  EXPECT_LT(zeta, old);
  EXPECT_TRUE(has(html.substr(old), "0 notas · arquivada</span>"));
}

TEST(SettingsOverHttp, ForeignAndUnknownIdsChangeNothing) {
  Served s;
  const testsupport::Person bia = testsupport::sign_up(s.server, "bia@example.com");
  const std::string bia_id = s.db.row("SELECT id FROM users WHERE email = 'bia@example.com'").text(0);
  const std::string folder = s.db.row("SELECT id FROM folders WHERE owner_id = ?1", {bia_id}).text(0);
  const std::string tpl = s.db.row("SELECT id FROM templates WHERE owner_id = ?1 ORDER BY name", {bia_id}).text(0);
  s.db.run(
      "INSERT INTO jobs (id, owner_id, kind, idempotency_key, state, run_after, last_error, created_at, "
      "updated_at) VALUES ('job-bia', ?1, 'delete_meeting', 'delete:x', 'failed', ?2, 'S3 fora do ar', ?2, ?2)",
      {bia_id, "2026-01-01T00:00:00.000Z"});
  auto snapshot = [&] {
    return s.db
        .row(
            "SELECT group_concat(x, '|') FROM (SELECT name || coalesce(archived_at, '') AS x FROM folders "
            "UNION ALL SELECT name || sections || updated_at FROM templates UNION ALL SELECT state || attempts "
            "FROM jobs ORDER BY 1)")
        .text(0);
  };
  const std::string before = snapshot();
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> posts = {
      {"/settings/folders/" + folder, {{"name", "Minha"}}},
      {"/settings/folders/" + folder + "/archive", {{"archived", "1"}}},
      {"/settings/templates/" + tpl, {{"name", "Meu"}, {"sections", "A"}}},
      {"/settings/templates/" + tpl + "/delete", {}},
      {"/settings/deletions/job-bia/retry", {}},
      {"/settings/folders/nada", {{"name", "Minha"}}},
      {"/settings/folders/nada/archive", {{"archived", "0"}}},
      {"/settings/templates/nada", {{"name", "Meu"}, {"sections", "A"}}},
      {"/settings/templates/nada/delete", {}},
      {"/settings/deletions/nada/retry", {}},
  };
  for (const auto& [path, fields] : posts) {
    auto page = s.post(path, fields, {});
    EXPECT_EQ(page.status, 404) << path;
    EXPECT_TRUE(has(page.body, "Não encontrado.")) << path;
    auto json = s.post(path, fields, kJson);
    EXPECT_EQ(json.status, 404) << path;
    EXPECT_EQ(nlohmann::json::parse(json.body, nullptr, false), nlohmann::json({{"error", "Não encontrado."}})) << path;
  }
  EXPECT_EQ(snapshot(), before);
  // Bia's own requests still work.
  EXPECT_EQ(answer(testsupport::post_as(s.server, bia, "/settings/deletions/job-bia/retry", {})), kSaved);
}

TEST(SettingsOverHttp, SessionAndCsrfComeFirst) {
  Served s;
  const std::vector<std::string> paths = {
      "/settings/preferences", "/settings/folders",     "/settings/folders/x",          "/settings/folders/x/archive",
      "/settings/templates",   "/settings/templates/x", "/settings/templates/x/delete", "/settings/deletions/x/retry"};
  for (const std::string& path : paths) {
    auto anonymous = testsupport::http_post_form(s.server.url(), path, "name=A");
    EXPECT_EQ(anonymous.status, 303) << path;
    EXPECT_TRUE(anonymous.header("location").value_or("").starts_with("/login?next=")) << path;
    auto no_csrf = testsupport::http_post_form(s.server.url(), path, "name=A&timezone=UTC", s.me.headers());
    EXPECT_EQ(no_csrf.status, 403) << path;
    EXPECT_TRUE(has(no_csrf.body, "Este formulário expirou. Recarregue a página e tente de novo.")) << path;
  }
  EXPECT_EQ(s.names("folders"), std::vector<std::string>{"Notas"});
  auto page = testsupport::http_get(s.server.url(), "/settings");
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header("location"), "/login?next=%2Fsettings");
  auto tar = testsupport::http_get(s.server.url(), "/settings/export.tar");
  EXPECT_EQ(tar.status, 303);
}

TEST(SettingsOverHttp, ThePageWithItsFlashAndData) {
  Served s;
  const std::string ok = s.get("/settings?ok=settings").body;
  EXPECT_TRUE(has(ok, R"(<p class="flash ok" role="status"><span aria-hidden="true">✓</span> Ajustes salvos.</p>)"));
  auto plain = s.get("/settings?ok=qualquer");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(has(plain.body, "flash ok"));
  EXPECT_TRUE(has(plain.body, R"(<span class="muted">usado em 0 reuniões</span>)"));
  EXPECT_TRUE(has(plain.body, "Nenhuma reunião ainda."));
  EXPECT_TRUE(has(plain.body, "Conectar calendários"));

  // Meetings in the list: not live, not being deleted, oldest first; a stuck deletion with its button.
  const std::string first = testsupport::create_meeting(s.server, s.me, "Primeira <reunião>");
  const std::string second = testsupport::create_meeting(s.server, s.me, "Segunda");
  const std::string live = testsupport::create_meeting(s.server, s.me, "Gravando agora");
  const std::string gone = testsupport::create_meeting(s.server, s.me, "Sumindo");
  s.db.run("UPDATE meetings SET starts_at = '2026-01-02T10:00:00.000Z' WHERE id = ?1", {first});
  s.db.run("UPDATE meetings SET starts_at = '2026-01-03T10:00:00.000Z' WHERE id = ?1", {second});
  s.db.run("UPDATE meetings SET status = 'live', consent_confirmed_at = created_at WHERE id = ?1", {live});
  s.db.run("UPDATE meetings SET status = 'deleting' WHERE id = ?1", {gone});
  s.db.run(
      "INSERT INTO jobs (id, owner_id, meeting_id, kind, idempotency_key, state, run_after, last_error, "
      "created_at, updated_at) VALUES ('job-1', ?1, ?2, 'delete_meeting', 'delete:1', 'retrying', ?3, "
      "'Banco indisponível.', ?3, ?3)",
      {s.owner, gone, "2099-01-01T00:00:00.000Z"});
  const std::string html = s.get("/settings").body;
  EXPECT_TRUE(has(html,
                  "<li>Exclusão tentando de novo: Banco indisponível. <form method=\"post\" "
                  "action=\"/settings/deletions/job-1/retry\""));
  const auto a = html.find("Primeira &lt;reunião&gt;</a>"), b = html.find("Segunda</a>");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  const std::string list = html.substr(html.find("id=\"data-h\""));
  EXPECT_FALSE(has(list, "Gravando agora"));
  EXPECT_FALSE(has(list, "Sumindo"));
  EXPECT_TRUE(has(html, "<a href=\"/meetings/" + first + "/export.md\" download>Markdown</a>"));
  // A retrying job has the button too, but the route leaves it alone.
  EXPECT_EQ(s.post("/settings/deletions/job-1/retry", {}, {}).status, 404);
  EXPECT_EQ(s.db.row("SELECT state FROM jobs WHERE id = 'job-1'").text(0), "retrying");
}

// ---- deletion retry with the real worker ----

TEST(SettingsOverHttp, ARetriedDeletionIsWorkedOffByTheWorker) {
  testsupport::TempDir data;
  const std::map<std::string, std::string> env = {{"TALLYROOM_DATA_DIR", data.path().string()}};
  testsupport::Person me;
  std::string meeting;
  std::string job;
  {
    // Worker off: the deletion waits in the queue, and is then made to have failed for good.
    testsupport::ServerProcess server(env);
    me = testsupport::sign_up(server, "ana@example.com");
    meeting = testsupport::create_meeting(server, me, "Reunião a apagar");
    auto deleted =
        testsupport::post_as(server, me, "/meetings/" + meeting + "/delete", {{"confirm_title", "Reunião a apagar"}});
    ASSERT_EQ(deleted.status, 303) << deleted.body;
    testsupport::ServerDb db(data.path() / "tallyroom.sqlite");
    job = db.row("SELECT id FROM jobs WHERE kind = 'delete_meeting' AND meeting_id = ?1", {meeting}).text(0);
    ASSERT_FALSE(job.empty());
    db.run("UPDATE jobs SET state = 'failed', attempts = 5, last_error = 'S3 fora do ar' WHERE id = ?1", {job});

    // Jobs of another kind, in another state or of another person are not this route's.
    const std::string owner = db.row("SELECT owner_id FROM jobs WHERE id = ?1", {job}).text(0);
    testsupport::sign_up(server, "bia@example.com");
    const std::string bia = db.row("SELECT id FROM users WHERE email = 'bia@example.com'").text(0);
    struct Other {
      std::string owner, kind, state;
    };
    const Other others[] = {{owner, "transcribe", "failed"},       {owner, "summarize", "failed"},
                            {owner, "delete_meeting", "retrying"}, {owner, "delete_meeting", "pending"},
                            {owner, "delete_meeting", "running"},  {owner, "delete_meeting", "succeeded"},
                            {bia, "delete_meeting", "failed"}};
    int n = 0;
    for (const Other& o : others) {
      const std::string id = fmt::format("other-{}", n++);
      db.run(
          "INSERT INTO jobs (id, owner_id, kind, idempotency_key, state, run_after, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?1, ?4, '2099-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', "
          "'2026-01-01T00:00:00.000Z')",
          {id, o.owner, o.kind, o.state});
      EXPECT_EQ(testsupport::post_as(server, me, "/settings/deletions/" + id + "/retry", {}).status, 404)
          << o.kind << " " << o.state;
      EXPECT_EQ(db.row("SELECT state FROM jobs WHERE id = ?1", {id}).text(0), o.state);
    }
    db.run("DELETE FROM jobs WHERE id LIKE 'other-%'");

    const std::string html = testsupport::http_get(server.url(), "/settings", me.headers()).body;
    EXPECT_TRUE(has(html, "<li>Exclusão falhou: S3 fora do ar <form method=\"post\" action=\"/settings/deletions/" +
                              job + "/retry\""));
    EXPECT_EQ(server.interrupt(), 0);
  }

  testsupport::ServerProcess server({{"TALLYROOM_DATA_DIR", data.path().string()}, {"TALLYROOM_WORKER", "1"}});
  testsupport::ServerDb db(data.path() / "tallyroom.sqlite");
  EXPECT_EQ(db.row("SELECT state FROM jobs WHERE id = ?1", {job}).text(0), "failed") << "the worker leaves it";
  const std::string before =
      db.row("SELECT payload || idempotency_key || max_attempts FROM jobs WHERE id = ?1", {job}).text(0);
  auto retried = testsupport::post_as(server, me, "/settings/deletions/" + job + "/retry", {}, kJson);
  EXPECT_EQ(retried.status, 303);
  EXPECT_EQ(retried.header("location"), "/settings?ok=settings");
  EXPECT_EQ(testsupport::post_as(server, me, "/settings/deletions/" + job + "/retry", {}).status, 404)
      << "a second post finds it no longer failed";

  auto state = [&] { return db.row("SELECT state FROM jobs WHERE id = ?1", {job}).text(0); };
  EXPECT_TRUE(testsupport::eventually([&] { return state() == "succeeded"; }, "the retried deletion to succeed",
                                      [&] { return "state " + state() + "; " + server.describe(); }));
  EXPECT_EQ(db.row("SELECT count(*) FROM meetings WHERE id = ?1", {meeting}).i64(0), 0);
  const auto row = db.row(
      "SELECT state, attempts, last_error IS NULL, payload || idempotency_key || max_attempts "
      "FROM jobs WHERE id = ?1",
      {job});
  EXPECT_EQ(row.text(0), "succeeded");
  EXPECT_EQ(row.i64(1), 1) << "counted again from zero";
  EXPECT_EQ(row.i64(2), 1);
  EXPECT_EQ(row.text(3), before);
  EXPECT_FALSE(has(testsupport::http_get(server.url(), "/settings", me.headers()).body, "Exclusões pendentes"));
  EXPECT_EQ(server.interrupt(), 0);
}

}  // namespace
