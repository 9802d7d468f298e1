// The connections page "Calendários": every calendar connection of the person with its edit,
// refresh and remove forms and its reading state, and the nine provider cards that add new ones
// (feed links, CalDAV accounts, Google and Microsoft sign-in, the host app's own accounts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/html.hpp"
#include "ui/records_fwd.hpp"

namespace calendars {
struct Connection;
}  // namespace calendars

namespace ui {
struct Refill;
}  // namespace ui

namespace calendar_ui {

// One option per name, valued by its index; the option of `selected` carries `selected`.
html::Html color_options(std::uint8_t selected, std::span<const std::string_view> names);

// One list item per connection, in the given order: swatch, edit form, description and reading
// state, refresh form, and the remove form for every kind but the built-in ones.
html::Html connection_rows(std::span<const calendars::Connection> connections, std::string_view csrf);

// The sign-in form of "google" or "microsoft" ("Entrar com {name}"); nothing when that sign-in is
// not configured on this server.
html::Html oauth_button(std::string_view csrf, std::string_view provider, std::string_view name, bool configured);

// The form that asks the host app to add a "google" or "microsoft" account ("Conectar {name} pelo
// Orlim Quorla") with its hint; nothing outside host mode.
html::Html host_button(bool host_mode, std::string_view csrf, std::string_view provider, std::string_view name);

// The form of the card `card` (its key, posted in the hidden field "card") that adds a published
// feed, prefilled with the card's name; drawn again after its refusal (`refused`) with the name
// and address as posted, the field in error marked and its reason beside it.
html::Html feed_form(std::string_view csrf, std::string_view card, std::string_view default_name,
                     std::string_view placeholder, const ui::Refill* refused = nullptr);

// The form of the card `card` that adds a CalDAV account, prefilled with the card's name and
// server address (may be empty); `user_label` names the user field. Drawn again after its refusal
// (`refused`) with the name, address and user as posted (never the password), the field in error
// marked and its reason beside it.
html::Html caldav_form(std::string_view csrf, std::string_view card, std::string_view default_name,
                       std::string_view server, std::string_view user_label, const ui::Refill* refused = nullptr);

// The whole document, titled "Calendários". `connections` in the order of calendars::list;
// `host_mode` when the host app's calendar bridge is the provider; `google` and `microsoft` when
// their sign-in is configured; `ok` and `error` are shown by the layout above the body. A refused
// add form (`refused`) is drawn again, open, in the card that posted it.
std::string connections(const core::Session& session, const capture::LiveBanner* banner,
                        std::span<const calendars::Connection> connections, bool host_mode, bool google, bool microsoft,
                        std::optional<std::string_view> ok, std::optional<std::string_view> error,
                        const ui::Refill* refused = nullptr);

}  // namespace calendar_ui
