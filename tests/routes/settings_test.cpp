// The settings page as drawn from its data, and its routes against a running server: every form's
// answers with their exact texts, the foreign ids, the retry of a stuck deletion worked off by the
// real worker, and the archive downloads read by GNU tar and Python's tarfile.
//
// Covers src/routes/settings.cpp and src/ui/settings_page.cpp.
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
#include "support/support.hpp"
#include "support/text.hpp"
#include "ui/settings_page.hpp"
#include "workspace/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HeaderList;
using testsupport::HttpResponse;

using testsupport::has;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- the page drawn from its data ----

Session viewer() {
  Session s;
  s.id = "u1";
  s.email = "ana@example.com";
  s.display_name = "Ana";
  s.timezone = "America/Sao_Paulo";
  s.csrf = "tok";
  s.delete_audio_after_transcript = true;
  s.retention_days = 30;
  return s;
}

Config config() { return testsupport::default_config("/nonexistent/tallyroom"); }

std::string page(const settings::Overview& o, const Session& s = viewer(), const Config& c = config(),
                 const disk::Status& d = {}) {
  return ui::settings(c, d, s, nullptr, o, std::nullopt, std::nullopt);
}

TEST(SettingsPage, DrawsTheOverview) {
  settings::Overview o;
  o.templates = {{"t1", "Geral <b>", "Contexto\nDores", 2}, {"t2", "Curto", "Resumo", 1}};
  o.folders = {{"f1", "Clientes & Co", false, 3}, {"f2", "Antiga", true, 0}, {"f3", "Nova", false, 1}};
  o.meetings = {{"m1", "Planejamento", "review", "2025-03-05T12:30:00.000Z"}, {"m2", "Sem data", "outro", "ontem"}};
  o.deletions = {{"j1", "retrying", "Banco indisponível."}, {"j2", "failed", std::nullopt}};
  const std::string html = page(o);

  EXPECT_TRUE(has(html, "<title>Ajustes · Tallyroom</title>"));
  EXPECT_TRUE(has(html, "<h1>Ajustes</h1>\n<nav class=\"tabs\" aria-label=\"Seções dos ajustes\">"));
  for (const char* link :
       {R"(<a href="#prefs-h">Privacidade</a>)", R"(<a href="#tpl-h">Modelos</a>)", R"(<a href="#fold-h">Pastas</a>)",
        R"(<a href="#providers">Provedores</a>)", R"(<a href="#data-h">Exportar e apagar</a>)"})
    EXPECT_TRUE(has(html, link)) << link;

  const std::string retry =
      R"(<form method="post" action="/settings/deletions/j1/retry" class="inline"><input type="hidden" name="csrf" )"
      R"(value="tok"><button class="btn small" type="submit">Tentar de novo</button></form></li>)";
  EXPECT_TRUE(has(html, R"(<h2 id="stuck-h">Exclusões pendentes</h2><ul class="plain"><li>Exclusão tentando de novo: )"
                        R"(Banco indisponível. )" +
                            retry));
  EXPECT_TRUE(has(html, R"(<li>Exclusão falhou:  <form method="post" action="/settings/deletions/j2/retry")"));

  const testsupport::Fragment fragments[] = {
      {R"(<form method="post" action="/settings/preferences" class="stack"><input type="hidden" )"
       R"(name="csrf" value="tok"><label>Fuso horário <input name="timezone" )"
       R"(value="America/Sao_Paulo" required maxlength="64"></label>)",
       true, "the preferences' form with the viewer's zone"},
      {R"(<input type="checkbox" name="delete_audio" value="1" checked>)", true,
       "audio deleted after its transcript, as kept"},
      {R"(<input name="retention_days" inputmode="numeric" maxlength="4" value="30">)", true,
       "the retention's days, as kept"},
      {R"(<li class="template"><form method="post" action="/settings/templates/t1" class="stack">)", true,
       "a template is a form of its own"},
      {R"(<input name="name" value="Geral &lt;b&gt;" required maxlength="60">)", true, "its name, escaped"},
      {">Contexto\nDores</textarea>", true, "its sections, one a line"},
      {R"(<span class="muted">usado em 2 reuniões</span>)", true, "a template used by two meetings"},
      {R"(<span class="muted">usado em 1 reunião</span>)", true, "a template used by one meeting"},
      {R"(<form method="post" action="/settings/templates/t1/delete" class="inline">)", true,
       "a template may be deleted"},
      {R"(placeholder="Contexto&#10;Riscos&#10;Pedidos")", true, "the sections' field suggests some"},
      {R"(<label class="sr-only" for="f-f1">Nome da pasta</label><input id="f-f1" name="name" )"
       R"(value="Clientes &amp; Co" required maxlength="60">)",
       true, "a folder's name, escaped, labelled for a screen reader"},
      {"<span class=\"muted\">3 notas</span>\n<form method=\"post\" "
       "action=\"/settings/folders/f1/archive\" class=\"inline\">",
       true, "a folder's count of notes, then its archive form"},
      {R"(name="archived" value="1"><button class="btn small ghost" type="submit">Arquivar</button>)", true,
       "an active folder may be archived"},
      {R"(<span class="muted">0 notas · arquivada</span>)", true, "an archived folder says so"},
      {R"(<span class="muted">1 nota</span>)", true, "one note, in the singular"},
      {R"(name="archived" value="0"><button class="btn small ghost" type="submit">Desarquivar</button>)", true,
       "an archived folder may be taken out of the archive"},
  };
  testsupport::expect_fragments(html, fragments);
  EXPECT_LT(html.find("f-f1"), html.find("f-f2")) << "the given order";

  // Times in the viewer's zone; a status word of none of the seven shows as a draft.
  EXPECT_TRUE(has(html, R"(<li><a href="/meetings/m1">Planejamento</a> <span class="muted">qua 05/03 09:30</span> )"
                        R"(<span class="badge s-review">)"));
  EXPECT_TRUE(has(html, R"(<a href="/meetings/m1/export.md" download>Markdown</a> · <a class="danger" )"
                        R"(href="/meetings/m1/delete">Apagar…</a></li>)"));
  EXPECT_TRUE(
      has(html, R"(<li><a href="/meetings/m2">Sem data</a> <span class="muted"></span> <span class="badge s-draft">)"));
  EXPECT_FALSE(has(html, "Nenhuma reunião ainda."));
}

TEST(SettingsPage, AnEmptyAccount) {
  Session s = viewer();
  s.retention_days.reset();
  s.delete_audio_after_transcript = false;
  const std::string html = page({}, s);
  const testsupport::Fragment fragments[] = {
      {"Exclusões pendentes", false, "no pending deletions, no panel"},
      {"stuck-h", false, "nor its heading"},
      {R"(<input type="checkbox" name="delete_audio" value="1"> )", true, "audio kept after its transcript"},
      {R"(<input name="retention_days" inputmode="numeric" maxlength="4" value="">)", true, "no retention"},
      {R"(<ul class="plain templates"></ul>)", true, "no templates, an empty list"},
      {R"(<p class="hint">Cópia automática diária do banco: a primeira sai em até uma hora.</p>)", true,
       "the first automatic copy is on its way"},
      {R"(e pede confirmação.</p><p class="empty">Nenhuma reunião ainda.</p></section>)", true, "no meetings, said so"},
      {R"(<a class="btn primary" href="/settings/export.tar" download>Exportar todas as notas (.tar)</a>)", true,
       "every note may be exported"},
  };
  testsupport::expect_fragments(html, fragments);
}

TEST(SettingsPage, ProvidersAsConfigured) {
  const std::string ready = R"(<span class="ready ok"><span aria-hidden="true">✓</span> pronto</span>)";
  const std::string missing = R"(<span class="ready warn"><span aria-hidden="true">!</span> falta configurar</span>)";
  // Every cell names its column, for the card a phone shows of the row.
  const auto service = [](std::string_view name) {
    return fmt::format(R"(<tr><td data-label="Serviço">{}</td><td data-label="Fonte">)", name);
  };
  const std::string state = R"(</td><td data-label="Estado">)";
  struct Case {
    std::string provider;  // speech and language model alike
    std::string base_url;
    bool key;
    std::string speech;  // source and state cells
    std::string summary;
  };
  const Case cases[] = {
      {"fake", "http://127.0.0.1:1/v1", false, "Local determinístico (sem rede)" + state + ready,
       "Local determinístico (sem rede)" + state + ready},
      {"openai", "https://api.example.com/v1", false, "OpenAI-compatível" + state + missing,
       "OpenAI-compatível" + state + missing},
      {"openai", "https://api.example.com/v1", true, "OpenAI-compatível" + state + ready,
       "OpenAI-compatível" + state + ready},
      {"openai", "http://127.0.0.1:8080/v1", false, "Whisper local do Orlim Quorla" + state + ready,
       "Modelo configurado no Orlim Quorla" + state + ready},
      {"openai", "http://localhost:8080/v1", false, "OpenAI-compatível" + state + missing,
       "OpenAI-compatível" + state + missing},
  };
  for (const Case& c : cases) {
    Config conf = config();
    conf.speech_provider = c.provider;
    conf.llm_provider = c.provider;
    conf.openai_base_url = c.base_url;
    if (c.key) conf.openai_api_key = "sk-test";
    const std::string html = page({}, viewer(), conf);
    EXPECT_TRUE(has(html, service("Transcrição") + c.speech + "</td></tr>")) << c.provider << " " << c.base_url;
    EXPECT_TRUE(has(html, service("Resumo") + c.summary + "</td></tr>")) << c.provider << " " << c.base_url;
    EXPECT_TRUE(has(html, service("Arquivos") + "Disco local (privado)" + state + ready + "</td></tr>"));
    // A region the keyboard reaches where the table is wider than its panel; cards on a phone.
    EXPECT_TRUE(has(html, R"(<div class="table-wrap" tabindex="0" role="region" aria-label="Tabela de provedores">)"
                          R"(<table class="providers card-table"><thead><tr><th scope="col">Serviço</th>)"));
    EXPECT_TRUE(has(html, "</table></div>"));
  }

  struct Calendar {
    std::string provider;
    std::int64_t external;
    std::string row;
  };
  const Calendar calendars[] = {
      {"bridge", 0,
       "Calendários do Mac e contas do Orlim Quorla" + state + ready +
           R"( <a class="btn small" href="/calendar/connections">Conectar calendários</a>)"},
      {"fake", 1,
       "Agenda de demonstração (sem rede)" + state + ready +
           R"( <a class="btn small" href="/calendar/connections">1 calendário conectado</a>)"},
      {"none", 2,
       "Calendários conectados por você" + state + ready +
           R"( <a class="btn small" href="/calendar/connections">2 calendários conectados</a>)"},
  };
  for (const Calendar& c : calendars) {
    Config conf = config();
    conf.calendar_provider = c.provider;
    conf.s3 = providers::storage::S3Settings{"http://127.0.0.1:9000", "b", "us-east-1", "k", "s"};
    settings::Overview o;
    o.external_calendars = c.external;
    const std::string html = page(o, viewer(), conf);
    EXPECT_TRUE(has(html, service("Calendário") + c.row + "</td></tr>")) << c.provider;
    EXPECT_TRUE(has(html, service("Arquivos") + "S3-compatível (privado)" + state + ready + "</td></tr>"));
  }
}

// The lines on the copies and the disk: what each state of them shows, and what it must not
// (a first copy promised while copies fail). Friday 2025-03-07 12:00 UTC is 09:00 in São Paulo.
TEST(SettingsPage, CopiesAndDisk) {
  using namespace std::chrono;
  const domain::time::Instant friday = sys_days{year{2025} / 3 / 7} + hours{12};
  const std::string first = "Cópia automática diária do banco: a primeira sai em até uma hora.";
  const std::string three =
      "<p class=\"hint\">Cópia automática diária do banco: 3 guardadas, a mais recente de "
      "2025-03-07. Ficam as últimas 7; quando você apaga uma reunião, elas são refeitas sem ela.</p>";
  const std::string failing =
      "<p class=\"warn-text\">As cópias automáticas do banco estão falhando desde sex 07/03 09:00: ";
  // The disk's state of a case, written field by field.
  auto status = [](std::optional<std::uint64_t> free, std::size_t copies, std::string newest,
                   std::optional<domain::time::Instant> ran_out_at = std::nullopt, disk::Lost lost = disk::Lost::Change,
                   std::optional<domain::time::Instant> failing_since = std::nullopt, bool for_room = false) {
    disk::Status d;
    d.free_bytes = free;
    d.copies = copies;
    d.newest_date = std::move(newest);
    d.seen.ran_out_at = ran_out_at;
    d.seen.lost = lost;
    d.seen.copies_failing_since = failing_since;
    d.seen.copies_short_of_room = for_room;
    return d;
  };
  struct Case {
    std::string name;
    disk::Status disk;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  const Case cases[] = {
      {"no copy yet, none failed",
       status(std::nullopt, 0, ""),
       {"<p class=\"hint\">" + first + "</p>"},
       {"warn-text", "Espaço livre"}},
      {"three copies", status(std::nullopt, 3, "2025-03-07"), {three}, {first, "warn-text"}},
      {"a copy whose name does not begin the usual way",
       status(std::nullopt, 1, ""),
       {"1 guardada, a mais recente de . Ficam"},
       {}},
      {"no copy, and copies failing for lack of room",
       status(std::nullopt, 0, "", std::nullopt, disk::Lost::Change, friday, true),
       {"<p class=\"hint\">Cópia automática diária do banco: nenhuma guardada.</p>",
        failing + "falta espaço no disco dos dados.</p>"},
       {first}},
      {"copies kept, and the new ones failing for another reason",
       status(std::nullopt, 3, "2025-03-07", std::nullopt, disk::Lost::Change, friday, false),
       {three, failing + "o registro do servidor diz por quê.</p>"},
       {first}},
      {"the room free",
       status(12'400'000, 0, ""),
       {"<p class=\"hint\">Espaço livre no disco dos dados: 12 MB.</p>"},
       {}},
      {"a chunk refused for lack of room",
       status(0, 0, "", friday, disk::Lost::Audio),
       {"<p class=\"hint\">Espaço livre no disco dos dados: 0 bytes.</p>",
        "<p class=\"warn-text\">O disco dos dados ficou sem espaço em sex 07/03 09:00: um trecho de áudio não foi "
        "salvo, e o navegador tenta de novo.</p>"},
       {}},
      {"a change refused for lack of room",
       status(std::nullopt, 0, "", friday, disk::Lost::Change),
       {"ficou sem espaço em sex 07/03 09:00: uma alteração não foi salva.</p>"},
       {}},
  };
  for (const Case& c : cases) {
    const std::string html = page({}, viewer(), config(), c.disk);
    for (const std::string& text : c.shown) EXPECT_TRUE(has(html, text)) << c.name << ": " << text;
    for (const std::string& text : c.not_shown) EXPECT_FALSE(has(html, text)) << c.name << ": " << text;
  }
}

// ---- against a running server ----

const HeaderList kJson = {{"Accept", "application/json"}};

std::string unescape(std::string s) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }
  return s;
}

// A form's answer in one line: "303 {location}", or the status and the error text of the page
// ("(not HTML)" added when the page is not the settings page as HTML).
std::string answer(const HttpResponse& r) {
  if (r.status == 303) return "303 " + r.header("location").value_or("");
  std::smatch m;
  static const std::regex error(
      R"re(<p class="flash err" role="alert"><span aria-hidden="true">!</span> ([^<]*)</p>)re");
  std::string out = std::to_string(r.status) + " ";
  if (std::regex_search(r.body, m, error)) out += unescape(m[1].str());
  if (r.header("content-type") != "text/html; charset=utf-8" || !has(r.body, "<title>Ajustes · Tallyroom</title>"))
    out += " (not HTML)";
  return out;
}

const std::string kSaved = "303 /settings?ok=settings";

struct Served {
  testsupport::ServerProcess server;
  testsupport::Person me;
  testsupport::ServerDb db;
  std::string owner;

  explicit Served(const std::map<std::string, std::string>& env = {})
      : server(env), me(testsupport::sign_up(server, "ana@example.com")), db(server) {
    owner = db.row("SELECT id FROM users WHERE email = 'ana@example.com'").text(0);
  }

  HttpResponse post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields = {},
                    const HeaderList& extra = kJson) {
    return testsupport::post_as(server, me, path, std::move(fields), extra);
  }
  HttpResponse get(const std::string& target, const HeaderList& extra = {}) {
    return testsupport::http_get(server.url(), target, me.headers(extra));
  }
  std::vector<std::string> names(const std::string& table) {
    std::vector<std::string> out;
    auto rows = db.c.query("SELECT name FROM " + table + " WHERE owner_id = ?1 ORDER BY name", {owner});
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out.push_back(r.text(0));
    return out;
  }
  std::string id_of(const std::string& table, const std::string& name) {
    return db.row("SELECT id FROM " + table + " WHERE owner_id = ?1 AND name = ?2", {owner, name}).text(0);
  }
};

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

// ---- the archive ----

struct Member {
  std::string path;
  std::string data;
};

// The members of an archive of ours, in order, with every header field checked on the way; the
// archive must end with exactly two zero blocks after the last member.
std::vector<Member> members_of(const std::string& tar, std::int64_t mtime) {
  std::vector<Member> out;
  auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
  auto text_field = [&](const std::string& h, std::size_t at, std::size_t size) {
    std::string f = h.substr(at, size);
    const std::size_t end = f.find('\0');
    EXPECT_EQ(f.substr(end == std::string::npos ? size : end), zeros(end == std::string::npos ? 0 : size - end))
        << "NUL-padded at " << at;
    return f.substr(0, end);
  };
  std::size_t at = 0;
  while (at + 1024 <= tar.size() && tar.substr(at, 512) != zeros(512)) {
    std::string h = tar.substr(at, 512);
    const std::string name = text_field(h, 0, 100);
    const std::string prefix = text_field(h, 345, 155);
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    SCOPED_TRACE(path);
    EXPECT_EQ(h.substr(100, 8), std::string("0000644") + '\0');
    EXPECT_EQ(h.substr(108, 8), std::string("0000000") + '\0');
    EXPECT_EQ(h.substr(116, 8), std::string("0000000") + '\0');
    const std::size_t size = std::stoull(h.substr(124, 11), nullptr, 8);
    EXPECT_EQ(h.substr(124, 12), fmt::format("{:011o}", size) + '\0');
    EXPECT_EQ(h.substr(136, 12), fmt::format("{:011o}", mtime) + '\0');
    const std::string sum = h.substr(148, 8);
    h.replace(148, 8, "        ");
    unsigned expected = 0;
    for (char c : h) expected += static_cast<unsigned char>(c);
    EXPECT_EQ(sum, fmt::format("{:06o}", expected) + '\0' + ' ');
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(h.substr(157, 100), zeros(100)) << "linkname";
    EXPECT_EQ(h.substr(257, 6), std::string("ustar") + '\0');
    EXPECT_EQ(h.substr(263, 2), "00");
    EXPECT_EQ(h.substr(265, 80), zeros(80)) << "uname, gname, devmajor, devminor";
    EXPECT_EQ(h.substr(500, 12), zeros(12));
    const std::size_t filled = (size + 511) / 512 * 512;
    if (at + 512 + filled > tar.size()) {
      ADD_FAILURE() << "data past the end";
      return out;
    }
    out.push_back({path, tar.substr(at + 512, size)});
    EXPECT_EQ(tar.substr(at + 512 + size, filled - size), zeros(filled - size)) << "fill";
    at += 512 + filled;
  }
  EXPECT_EQ(tar.size(), at + 1024);
  EXPECT_EQ(tar.substr(at), zeros(1024));
  return out;
}

std::string local_date(std::string_view zone, std::chrono::system_clock::time_point at) {
  return cctz::format("%Y-%m-%d", at, domain::time::zone_or_utc(zone).tz());
}

constexpr const char* kFolderName = "Projetos de expansão regional com parceiros estratégicos 260";
constexpr const char* kTitle = "Revisão trimestral dos contratos de fornecimento com parceiros";

struct Extracted {
  std::map<std::string, std::string> by_tar;  // path to text, by GNU tar
  nlohmann::json by_tarfile;                  // [{name, size, mode, mtime, text}] in order, by Python
};

Extracted extract(const fs::path& dir, const std::string& file_name, const std::string& bytes) {
  const fs::path tar = dir / file_name;
  std::ofstream(tar, std::ios::binary) << bytes;
  const fs::path out = dir / ("x-" + file_name);
  fs::create_directories(out);
  Extracted e;
  auto r = testsupport::run_program({"tar", "-xf", tar.string(), "-C", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file())
      e.by_tar[fs::relative(entry.path(), out).string()] = testsupport::read_file(entry.path());
  auto py = testsupport::run_program({"/usr/bin/python3", "-c", R"PY(
import json, sys, tarfile
out = []
with tarfile.open(sys.argv[1], 'r:') as t:
    for m in t.getmembers():
        out.append({'name': m.name, 'size': m.size, 'mode': m.mode, 'mtime': m.mtime, 'file': m.isreg(),
                    'text': t.extractfile(m).read().decode('utf-8')})
print(json.dumps(out))
)PY",
                                      tar.string()});
  EXPECT_EQ(py.status, 0) << py.err;
  e.by_tarfile = nlohmann::json::parse(py.out, nullptr, false);
  return e;
}

TEST(SettingsOverHttp, AnEmptyAccountsArchive) {
  Served s;
  const auto before = std::chrono::system_clock::now();
  auto r = s.get("/settings/export.tar");
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(1024, '\0'));
  const std::string name = r.header("content-disposition").value_or("");
  EXPECT_TRUE(name == "attachment; filename=\"tallyroom-" + local_date("America/Sao_Paulo", before) + ".tar\"" ||
              name == "attachment; filename=\"tallyroom-" + local_date("America/Sao_Paulo", after) + ".tar\"")
      << name;
  EXPECT_EQ(r.header("content-type"), "application/x-tar");
  EXPECT_EQ(r.header("cache-control"), "private, no-store");
  EXPECT_EQ(r.header("content-length"), "1024");

  EXPECT_EQ(s.get("/settings/export.tar?folder=nada").status, 404);
  testsupport::sign_up(s.server, "bia@example.com");
  const std::string foreign = s.db.row(
                                      "SELECT f.id FROM folders f JOIN users u ON u.id = f.owner_id WHERE u.email = "
                                      "'bia@example.com'")
                                  .text(0);
  auto refused = s.get("/settings/export.tar?folder=" + foreign, kJson);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"Não encontrado."})");
  EXPECT_EQ(s.get("/settings/export.tar?folder=&folder=").status, 400);
  std::vector<std::string> details;
  auto rows = s.db.c.query(
      "SELECT detail FROM audit_events WHERE owner_id = ?1 AND action = 'note.exported' AND "
      "meeting_id IS NULL ORDER BY rowid",
      {s.owner});
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) details.push_back(row.text(0));
  EXPECT_EQ(details, std::vector<std::string>{"archive"}) << "refused exports write nothing";
}

