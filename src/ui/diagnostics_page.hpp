// The job queue page "Fila de trabalhos".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include "ui/records.hpp"

namespace ui {

// How a job state word is shown: "falhou", "rodando", "tentando de novo", "concluído", else
// "na fila".
std::string_view job_state_label(std::string_view state);

// The diagnostics page "Fila de trabalhos": the owner's jobs as given (most recent first), or
// "Nada na fila." without any.
std::string diagnostics(const Session& session, const capture::LiveBanner* banner, std::span<const jobs::JobView> jobs);

}  // namespace ui
