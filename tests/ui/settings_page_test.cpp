// The settings page as drawn from its data: the overview, an empty account, the providers as
// configured, the copies and the disk.
//
// Covers src/ui/settings_page.cpp.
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

using core::Config;
using core::Session;

namespace {

using testsupport::has;

// The signed-in person for whom the page is drawn. Each call returns a new Session, so a test may
// change its copy without touching the others. The zone is three hours behind UTC, which explains
// the times expected below, and both preferences are set so that the form has something to show.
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

// The path need not exist: the figures for copies and free room come from the disk::Status passed
// to the page.
Config config() { return testsupport::default_config("/nonexistent/tallyroom"); }

// Draws the page from an overview, with defaults for the rest, so that each test names only what
// it is about. The defaults are built anew on each call and live until it returns. By default the
// disk status has no figures and no failures.
std::string page(const settings::Overview& o, const Session& s = viewer(), const Config& c = config(),
                 const disk::Status& d = {}) {
  return ui::settings(c, d, s, nullptr, o, std::nullopt, std::nullopt);
}

TEST(SettingsPage, DrawsTheOverview) {
  settings::Overview o;
  // The sections are stored one to a line. The use counts 2 and 1 bring out the plural "reuniões"
  // and the singular "reunião".
  o.templates = {{"t1", "Geral <b>", "Contexto\nDores", 2}, {"t2", "Curto", "Resumo", 1}};
  // The counts 3, 0 and 1 cover the plural, zero (which also takes the plural, "0 notas") and the
  // singular. Only f2 is archived, so it alone offers "Desarquivar".
  o.folders = {{"f1", "Clientes & Co", false, 3}, {"f2", "Antiga", true, 0}, {"f3", "Nova", false, 1}};
  // The second meeting has a status the page doesn't know and a start that isn't a date. It must
  // still be listed, with the draft badge and an empty time, so that it can be exported or
  // deleted. The first starts at 12:30 UTC, 09:30 for the viewer.
  o.meetings = {{"m1", "Planejamento", "review", "2025-03-05T12:30:00.000Z"}, {"m2", "Sem data", "outro", "ontem"}};
  // One deletion that is being retried, with its reason, and one that failed without any. Both
  // must offer a retry, each under its own job id.
  o.deletions = {{"j1", "retrying", "Banco indisponível."}, {"j2", "failed", std::nullopt}};
  const std::string html = page(o);

  EXPECT_TRUE(has(html, "<title>Ajustes · Tallyroom</title>"));
  EXPECT_TRUE(has(html, "<h1>Ajustes</h1>\n<nav class=\"tabs\" aria-label=\"Seções dos ajustes\">"));
  for (const char* link :
       {R"(<a href="#prefs-h">Privacidade</a>)", R"(<a href="#tpl-h">Modelos</a>)", R"(<a href="#fold-h">Pastas</a>)",
        R"(<a href="#providers">Provedores</a>)", R"(<a href="#data-h">Exportar e apagar</a>)"})
    EXPECT_TRUE(has(html, link)) << link;

  // Ends with the closing list item, so the retry form has to be the last thing in the entry. It
  // is joined below to the text that gives the reason.
  const std::string retry =
      R"(<form method="post" action="/settings/deletions/j1/retry" class="inline"><input type="hidden" name="csrf" )"
      R"(value="tok"><button class="btn small" type="submit">Tentar de novo</button></form></li>)";
  EXPECT_TRUE(has(html, R"(<h2 id="stuck-h">Exclusões pendentes</h2><ul class="plain"><li>Exclusão tentando de novo: )"
                        R"(Banco indisponível. )" +
                            retry));
  // The two spaces after the colon are where the reason would stand; the page leaves the gap when
  // there is none.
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
  // The folders must appear as the overview lists them, with no sorting by name or by archive:
  // "Clientes & Co" comes before "Antiga".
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

// An overview with nothing in it and both preferences turned off. Each list needs a sensible empty
// form: a panel left out, an empty list, or a sentence that says there is nothing.
TEST(SettingsPage, AnEmptyAccount) {
  Session s = viewer();
  // No retention at all is different from zero days, and the field must come out empty.
  s.retention_days.reset();
  // The expected checkbox closes right after its value, which proves that the checked attribute is
  // gone.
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
  // The two badges a provider's row can end with. Whole rows are put together from these pieces:
  // service(name), the source, state, a badge and the closing tags.
  const std::string ready = R"(<span class="ready ok"><span aria-hidden="true">✓</span> pronto</span>)";
  const std::string missing = R"(<span class="ready warn"><span aria-hidden="true">!</span> falta configurar</span>)";
  // Every cell names its column, for the card a phone shows of the row.
  const auto service = [](std::string_view name) {
    return fmt::format(R"(<tr><td data-label="Serviço">{}</td><td data-label="Fonte">)", name);
  };
  // The seam between the source cell and the state cell. It stands inside the expected strings, so
  // the two cells have to be next to each other.
  const std::string state = R"(</td><td data-label="Estado">)";
  // One provider name is used for both speech and the language model. The expected cells are kept
  // apart because the two rows can name their source differently for the same settings.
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
    // A new configuration for each case, so that the key set for one doesn't make the next one
    // look ready.
    Config conf = config();
    conf.speech_provider = c.provider;
    conf.llm_provider = c.provider;
    conf.openai_base_url = c.base_url;
    if (c.key) conf.openai_api_key = "sk-test";
    const std::string html = page({}, viewer(), conf);
    EXPECT_TRUE(has(html, service("Transcrição") + c.speech + "</td></tr>")) << c.provider << " " << c.base_url;
    EXPECT_TRUE(has(html, service("Resumo") + c.summary + "</td></tr>")) << c.provider << " " << c.base_url;
    // Without S3 settings the files are on the local disk, whatever the speech and language
    // providers are.
    EXPECT_TRUE(has(html, service("Arquivos") + "Disco local (privado)" + state + ready + "</td></tr>"));
    // A region the keyboard reaches where the table is wider than its panel; cards on a phone.
    EXPECT_TRUE(has(html, R"(<div class="table-wrap" tabindex="0" role="region" aria-label="Tabela de provedores">)"
                          R"(<table class="providers card-table"><thead><tr><th scope="col">Serviço</th>)"));
    EXPECT_TRUE(has(html, "</table></div>"));
  }

  // A calendar provider, the number of external calendars connected, and the row expected. The
  // provider decides the source's name and the number decides the link's text.
  struct Calendar {
    std::string provider;
    std::int64_t external;
    std::string row;
  };
  // The link invites to connect at 0, uses the singular at 1 and the plural at 2. The row says it
  // is ready in all three, even for "none", whose calendars are those the user has connected.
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
    // Having these settings is what turns the files' row from the local disk to S3-compatible
    // storage.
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
  // Noon is well inside the day in both zones, so the date is the 7th in UTC and for the viewer
  // alike.
  const domain::time::Instant friday = sys_days{year{2025} / 3 / 7} + hours{12};
  // Named because it is used both ways: expected when there is no copy and no failure, and
  // forbidden once copies exist or are failing.
  const std::string first = "Cópia automática diária do banco: a primeira sai em até uma hora.";
  const std::string three =
      "<p class=\"hint\">Cópia automática diária do banco: 3 guardadas, a mais recente de "
      "2025-03-07. Ficam as últimas 7; quando você apaga uma reunião, elas são refeitas sem ela.</p>";
  // Stops at the colon, before the reason. The cases add either the lack of room or the pointer to
  // the server's log.
  const std::string failing =
      "<p class=\"warn-text\">As cópias automáticas do banco estão falhando desde sex 07/03 09:00: ";
  // The disk's state of a case, written field by field.
  auto status = [](std::optional<std::uint64_t> free, std::size_t copies, std::string newest,
                   std::optional<domain::time::Instant> ran_out_at = std::nullopt, disk::Lost lost = disk::Lost::Change,
                   std::optional<domain::time::Instant> failing_since = std::nullopt, bool for_room = false) {
    disk::Status d;
    // No value means the free room isn't known, and the page leaves the line out. Zero is a value
    // and is shown as "0 bytes".
    d.free_bytes = free;
    d.copies = copies;
    d.newest_date = std::move(newest);
    d.seen.ran_out_at = ran_out_at;
    // Says what was lost when the disk ran out, and matters only together with ran_out_at. The
    // first two cases pass Change with no such time and must show no warning.
    d.seen.lost = lost;
    d.seen.copies_failing_since = failing_since;
    d.seen.copies_short_of_room = for_room;
    return d;
  };
  // A disk state with the texts the page must show for it and those it must not. Either list may
  // be empty.
  struct Case {
    std::string name;
    disk::Status disk;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  // The states are combined where the lines could contradict each other: failing copies with none
  // kept, and failing copies beside three older ones, which must still be listed. The free room is
  // given in decimal megabytes, so 12,400,000 bytes reads "12 MB". A copy without a readable date
  // leaves the date blank, and a single one takes the singular "guardada".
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
    // The overview, viewer and configuration are the same in each case, so a difference in the
    // page comes from the disk's state alone.
    const std::string html = page({}, viewer(), config(), c.disk);
    for (const std::string& text : c.shown) EXPECT_TRUE(has(html, text)) << c.name << ": " << text;
    for (const std::string& text : c.not_shown) EXPECT_FALSE(has(html, text)) << c.name << ": " << text;
  }
}

}  // namespace
