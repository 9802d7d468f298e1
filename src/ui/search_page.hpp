// The search page "Buscar": the search form, the number of results, relevance or recency order,
// one page of result cards with the highlighted title and snippet, and the paging links.
#pragma once

#include <string>
#include <string_view>

#include "ui/records_fwd.hpp"

namespace search {
struct Results;
}  // namespace search

namespace ui {

// The whole document. `query` is the text as the route cut it (shown in the form); `recent`
// tells the newest-first order.
std::string search(const core::Session& session, const capture::LiveBanner* banner, std::string_view query,
                   const search::Results& result, bool recent);

}  // namespace ui
