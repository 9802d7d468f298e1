// What the settings route tests share (settings_test.cpp, settings_archive_test.cpp): a person
// signed up on a running server and the forms they post, and a form's answer in one line.
#pragma once

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/text.hpp"

namespace testsupport::settings_forms {

inline const HeaderList kJson = {{"Accept", "application/json"}};

inline std::string unescape(std::string s) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }
  return s;
}

// A form's answer in one line: "303 {location}", or the status and the error text of the page
// ("(not HTML)" added when the page is not the settings page as HTML).
inline std::string answer(const HttpResponse& r) {
  if (r.status == 303) return "303 " + r.header("location").value_or("");
  std::smatch m;
  static const std::regex error(
      R"re(<p class="flash err" role="alert"><span aria-hidden="true">!</span> ([^<]*)</p>)re");
  std::string out = std::to_string(r.status) + " ";
  if (std::regex_search(r.body, m, error)) out += unescape(m[1].str());
  if (r.header("content-type") != "text/html; charset=utf-8" || !has(r.body, "<title>Ajustes · Tallyroom</title>"))
    out += " (not HTML)";
  return out;
}

inline const std::string kSaved = "303 /settings?ok=settings";

struct Served {
  testsupport::ServerProcess server;
  testsupport::Person me;
  testsupport::ServerDb db;
  std::string owner;

  explicit Served(const std::map<std::string, std::string>& env = {})
      : server(env), me(testsupport::sign_up(server, "ana@example.com")), db(server) {
    owner = db.row("SELECT id FROM users WHERE email = 'ana@example.com'").text(0);
  }

  HttpResponse post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields = {},
                    const HeaderList& extra = kJson) {
    return testsupport::post_as(server, me, path, std::move(fields), extra);
  }
  HttpResponse get(const std::string& target, const HeaderList& extra = {}) {
    return testsupport::http_get(server.url(), target, me.headers(extra));
  }
  std::vector<std::string> names(const std::string& table) {
    std::vector<std::string> out;
    auto rows = db.c.query("SELECT name FROM " + table + " WHERE owner_id = ?1 ORDER BY name", {owner});
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out.push_back(r.text(0));
    return out;
  }
  std::string id_of(const std::string& table, const std::string& name) {
    return db.row("SELECT id FROM " + table + " WHERE owner_id = ?1 AND name = ?2", {owner, name}).text(0);
  }
};

}  // namespace testsupport::settings_forms
