// The people page "Pessoas": everybody of the user's meetings, grouped by the company of their
// e-mail, with the search form.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ui/records_fwd.hpp"

namespace domain::people {
struct Person;
}  // namespace domain::people

namespace ui {

// The whole document. `shown` are the persons left by the filter, in directory order; `total`
// is the number before filtering; `filter` is the text as the route cut it (shown in the form).
std::string people(const core::Session& session, const capture::LiveBanner* banner,
                   std::span<const domain::people::Person> shown, std::size_t total, std::string_view filter);

}  // namespace ui