TEST(SettingsOverHttp, ArchivesReadByGnuTarAndTarfile) {
  Served s;
  ASSERT_EQ(answer(s.post("/settings/folders", {{"name", kFolderName}})), kSaved);
  const std::string folder = s.id_of("folders", kFolderName);
  ASSERT_FALSE(folder.empty());
  // Two notes of one title on one day in São Paulo (the second at 01:00 UTC of the 6th), a third
  // outside the folder with one dated and one undated task.
  std::vector<std::string> in_folder = {testsupport::create_meeting(s.server, s.me, kTitle),
                                        testsupport::create_meeting(s.server, s.me, kTitle)};
  s.db.run("UPDATE meetings SET folder_id = ?1, starts_at = '2026-03-05T13:00:00.000Z' WHERE id = ?2",
           {folder, in_folder[0]});
  s.db.run("UPDATE meetings SET folder_id = ?1, starts_at = '2026-03-06T01:00:00.000Z' WHERE id = ?2",
           {folder, in_folder[1]});
  const std::string loose = testsupport::create_meeting(s.server, s.me, "Planejamento");
  s.db.run("UPDATE meetings SET starts_at = '2026-03-01T12:00:00.000Z' WHERE id = ?1", {loose});
  for (const auto& [body, due] :
       std::vector<std::pair<std::string, db::Value>>{{"Enviar proposta", "2026-03-12"}, {"Sem prazo", db::Value()}})
    s.db.run(
        "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, due_date, origin, position, "
        "updated_at) SELECT ?1, n.id, n.meeting_id, n.owner_id, ?2, ?3, 'manual', 0, n.updated_at FROM notes n "
        "WHERE n.meeting_id = ?4",
        {"item-" + body, body, due, loose});
  auto markdown = [&](const std::string& id) {
    auto r = s.get("/meetings/" + id + "/export.md");
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  testsupport::TempDir dir;
  const std::string stem = "2026-03-05-revisao-trimestral-dos-contratos-de-fornecimento-com-parceir";

  struct Export {
    std::string query;
    std::string dir;                                           // without the date
    std::vector<std::pair<std::string, std::string>> members;  // path under dir, meeting id ("" for the tasks)
  };
  const std::string folder_dir = "tallyroom-projetos-de-expansao-regional-com-parceiros-estrategicos-260-";
  const std::vector<std::pair<std::string, std::string>> everything = {{"2026-03-01-planejamento.md", loose},
                                                                       {stem + ".md", in_folder[0]},
                                                                       {stem + "-2.md", in_folder[1]},
                                                                       {"tarefas.ics", ""}};
  const Export exports[] = {
      {"", "tallyroom-", everything},
      {"?folder=", "tallyroom-", everything},
      {"?folder=" + folder, folder_dir, {{stem + ".md", in_folder[0]}, {stem + "-2.md", in_folder[1]}}},
  };
  for (const Export& e : exports) {
    SCOPED_TRACE(e.query);
    const auto before = std::chrono::system_clock::now();
    auto r = s.get("/settings/export.tar" + e.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/x-tar");
    EXPECT_EQ(r.header("cache-control"), "private, no-store");
    std::smatch m;
    const std::string disposition = r.header("content-disposition").value_or("");
    ASSERT_TRUE(std::regex_match(disposition, m, std::regex(R"re(attachment; filename="(.*)\.tar")re"))) << disposition;
    const std::string d = m[1].str();
    const std::string date = d.substr(d.size() - 10);
    EXPECT_EQ(d, e.dir + date);
    EXPECT_TRUE(date == local_date("America/Sao_Paulo", before) ||
                date == local_date("America/Sao_Paulo", std::chrono::system_clock::now()));

    // Every header field; the modification time is the export's instant in seconds.
    ASSERT_GE(r.body.size(), 512u);
    const std::int64_t mtime = r.body[0] == '\0' ? 0 : std::stoll(r.body.substr(136, 11), nullptr, 8);
    EXPECT_LE(std::abs(mtime - std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()), 5);
    const std::vector<Member> members = members_of(r.body, mtime);

    std::vector<std::string> expected_paths;
    for (const auto& [path, id] : e.members) expected_paths.push_back(d + "/" + path);
    std::vector<std::string> paths;
    for (const Member& member : members) paths.push_back(member.path);
    EXPECT_EQ(paths, expected_paths);

    const Extracted x = extract(dir.path(), d + e.query.substr(e.query.empty() ? 0 : 1) + ".tar", r.body);
    ASSERT_EQ(x.by_tar.size(), expected_paths.size()) << "every member distinct";
    ASSERT_TRUE(x.by_tarfile.is_array());
    ASSERT_EQ(x.by_tarfile.size(), expected_paths.size());
    const auto& list = e.members;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& path = expected_paths[i];
      const std::string text = list[i].second.empty() ? members[i].data : markdown(list[i].second);
      ASSERT_TRUE(x.by_tar.contains(path)) << path;
      EXPECT_EQ(x.by_tar.at(path), text) << path;
      EXPECT_EQ(x.by_tarfile[i]["name"], path);
      EXPECT_EQ(x.by_tarfile[i]["text"], text);
      EXPECT_EQ(x.by_tarfile[i]["mode"], 0644);
      EXPECT_EQ(x.by_tarfile[i]["mtime"], mtime);
      EXPECT_EQ(x.by_tarfile[i]["file"], true);
    }
    if (!list.empty() && list.back().first == "tarefas.ics") {
      const std::string& ics = members.back().data;
      EXPECT_TRUE(has(ics, "Enviar proposta")) << ics;
      EXPECT_FALSE(has(ics, "Sem prazo")) << ics;
    }
  }

  std::vector<std::string> details;
  auto rows = s.db.c.query(
      "SELECT detail FROM audit_events WHERE owner_id = ?1 AND action = 'note.exported' AND "
      "meeting_id IS NULL ORDER BY rowid",
      {s.owner});
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) details.push_back(row.text(0));
  EXPECT_EQ(details, (std::vector<std::string>{"archive", "archive", "archive-folder"}));
}

}  // namespace
