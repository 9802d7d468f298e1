#include "ui/diagnostics_page.hpp"

#include <algorithm>

#include "jobs.hpp"
#include "ui/frame.hpp"

namespace ui {

std::string_view job_state_label(std::string_view state) {
  if (state == "failed") return "falhou";
  if (state == "running") return "rodando";
  if (state == "retrying") return "tentando de novo";
  if (state == "succeeded") return "concluído";
  return "na fila";
}

std::string diagnostics(const Session& session, const capture::LiveBanner* banner,
                        std::span<const jobs::JobView> jobs) {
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
      std::string when = job.run_after;
      std::replace(when.begin(), when.end(), 'T', ' ');
      if (when.size() > 19) when.resize(19);
      const Html cells[] = {html::text(job.kind), html::text(job_state_label(job.state)),
                            html::format("{} de {}", job.attempts, job.max_attempts), html::text(when),
                            html::text(job.last_error ? *job.last_error : std::string("—"))};
      list += table_row(kColumns, cells);
    }
    list += html::trusted("</tbody></table></div>");
  }
  Html body = html::trusted(
                  "<p><a href=\"/settings\">← Ajustes</a></p><h1>Fila de trabalhos</h1>\n"
                  "<p class=\"hint\">Transcrição, resumo e exclusão rodam fora do pedido. Falhas temporárias tentam de "
                  "novo com espera crescente.</p>\n") +
              list;
  PageFrame frame;
  frame.title = "Diagnóstico";
  frame.session = &session;
  frame.banner = banner;
  return layout(frame, body);
}

}  // namespace ui
