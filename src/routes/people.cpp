// The people directory and the page of one person.
#include "routes/areas.hpp"

#include <vector>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "domain/text.hpp"
#include "routes/meeting_forms.hpp"
#include "ui/people_page.hpp"
#include "ui/person_page.hpp"
#include "workspace/people.hpp"

using app::App;
using people::Person;

namespace http {

namespace {

Response get_people(App& app, Request& req);
Response get_person(App& app, Request& req);

}  // namespace

void people_routes(Rows& t) {
  t.get("/people", get_people, {"q"});
  t.get("/people/view", get_person, {"key"});
}

namespace {

// GET /people (query q): everybody the user met, filtered by the first 120 characters of `q`.
Response get_people(App& app, Request& req) {
  return with_session(app, req, [&](const core::Session& session) -> base::Result<Response> {
    const std::string filter = domain::text::first_chars(req.q("q").value_or(""), people::kFilterChars);
    const std::vector<Person> all = TRY(people::list(app.store(), session));
    std::vector<Person> shown;
    for (const Person& p : all)
      if (people::matches(p, filter)) shown.push_back(p);
    auto live = banner(app, session);
    return Response::html(200, ui::people(session, live ? &*live : nullptr, shown, all.size(), filter));
  });
}

// GET /people/view (query key): one person's page; any key that is not a listed person's is
// not found. The calendar events are read after the page data, without the connection lock.
Response get_person(App& app, Request& req) {
  return with_session(app, req, [&](const core::Session& session) -> base::Result<Response> {
    const people::Page page = TRY(people::page(app.store(), session, req.q("key").value_or("")));
    const std::vector<calendars::Shown> upcoming = people::upcoming(app.calendars(), session, page.person);
    auto live = banner(app, session);
    return Response::html(200, ui::person(session, live ? &*live : nullptr, page, upcoming));
  });
}

}  // namespace

}  // namespace http
