// `calendars::add_connection` on the connection store of calendars.hpp and the server's fetch
// settings.
#include "calendars.hpp"
#include "calendars_add.hpp"

namespace calendars {

Result<std::string> add_connection(App& app, const Session& session, const NewConnection& form) {
  // Built once, on the first call, and shared by all later ones. That works because the lambdas
  // capture nothing: the app, session and database connection arrive as arguments each time.
  static const adding::Store store{
      [](App& a, const Session& s) { return count(a, s); },
      [](App& a, const Session& s, std::string_view address, std::string_view username) {
        return already_added(a, s, address, username);
      },
      [](db::Connection& c, std::string_view owner) -> Result<std::int64_t> {
        // TRY takes the colour out so it can be returned as std::int64_t; an error passes through.
        return TRY(next_color(c, owner));
      },
      [](App& a, std::string_view id, std::string_view field, std::string_view text) -> Result<crypto::Bytes> {
        return seal(a, id, field, text);
      },
      [](std::string_view label, const adapters::ProviderError& e) { return provider_problem(label, e); },
  };
  return adding::add_connection(app, session, form, store, adapters::calendar::fetch_settings(app.calendar));
}

}  // namespace calendars
