/*
 * Draws the whole settings page as one string: settings() joins the sections in a fixed order and
 * hands them to the shared layout. Stored values come from the session and the overview rows, and
 * the configuration is read only for the providers table. Each form posts to its own address with
 * the session's CSRF field. That address is also the key by which refill_for() tells whether a
 * refused form is this one; if so, the typed values and the reasons replace the stored ones.
 */
#include "ui/settings_page.hpp"

#include "core/auth.hpp"
#include "core/config.hpp"
#include "domain/percent.hpp"
#include "domain/status.hpp"
#include "domain/time.hpp"
#include "ui/diagnostics_page.hpp"
#include "ui/frame.hpp"
#include "workspace/settings.hpp"

using core::Config;
using core::Session;

namespace ui {

namespace {

using html::trusted;

// A base URL on the loopback address is the host app's own local model.
constexpr std::string_view kLoopback = "http://127.0.0.1";

// Ids are percent-encoded before they enter an address path. The template and folder rows use the
// encoded form in their refill key too, so the key and the form's action stay the same text.
std::string path_id(std::string_view id) { return domain::percent::uri_encode(id); }

// The links are fragments within the page, so each must match an id written by a later section:
// "prefs-h", "tpl-h", "fold-h" and "data-h" are headings, while "providers" is the section element
// itself. Renaming one of those ids breaks its tab without any error.
Html tabs() {
  return trusted(
      "<h1>Ajustes</h1>\n"
      R"(<nav class="tabs" aria-label="Seções dos ajustes"><a href="#prefs-h">Privacidade</a> )"
      R"(<a href="#tpl-h">Modelos</a> <a href="#fold-h">Pastas</a> <a href="#providers">Provedores</a> )"
      R"(<a href="#data-h">Exportar e apagar</a></nav>)"
      "\n");
}

// Without pending deletions this returns nothing, so the warning panel appears only when there is
// something to retry. Each job gets its own small form, and a job with no recorded error shows
// just its state.
Html stuck_deletions(const Session& session, std::span<const ::settings::DeletionRow> deletions) {
  if (deletions.empty()) return {};
  Html out = trusted(R"(<section class="panel warn-panel" aria-labelledby="stuck-h"><h2 id="stuck-h">)"
                     R"(Exclusões pendentes</h2><ul class="plain">)");
  for (const ::settings::DeletionRow& job : deletions)
    out += html::format(
        R"(<li>Exclusão {}: {} <form method="post" action="/settings/deletions/{}/retry" class="inline">{})"
        R"(<button class="btn small" type="submit">Tentar de novo</button></form></li>)",
        job_state_label(job.state), job.last_error.value_or(""), path_id(job.id), csrf_field(session.csrf));
  return out + trusted("</ul></section>\n");
}

Html preferences(const Session& session, const Refill* refill) {
  // The fields start from what the session stores. An unset retention becomes an empty field,
  // which the hint explains as never deleting; 365 days becomes "365".
  std::string zone = session.timezone;
  std::string retention = session.retention_days ? std::to_string(*session.retention_days) : std::string();
  bool delete_audio = session.delete_audio_after_transcript;
  const Refill* again = refill_for(refill, "/settings/preferences");
  // A refused form replaces all three values together. The checkbox has to be included: a browser
  // sends nothing for an unticked box, so keeping the stored value would tick again a box the user
  // had just cleared.
  if (again) {
    zone = again->value("timezone");
    retention = again->value("retention_days");
    delete_audio = again->checked("delete_audio");
  }
  // Arguments fill the placeholders by position, so a new field needs its value, mark and reason
  // added in markup order. marked() lands inside the input tag and reason() after the label, and
  // both must name the same field. The range of 7 to 3650 days is only told to the user here; the
  // markup itself limits just the length, to four characters.
  return html::format(
      R"(<section class="panel" aria-labelledby="prefs-h"><h2 id="prefs-h">Privacidade e retenção</h2>)"
      R"(<form method="post" action="/settings/preferences" class="stack">{})"
      R"(<label>Fuso horário <input name="timezone" value="{}" required maxlength="64"{}></label>{})"
      R"(<label class="check"><input type="checkbox" name="delete_audio" value="1"{}> )"
      R"(<span>Apagar o áudio bruto assim que cada trecho for transcrito (recomendado)</span></label>)"
      R"(<label>Apagar reuniões com mais de <span class="hint">dias, entre 7 e 3650; vazio = nunca</span> )"
      R"(<input name="retention_days" inputmode="numeric" maxlength="4" value="{}"{}></label>{})"
      R"(<button class="btn" type="submit">Salvar</button></form></section>)"
      "\n",
      csrf_field(session.csrf), zone, marked(again, "timezone", true), reason(again, "timezone", true),
      trusted(delete_audio ? " checked" : ""), retention, marked(again, "retention_days"),
      reason(again, "retention_days"));
}

// Lists one editing form per stored template, then a folded form for a new one. Saving and
// deleting are sibling forms inside the list item, because HTML forms cannot be nested.
Html templates(const Session& session, std::span<const ::settings::TemplateRow> rows, const Refill* refill) {
  Html out = trusted(
      R"(<section class="panel" aria-labelledby="tpl-h"><h2 id="tpl-h">Modelos de reunião</h2>)"
      R"(<p class="hint">Cada linha vira uma seção do resumo. O rascunho só preenche uma seção com o que estiver )"
      R"(na transcrição.</p><ul class="plain templates">)");
  for (const ::settings::TemplateRow& t : rows) {
    const std::string id = path_id(t.id);
    // The key holds this row's id, so only the row whose save was refused shows typed text; the
    // other rows keep their stored name and sections.
    const Refill* again = refill_for(refill, "/settings/templates/" + id);
    // The id and the CSRF field are each passed twice, once for the save form and once for the
    // delete form. A textarea has no value attribute, so the sections go between its tags, after
    // the mark that belongs inside the opening tag.
    out += html::format(R"(<li class="template"><form method="post" action="/settings/templates/{}" class="stack">{})"
                        R"(<label>Nome <input name="name" value="{}" required maxlength="60"{}></label>{})"
                        R"(<label>Seções do resumo <span class="hint">uma por linha, até 8</span> )"
                        R"(<textarea name="sections" rows="4" maxlength="800" required{}>{}</textarea></label>{})"
                        R"(<div class="row"><button class="btn small" type="submit">Salvar modelo</button> )"
                        R"(<span class="muted">usado em {}</span></div></form>)"
                        R"(<form method="post" action="/settings/templates/{}/delete" class="inline">{})"
                        R"(<button class="btn small ghost" type="submit">Apagar modelo</button></form></li>)",
                        id, csrf_field(session.csrf), again ? again->value("name") : t.name,
                        marked(again, "name", true), reason(again, "name", true), marked(again, "sections"),
                        again ? again->value("sections") : t.sections, reason(again, "sections"),
                        counted(t.uses, "reunião", "reuniões"), id, csrf_field(session.csrf));
  }
  // The form for a new template posts to the address without an id, so its key cannot match that
  // of a row with an id. From here on `again` speaks of this form only.
  const Refill* again = refill_for(refill, "/settings/templates");
  // opened() puts the open state on the details element, so a refused form is not hidden with its
  // reason inside a folded block. The name can use refilled() in the attribute position, but the
  // textarea needs its mark and its text apart. Each "&#10;" is a line break for the browser, so
  // the placeholder shows three sections on three lines.
  out += html::format(R"(</ul><details class="add"{}><summary>Novo modelo</summary>)"
                      R"(<form method="post" action="/settings/templates" class="stack">{})"
                      R"(<label>Nome <input name="name" required maxlength="60"{}></label>{})"
                      R"(<label>Seções <textarea name="sections" rows="4" maxlength="800" required{} )"
                      R"(placeholder="Contexto&#10;Riscos&#10;Pedidos">{}</textarea></label>{})"
                      R"(<button class="btn small" type="submit">Criar modelo</button></form></details></section>)"
                      "\n",
                      opened(again), csrf_field(session.csrf), refilled(again, "name", true),
                      reason(again, "name", true), marked(again, "sections"),
                      again ? again->value("sections") : std::string(), reason(again, "sections"));
  return out;
}

// Each folder row has one form to rename and another to archive or bring back. A refused rename is
// matched by the folder's address, as with templates; the archive form has no typed text to
// restore.
Html folders(const Session& session, std::span<const ::settings::FolderRow> rows, const Refill* refill) {
  Html out = trusted(
      R"(<section class="panel" aria-labelledby="fold-h"><h2 id="fold-h">Pastas privadas</h2><ul class="plain">)");
  for (const ::settings::FolderRow& f : rows) {
    const std::string id = path_id(f.id);
    const Refill* again = refill_for(refill, "/settings/folders/" + id);
    // The label's "for" and the input's "id" both use the plain folder id and must stay equal, or
    // the hidden label loses its field; the addresses use the encoded one. The hidden "archived"
    // value is the state being asked for, not the present one: an archived folder sends "0" under
    // "Desarquivar", an active one sends "1" under "Arquivar".
    out += html::format(
        R"(<li class="folder-row"><form method="post" action="/settings/folders/{}" class="inline">{})"
        R"(<label class="sr-only" for="f-{}">Nome da pasta</label>)"
        R"(<input id="f-{}" name="name" value="{}" required maxlength="60"{}> )"
        R"(<button class="btn small" type="submit">Renomear</button>{}</form>)"
        "\n"
        R"(<span class="muted">{}{}</span>)"
        "\n"
        R"(<form method="post" action="/settings/folders/{}/archive" class="inline">{})"
        R"(<input type="hidden" name="archived" value="{}"><button class="btn small ghost" type="submit">{}</button>)"
        R"(</form></li>)",
        id, csrf_field(session.csrf), f.id, f.id, again ? again->value("name") : f.name, marked(again, "name", true),
        reason(again, "name", true), counted(f.uses, "nota", "notas"), f.archived ? " · arquivada" : "", id,
        csrf_field(session.csrf), f.archived ? "0" : "1", f.archived ? "Desarquivar" : "Arquivar");
  }
  // This form is not folded, so a refusal needs only the typed name and its reason, both looked up
  // under the address without an id.
  out += html::format(R"(</ul><form method="post" action="/settings/folders" class="add-row">{})"
                      R"(<label>Nova pasta <input name="name" required maxlength="60"{}></label> )"
                      R"(<button class="btn small" type="submit">Criar</button>{}</form></section>)"
                      "\n",
                      csrf_field(session.csrf), refilled(refill_for(refill, "/settings/folders"), "name", true),
                      reason(refill_for(refill, "/settings/folders"), "name", true));
  return out;
}

// The symbol is hidden from screen readers, which read the words beside it; the state therefore
// never depends on the sign or its colour alone.
Html ready_mark(bool ready) {
  return ready ? trusted(R"(<span class="ready ok"><span aria-hidden="true">✓</span> pronto</span>)")
               : trusted(R"(<span class="ready warn"><span aria-hidden="true">!</span> falta configurar</span>)");
}

// The header and the rows share these names. provider_row() gives its cells in the same order, so
// a new column needs a new cell there.
constexpr std::string_view kProviderColumns[] = {"Serviço", "Fonte", "Estado"};

Html provider_row(std::string_view service, std::string_view source, const Html& state) {
  const Html cells[] = {html::text(service), html::text(source), state};
  return table_row(kProviderColumns, cells);
}

// The source and readiness of a speech or language-model provider.
Html model_row(std::string_view service, std::string_view provider, const Config& config, std::string_view local) {
  // These defaults stand for every provider name other than "openai", which therefore counts as
  // local and ready.
  std::string_view source = "Local determinístico (sem rede)";
  bool ready = true;
  if (provider == "openai") {
    if (config.openai_base_url.starts_with(kLoopback)) {
      source = local;
    } else {
      source = "OpenAI-compatível";
      ready = config.openai_api_key.has_value();
    }
  }
  return provider_row(service, source, ready_mark(ready));
}

Html providers(const Config& config, std::int64_t external_calendars) {
  // This text remains for any calendar provider other than "bridge" and "fake".
  std::string_view calendar_source = "Calendários conectados por você";
  if (config.calendar_provider == "bridge") calendar_source = "Calendários do Mac e contas do Orlim Quorla";
  else if (config.calendar_provider == "fake") calendar_source = "Agenda de demonstração (sem rede)";
  // The link's text doubles as the count: 0 invites the user to connect, 1 needs the singular, and
  // 3 gives "3 calendários conectados".
  std::string connected = "Conectar calendários";
  if (external_calendars == 1) connected = "1 calendário conectado";
  else if (external_calendars > 1) connected = std::to_string(external_calendars) + " calendários conectados";
  // Only the two model rows work out their readiness. The calendar and file rows pass a fixed
  // ready mark, and the file row picks its text by whether S3 settings are present.
  return trusted(R"(<section class="panel" id="providers" aria-labelledby="prov-h"><h2 id="prov-h">Provedores</h2>)"
                 R"(<div class="table-wrap" tabindex="0" role="region" aria-label="Tabela de provedores">)"
                 R"(<table class="providers card-table">)") +
         table_head(kProviderColumns) + trusted("<tbody>") +
         model_row("Transcrição", config.speech_provider, config, "Whisper local do Orlim Quorla") +
         model_row("Resumo", config.llm_provider, config, "Modelo configurado no Orlim Quorla") +
         provider_row("Calendário", calendar_source,
                      html::format(R"({} <a class="btn small" href="/calendar/connections">{}</a>)", ready_mark(true),
                                   connected)) +
         provider_row("Arquivos", config.s3 ? "S3-compatível (privado)" : "Disco local (privado)", ready_mark(true)) +
         trusted(R"(</tbody></table></div><p><a href="/diagnostics">Ver fila de trabalhos</a></p></section>)"
                 "\n");
}

// Shows the disk state, the full export and one line per meeting. The hint promises oldest first,
// but nothing is sorted here, so the rows must already arrive in that order.
Html data(const Session& session, const disk::Status& disk, std::span<const ::settings::MeetingRow> meetings) {
  const domain::time::Zone zone = domain::time::zone_or_utc(session.timezone);
  Html out = trusted(R"(<section class="panel" aria-labelledby="data-h"><h2 id="data-h">Exportar e apagar</h2>)") +
             disk_lines(disk, zone) +
             trusted(R"(<p><a class="btn primary" href="/settings/export.tar" download>Exportar todas as notas )"
                     R"((.tar)</a> <span class="hint">Um arquivo Markdown por reunião, mais as tarefas com prazo em )"
                     R"(.ics. Abre com um duplo clique no Mac e no Windows.</span></p>)"
                     R"(<p class="hint">Da mais antiga para a mais nova. Apagar remove nota, transcrição, áudio e )"
                     R"(busca, e pede confirmação.</p>)");
  // The early return has to close the section itself, since it skips the list and the closing tags
  // at the end.
  if (meetings.empty()) return out + trusted(R"(<p class="empty">Nenhuma reunião ainda.</p></section>)");
  out += trusted(R"(<ul class="plain data-list">)");
  for (const ::settings::MeetingRow& m : meetings) {
    // A row is kept even when its stored text cannot be read: an unreadable time leaves the date
    // blank, and an unknown status gets the draft badge. The meeting thus stays available for
    // export and deletion.
    const auto at = domain::time::parse_rfc3339(m.when);
    const auto status = domain::status::MeetingStatus::parse(m.status);
    const std::string id = path_id(m.id);
    // Deleting is a plain link to the meeting's delete address, not a form, so it carries no CSRF
    // field, unlike the buttons in the sections above.
    out += html::format(
        R"(<li><a href="/meetings/{}">{}</a> <span class="muted">{}</span> {} )"
        R"(<a href="/meetings/{}/export.md" download>Markdown</a> · <a class="danger" href="/meetings/{}/delete">)"
        R"(Apagar…</a></li>)",
        id, m.title, at ? domain::time::human(*at, zone) : std::string(),
        badge(status.value_or(domain::status::MeetingStatus::Draft)), id, id);
  }
  return out + trusted("</ul></section>");
}

}  // namespace

std::string settings(const Config& config, const disk::Status& disk, const Session& session,
                     const capture::LiveBanner* banner, const ::settings::Overview& overview,
                     std::optional<std::string_view> ok, std::optional<std::string_view> error, const Refill* refill) {
  // The sections follow the order of the tab links, with pending deletions ahead of them all when
  // there are some. `refill` goes to the three sections that have fields to type in, and each
  // decides by address whether it concerns them.
  const Html body = tabs() + stuck_deletions(session, overview.deletions) + preferences(session, refill) +
                    templates(session, overview.templates, refill) + folders(session, overview.folders, refill) +
                    providers(config, overview.external_calendars) + data(session, disk, overview.meetings);
  PageFrame frame = signed_in("Ajustes", session, banner, ok, error);
  // signed_in() is not given the address, so it is set on the frame before layout() uses it.
  frame.address = "/settings";
  return layout(frame, body);
}

}  // namespace ui
