// An in-process client of http::router(): each request goes through the same middleware and
// route table as in the server, without a socket, on a TestApp whose clock reads the real time.
// It speaks the same helpers as the real server (sign_up, post_as, create_meeting, http_get,
// http_post_form, ServerDb), so that a form-level test reads the same against either.
//
//   RouteClient server;
//   Person ana = sign_up(server, "ana@example.com");
//   auto r = post_as(server, ana, "/meetings", {{"title", "Planejamento"}});
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "web/router.hpp"

namespace testsupport {

class RouteClient {
 public:
  RouteClient();
  // On the database and storage of the configuration's data directory (made and migrated when
  // missing), such as one a test prepared or a server left.
  explicit RouteClient(core::Config config);
  // With the App's parts adjusted as it is made (TestApp::Adjust); an empty configuration is the
  // default one on a fresh directory.
  RouteClient(core::Config config, const TestApp::Adjust& adjust);
  RouteClient(const RouteClient&) = delete;

  app::App& app() const { return *t_; }
  // The App's clock, which the test may move.
  ManualClock& clock() const { return *t_.clock; }
  std::filesystem::path database() const { return t_->config.data_dir / "tallyroom.sqlite"; }

  // One request as the server hands it to the table: the target split into path and query, the
  // headers in order (a Host header of the default address unless one is given), the body
  // marked as too large past the route's limit, and `from` as the connection's address (none
  // when empty: the client key is then "local"). As the server does, a route's answer from
  // memory is tried first, and its body runs when there is none.
  HttpResponse call(const HttpRequest& request);
  // How many answers so far came from memory (router::Place::memory).
  int answered_from_memory() const { return from_memory_; }

 private:
  TestApp t_;
  router::Table table_;
  int from_memory_ = 0;
};

HttpResponse http_call(RouteClient& client, const HttpRequest& request);
HttpResponse http_get(RouteClient& client, const std::string& path, const HeaderList& headers = {});
HttpResponse http_post_form(RouteClient& client, const std::string& path, const std::string& body,
                            const HeaderList& headers = {});

// As the helpers of the same names on a running server.
Person sign_up(RouteClient& client, const std::string& email, const std::string& zone = "America/Sao_Paulo");
HttpResponse post_as(RouteClient& client, const Person& p, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> fields, const HeaderList& extra = {});
std::string create_meeting(RouteClient& client, const Person& p, const std::string& title = "Reunião");

}  // namespace testsupport
