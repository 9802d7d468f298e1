/*
 * Renders the job queue table and the paragraphs on disk space and database copies. diagnostics is
 * the page itself and calls disk_lines for its second section, passing the session's time zone;
 * job_state_label turns the stored state words into the shown ones. Everything is drawn from the
 * values passed in, without reading the queue or the disk here.
 */
#include "ui/diagnostics_page.hpp"

#include <algorithm>

#include "core/auth.hpp"
#include "core/disk.hpp"
#include "domain/text.hpp"
#include "jobs/queue.hpp"
#include "ui/frame.hpp"

namespace ui {

namespace {

// How many daily copies the backups keep.
constexpr int kCopiesKept = 7;

}  // namespace

// The paragraphs are independent except for the first choice: copies that exist are described even
// while new ones fail, and the promise of a first copy appears only with no copy and no failure
// recorded. A failure therefore shows alongside either of the first two texts.
Html disk_lines(const disk::Status& disk, const domain::time::Zone& zone) {
  const disk::Seen& seen = disk.seen;
  Html out;
  if (disk.copies > 0)
    out += html::format(
        R"(<p class="hint">Cópia automática diária do banco: {}, a mais recente de {}. Ficam as últimas {}; )"
        R"(quando você apaga uma reunião, elas são refeitas sem ela.</p>)",
        counted(static_cast<std::int64_t>(disk.copies), "guardada", "guardadas"), disk.newest_date, kCopiesKept);
  else if (seen.copies_failing_since)
    out += html::trusted(R"(<p class="hint">Cópia automática diária do banco: nenhuma guardada.</p>)");
  else out += html::trusted(R"(<p class="hint">Cópia automática diária do banco: a primeira sai em até uma hora.</p>)");
  // The reason is picked in order: a failure not caused by lack of room points to the server's
  // log, and only then does copies_elsewhere decide which disk is named as full.
  if (seen.copies_failing_since)
    out += html::format(R"(<p class="warn-text">As cópias automáticas do banco estão falhando desde {}: {}</p>)",
                        domain::time::human(*seen.copies_failing_since, zone),
                        !seen.copies_short_of_room ? "o registro do servidor diz por quê."
                        : disk.copies_elsewhere    ? "falta espaço no disco das cópias."
                                                   : "falta espaço no disco dos dados.");
  // Tests that the figure is present, not its size, so 0 free bytes is still reported.
  if (disk.free_bytes)
    out += html::format(R"(<p class="hint">Espaço livre no disco dos dados: {}.</p>)",
                        domain::text::bytes_text(*disk.free_bytes));
  if (seen.ran_out_at)
    out +=
        html::format(R"(<p class="warn-text">O disco dos dados ficou sem espaço em {}: {}</p>)",
                     domain::time::human(*seen.ran_out_at, zone),
                     seen.lost == disk::Lost::Audio ? "um trecho de áudio não foi salvo, e o navegador tenta de novo."
                                                    : "uma alteração não foi salva.");
  return out;
}

// A word not listed here, including one added later, shows as "na fila".
std::string_view job_state_label(std::string_view state) {
  if (state == "failed") return "falhou";
  if (state == "running") return "rodando";
  if (state == "retrying") return "tentando de novo";
  if (state == "succeeded") return "concluído";
  return "na fila";
}

std::string diagnostics(const core::Session& session, const capture::LiveBanner* banner,
                        std::span<const jobs::JobView> jobs, const disk::Status& disk) {
  Html list;
  if (jobs.empty()) {
    list = html::trusted(R"(<p class="empty">Nada na fila.</p>)");
  } else {
    constexpr std::string_view kColumns[] = {"Tipo", "Estado", "Tentativas", "Próxima vez (UTC)", "Último erro"};
    list =
        html::trusted(
            R"(<div class="table-wrap" tabindex="0" role="region" aria-label="Fila de trabalhos"><table class="card-table">)") +
        table_head(kColumns) + html::trusted("<tbody>");
    for (const jobs::JobView& job : jobs) {
      // Works on a copy, so the job keeps its own text. A time written as YYYY-MM-DDTHH:MM:SSZ has
      // 20 characters: the T becomes a space and the cut at 19 drops the Z, or any fraction of a
      // second. The column heading names UTC because no zone is applied.
      std::string when = job.run_after;
      std::replace(when.begin(), when.end(), 'T', ' ');
      if (when.size() > 19) when.resize(19);
      // The cells must stay in the order of kColumns, as table_row receives both and the headings
      // come from the same array.
      const Html cells[] = {html::text(job.kind), html::text(job_state_label(job.state)),
                            html::format("{} de {}", job.attempts, job.max_attempts), html::text(when),
                            html::text(job.last_error ? *job.last_error : std::string("—"))};
      list += table_row(kColumns, cells);
    }
    list += html::trusted("</tbody></table></div>");
  }
  Html body =
      html::trusted(
          "<p><a href=\"/settings\">← Ajustes</a></p><h1>Fila de trabalhos</h1>\n"
          "<p class=\"hint\">Transcrição, resumo e exclusão rodam fora do pedido. Falhas temporárias tentam de "
          "novo com espera crescente.</p>\n") +
      list +
      html::trusted("\n<section class=\"panel\" aria-labelledby=\"disk-h\"><h2 id=\"disk-h\">Disco e cópias</h2>") +
      disk_lines(disk, domain::time::zone_or_utc(session.timezone)) + html::trusted("</section>");
  // The frame is filled by hand and sets no ok or error message.
  PageFrame frame;
  frame.title = "Diagnóstico";
  frame.session = &session;
  frame.banner = banner;
  return layout(frame, body);
}

}  // namespace ui
