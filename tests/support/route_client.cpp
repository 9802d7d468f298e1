/*
 * Turns a test's request into an http::Request, asks the route table for its plan, runs it in this
 * process and copies the response into the type the socket client returns. The plan decides how
 * the body is attached and whether an answer from memory is tried before the full handler. The
 * table is built on the App, so the App has to be made first. The free functions at the end all
 * come down to RouteClient::call or to the shared form helpers.
 */
#include "support/route_client.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/forms.hpp"
#include "top/route_table.hpp"
#include "web/http.hpp"

namespace testsupport {

namespace {

// The address a browser of the default configuration sends as Host.
constexpr std::string_view kHost = "127.0.0.1:8788";

// The person's answer as the socket client reads it: status, headers in order, body.
HttpResponse answer_of(const http::Response& r) {
  HttpResponse out;
  out.status = r.status;
  // Lines are copied one by one, so a header sent several times stays several entries.
  for (const auto& h : r.headers.lines()) out.headers.emplace_back(h.name, h.value);
  out.body = r.body;
  return out;
}

}  // namespace

RouteClient::RouteClient() : table_(http::router(*t_)) { t_.clock->set(std::chrono::system_clock::now()); }

RouteClient::RouteClient(core::Config config) : t_(std::move(config)), table_(http::router(*t_)) {
  t_.clock->set(std::chrono::system_clock::now());
}

RouteClient::RouteClient(core::Config config, const TestApp::Adjust& adjust)
    : t_(std::move(config), runtime::Context::With::NoRuntime, runtime::Context::Sizes{}, adjust),
      table_(http::router(*t_)) {
  t_.clock->set(std::chrono::system_clock::now());
}

HttpResponse RouteClient::call(const HttpRequest& request) {
  http::Request req;
  req.peer = request.from;
  req.method = request.method;
  req.target = request.path;
  auto q = req.target.find('?');
  // "/meetings?page=2" gives the path "/meetings" and the query "page=2". Without a question mark
  // the position is npos and substr takes the whole target.
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  if (req.path.empty()) req.path = "/";
  bool host = false;
  for (const auto& [name, value] : request.headers) {
    req.headers.add(name, value);
    // Looks at the name as the header list stored it, not as the test spelt it.
    host = host || req.headers.lines().back().name == "host";
  }
  if (!host) req.headers.add("host", kHost);
  // Method and path are enough for the plan, so the limit is known before the body is attached.
  router::Plan plan = table_.plan(req.method, req.path);
  if (request.body) {
    // A body of exactly the limit still passes. One byte more sets the flag and leaves the body
    // empty; a route that does not read its body gets it whatever its size.
    if (plan.reads_body && request.body->size() > plan.limit) req.body_too_large = true;
    else req.body = *request.body;
  }
  if (plan.place->runs == router::Runs::MemoryElsePool && !plan.place->whole)
    if (auto found = table_.handle_from_memory(req)) {
      ++from_memory_;
      // The answer is already made, but it still passes through observe, as one from the full
      // handler does.
      return answer_of(http::observe(req, [&](http::Request&) { return *found; }));
    }
  return answer_of(http::observe(req, [&](http::Request& r) { return table_.handle(r); }));
}

ServerDb::ServerDb(const RouteClient& client) : ServerDb(client.database()) {}

HttpResponse http_call(RouteClient& client, const HttpRequest& request) { return client.call(request); }

HttpResponse http_get(RouteClient& client, const std::string& path, const HeaderList& headers) {
  return client.call(HttpRequest{"GET", path, headers, std::nullopt});
}

HttpResponse http_post_form(RouteClient& client, const std::string& path, const std::string& body,
                            const HeaderList& headers) {
  HeaderList all{{"Content-Type", "application/x-www-form-urlencoded"}};
  // The caller's headers follow the form's content type and do not replace it.
  all.insert(all.end(), headers.begin(), headers.end());
  return client.call(HttpRequest{"POST", path, all, body});
}

Person sign_up(RouteClient& client, const std::string& email, const std::string& zone) {
  return forms::sign_up(client, email, zone);
}

HttpResponse post_as(RouteClient& client, const Person& p, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> fields, const HeaderList& extra) {
  return forms::post_as(client, p, path, std::move(fields), extra);
}

std::string create_meeting(RouteClient& client, const Person& p, const std::string& title) {
  return forms::create_meeting(client, p, title);
}

}  // namespace testsupport
