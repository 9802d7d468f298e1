// Every route of the server, in the order of registration, is reachable on a running server with
// its own method: the path is known, the method is accepted, and nothing falls to the not-found
// page. Ids are made up; no route body is expected to succeed.
//
// Covers src/top/route_table.cpp and src/routes/areas.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"
#include "support/text.hpp"
#include "top/route_table.hpp"
#include "web/router.hpp"

namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponse;

using testsupport::has;

struct Row {
  int number;
  std::string method;
  std::string path;
};

// The configured embed token: without it, or with another, the embed route answers as if it did
// not exist.
const std::string kEmbedToken(40, 'e');

// The whole route table, with made-up ids in place of the path parameters.
const std::vector<Row>& route_table() {
  static const std::vector<Row> rows = {
      {1, "PUT", "/meetings/m1/capture/c1/chunks/0"},
      {2, "GET", "/"},
      {3, "GET", "/health"},
      {4, "GET", "/diagnostics"},
      {5, "GET", "/assets/app.css"},
      {6, "GET", "/assets/app.js"},
      {7, "GET", "/assets/calendar.css"},
      {8, "GET", "/embed/start?token=" + kEmbedToken},
      {9, "GET", "/login"},
      {10, "POST", "/login"},
      {11, "GET", "/signup"},
      {12, "POST", "/signup"},
      {13, "POST", "/logout"},
      {14, "POST", "/meetings"},
      {15, "GET", "/calendar"},
      {16, "POST", "/calendar/import"},
      {17, "GET", "/calendar/connections"},
      {18, "POST", "/calendar/connections"},
      {19, "POST", "/calendar/connections/k1"},
      {20, "POST", "/calendar/connections/k1/visible"},
      {21, "POST", "/calendar/connections/k1/refresh"},
      {22, "POST", "/calendar/connections/k1/delete"},
      {23, "POST", "/calendar/connections/oauth/google"},
      {24, "POST", "/calendar/connections/host/google"},
      {25, "GET", "/meetings/m1"},
      {26, "GET", "/meetings/m1/status.json"},
      {27, "POST", "/meetings/m1/details"},
      {28, "POST", "/meetings/m1/attendees"},
      {29, "POST", "/meetings/m1/attendees/a1/consent"},
      {30, "POST", "/meetings/m1/attendees/a1/delete"},
      {31, "POST", "/meetings/m1/notes"},
      {32, "POST", "/meetings/m1/capture/pause"},
      {33, "POST", "/meetings/m1/finish"},
      {34, "POST", "/meetings/m1/speakers"},
      {35, "POST", "/meetings/m1/segments/s1/speaker"},
      {36, "POST", "/meetings/m1/segments/s1/delete"},
      {37, "POST", "/meetings/m1/sections"},
      {38, "POST", "/meetings/m1/sections/s1"},
      {39, "POST", "/meetings/m1/sections/s1/delete"},
      {40, "POST", "/meetings/m1/sections/s1/regenerate"},
      {41, "POST", "/meetings/m1/actions"},
      {42, "POST", "/meetings/m1/actions/a1"},
      {43, "POST", "/meetings/m1/actions/a1/done"},
      {44, "POST", "/meetings/m1/actions/a1/delete"},
      {45, "POST", "/meetings/m1/publish"},
      {46, "POST", "/meetings/m1/reopen"},
      {47, "POST", "/meetings/m1/retry"},
      {48, "POST", "/meetings/m1/keep-notes"},
      {49, "POST", "/meetings/m1/archive"},
      {50, "POST", "/meetings/m1/next"},
      {51, "GET", "/meetings/m1/delete"},
      {52, "POST", "/meetings/m1/delete"},
      {53, "GET", "/meetings/m1/export.md"},
      {54, "GET", "/meetings/m1/export.srt"},
      {55, "GET", "/meetings/m1/export.vtt"},
      {56, "GET", "/meetings/m1/audio/7"},
      {57, "GET", "/objects/t1"},
      {58, "GET", "/search"},
      {59, "GET", "/actions"},
      {60, "GET", "/actions.ics"},
      {61, "GET", "/actions.csv"},
      {62, "POST", "/actions/a1/done"},
      {63, "POST", "/actions/a1/reopen"},
      {64, "POST", "/actions/a1/snooze"},
      {65, "GET", "/decisions"},
      {66, "GET", "/decisions.csv"},
      {67, "GET", "/people"},
      {68, "GET", "/people/view"},
      {69, "GET", "/settings"},
      {70, "GET", "/settings/export.tar"},
      {71, "POST", "/settings/preferences"},
      {72, "POST", "/settings/templates"},
      {73, "POST", "/settings/templates/t1"},
      {74, "POST", "/settings/templates/t1/delete"},
      {75, "POST", "/settings/folders"},
      {76, "POST", "/settings/folders/f1"},
      {77, "POST", "/settings/folders/f1/archive"},
      {78, "POST", "/settings/calendar/connect"},
      {79, "POST", "/settings/calendar/disconnect"},
      {80, "POST", "/settings/deletions/j1/retry"},
      {81, "GET", "/oauth/google/callback"},
      {82, "POST", "/hooks/calendar"},
  };
  return rows;
}

