// The job queue page "Fila de trabalhos", and the lines on the disk and the database copies that
// it shares with the settings page.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/html.hpp"
#include "domain/time.hpp"
#include "ui/records_fwd.hpp"

namespace ui {

// How a job state word is shown: "falhou", "rodando", "tentando de novo", "concluído", else
// "na fila".
std::string_view job_state_label(std::string_view state);

// The disk of the data directory and the automatic copies of the database, as paragraphs: the
// copies kept and the newest ("a primeira sai em até uma hora" only while none failed), that the
// copies fail and since when (and whether for lack of room), the room free, and the last write
// refused for lack of room; times in `zone`.
html::Html disk_lines(const disk::Status& disk, const domain::time::Zone& zone);

// The diagnostics page "Fila de trabalhos": the owner's jobs as given (most recent first), or
// "Nada na fila." without any; then the disk and the copies (disk_lines) in the session's zone.
std::string diagnostics(const core::Session& session, const capture::LiveBanner* banner,
                        std::span<const jobs::JobView> jobs, const disk::Status& disk);

}  // namespace ui
