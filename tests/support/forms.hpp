// The person's form steps, the same against a running server (its URL) and the in-process client.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace testsupport::forms {

// Each e-mail signs up from a loopback address of its own length, so that no ten share a client.
template <class Target>
Person sign_up(Target& target, const std::string& email, const std::string& zone) {
  auto r = http_call(
      target,
      HttpRequest{
          "POST",
          "/signup",
          {{"Content-Type", "application/x-www-form-urlencoded"}},
          form_body({{"email", email}, {"name", "Pessoa"}, {"password", "correct horse battery"}, {"timezone", zone}}),
          "127.0.1." + std::to_string(email.size() % 250 + 1)});
  EXPECT_EQ(r.status, 303) << r.body;
  Person p;
  p.token = r.cookie("tr_session").value_or("");
  auto home = http_get(target, "/", p.headers());
  EXPECT_EQ(home.status, 200) << home.body;
  std::smatch m;
  static const std::regex field(R"re(name="csrf" value="([^"]+)")re");
  if (std::regex_search(home.body, m, field)) p.csrf = m[1].str();
  EXPECT_FALSE(p.csrf.empty()) << home.body;
  return p;
}

template <class Target>
HttpResponse post_as(Target& target, const Person& p, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> fields, const HeaderList& extra) {
  fields.insert(fields.begin(), {"csrf", p.csrf});
  return http_post_form(target, path, form_body(fields), p.headers(extra));
}

template <class Target>
std::string create_meeting(Target& target, const Person& p, const std::string& title) {
  auto r = post_as(target, p, "/meetings", {{"title", title}}, {});
  std::smatch m;
  static const std::regex location("^/meetings/([0-9a-f-]{36})\\?ok=created$");
  std::string where = r.header("location").value_or("");
  EXPECT_TRUE(std::regex_match(where, m, location)) << r.status << " " << where;
  return m.size() > 1 ? m[1].str() : "";
}

}  // namespace testsupport::forms