// The request of a row with its own method, as a client without a session sends it.
HttpRequest own_request(const Row& row) {
  HttpRequest r;
  r.method = row.method;
  r.path = row.path;
  if (row.method == "POST") {
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = "";
  } else if (row.method == "PUT") {
    r.headers = {{"Content-Type", "audio/webm"}, {"x-offset-ms", "0"}};
    r.body = "x";
  }
  return r;
}

bool is_not_found_page(const HttpResponse& r) { return r.status == 404 && has(r.body, "Não encontrado."); }

TEST(RouteTable, EveryRowIsRegisteredWithItsMethod) {
  testsupport::ServerProcess server({{"TALLYROOM_EMBED_TOKEN", kEmbedToken}});

  // The fallback as a reference: a path that no route has.
  auto missing = testsupport::http_get(server.url(), "/no-such-page");
  ASSERT_TRUE(is_not_found_page(missing)) << missing.status << missing.body;

  for (const Row& row : route_table()) {
    SCOPED_TRACE(testing::Message() << "#" << row.number << " " << row.method << " " << row.path);

    // Another method on the same path: the path is known and its methods are listed.
    HttpRequest other;
    other.method = "DELETE";
    other.path = row.path.substr(0, row.path.find('?'));
    auto probe = testsupport::http_call(server.url(), other);
    EXPECT_EQ(probe.status, 405) << "the path is not registered";
    const std::string allow = probe.header("allow").value_or("");
    EXPECT_TRUE(has("," + allow + ",", "," + row.method + ",")) << "allow: " << allow;

    // Its own method reaches a route body.
    auto own = testsupport::http_call(server.url(), own_request(row));
    EXPECT_NE(own.status, 0) << own.error;
    EXPECT_NE(own.status, 405);
    EXPECT_FALSE(is_not_found_page(own)) << own.body;

    if (row.method == "GET") {
      HttpRequest head;
      head.method = "HEAD";
      head.path = row.path.substr(0, row.path.find('?'));
      EXPECT_NE(testsupport::http_call(server.url(), head).status, 405) << "HEAD";
    }
  }
}

// Where each route runs is what its row declares, and the server finds it there for a path of the
// row (Table::plan, what the server reads): the home from memory and else on the pool, the files
// and /health from the answer they keep whole, the two old settings forms on the connection's own
// thread, and every other route on the pool.
TEST(RouteTable, EachRouteRunsWhereItsRowDeclares) {
  testsupport::TestApp t;
  const router::Table table = http::router(*t);
  using router::Runs;
  struct Declared {
    const char* method;
    const char* pattern;
    Runs runs;
    bool whole;
  } const declared[] = {
      {"GET", "/", Runs::MemoryElsePool, false},
      {"GET", "/health", Runs::MemoryElsePool, true},
      {"GET", "/assets/app.css", Runs::MemoryElsePool, true},
      {"GET", "/assets/app.js", Runs::MemoryElsePool, true},
      {"GET", "/assets/calendar.css", Runs::MemoryElsePool, true},
      {"POST", "/settings/calendar/connect", Runs::IoThread, false},
      {"POST", "/settings/calendar/disconnect", Runs::IoThread, false},
  };
  std::size_t named = 0;
  for (const router::Table::Row& row : table.rows()) {
    SCOPED_TRACE(testing::Message() << row.method << " " << row.pattern);
    Declared expected{"", "", Runs::Pool, false};
    for (const Declared& d : declared)
      if (row.method == d.method && row.pattern == d.pattern) {
        expected = d;
        ++named;
      }
    EXPECT_EQ(row.place->runs, expected.runs);
    EXPECT_EQ(row.place->whole, expected.whole);
    EXPECT_EQ(static_cast<bool>(row.place->memory), expected.runs == Runs::MemoryElsePool);
    // A path of the pattern, its parameters made up.
    std::string path;
    for (std::size_t at = 0; at < row.pattern.size();) {
      const std::size_t open = row.pattern.find('{', at);
      path += row.pattern.substr(at, open - at);
      if (open == std::string_view::npos) break;
      path += "p1";
      at = row.pattern.find('}', open) + 1;
    }
    EXPECT_EQ(table.plan(row.method, path).place, row.place) << path;
    if (row.method == "GET") {
      EXPECT_EQ(table.plan("HEAD", path).place, row.place) << path;
    }
  }
  EXPECT_EQ(named, std::size(declared)) << "a route of the table above is missing";
}

}  // namespace
