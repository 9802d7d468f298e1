// The agenda page: the bar, the sidebar with the mini month and the calendar toggles, the body of
// the view (time grid, month grid or list) and the detail of the selected item.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/html.hpp"
#include "ui/calendar_ui.hpp"
#include "ui/records_fwd.hpp"

namespace calendars {
struct Agenda;
}  // namespace calendars

namespace calendar_ui {

// Everything the page draws.
struct PageInput {
  const core::Session* session = nullptr;
  const capture::LiveBanner* banner = nullptr;
  std::optional<std::string> selected;
  std::optional<std::string> flash;
  std::optional<std::string> error;
  // The agenda of the view's window, or the sentence of its failure.
  const std::expected<calendars::Agenda, std::string>* agenda = nullptr;
  Date date;
  Date today;
  domain::time::Instant now;
  View view = View::Week;
};

// The whole document.
std::string page(const PageInput& input);

// The month grid: six weeks of day cells, three chips each at most, then every item of those days
// under its day's heading (what narrow screens show in place of the chips; the cells then show a
// mark per item).
html::Html month_grid(std::span<const calendars::Shown> shown, const AgendaPlace& context, Date today,
                      const domain::time::Zone& zone);

// The list: fourteen days of item rows grouped by day, with their actions.
html::Html agenda_list(std::span<const calendars::Shown> shown, const AgendaPlace& context, Date today,
                       const domain::time::Zone& zone, const core::Session& session);

}  // namespace calendar_ui
