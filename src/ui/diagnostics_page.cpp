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

std::string diagnostics(const Session& session, const capture::LiveBanner* banner, std::span<const jobs::JobView> jobs) {
  Html list;
  if (jobs.empty()) {
    list = html::trusted(R"(<p class="empty">Nada na fila.</p>)");
  } else {
    list = html::trusted(
        R"(<div class="table-wrap" tabindex="0" role="region" aria-label="Fila de trabalhos"><table><thead><tr><th scope="col">Tipo</th><th scope="col">Estado</th>)"
        R"(<th scope="col">Tentativas</th><th scope="col">Próxima vez (UTC)</th><th scope="col">Último erro</th>)"
        R"(</tr></thead><tbody>)");
    for (const jobs::JobView& job : jobs) {
      std::string when = job.run_after;
      std::replace(when.begin(), when.end(), 'T', ' ');
      if (when.size() > 19) when.resize(19);
      list += html::format("<tr><td>{}</td><td>{}</td><td>{} de {}</td><td>{}</td><td>{}</td></tr>", job.kind,
                           job_state_label(job.state), job.attempts, job.max_attempts, when,
                           job.last_error ? *job.last_error : std::string("—"));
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
