// The test seam TALLYROOM_CALENDAR_STUB_URL (described in tests/routes/oauth_test.cpp): which
// addresses it takes, where it points the Google and Microsoft bases, and that production refuses it.
#include <gtest/gtest.h>

#include <map>

#include "core/config.hpp"

namespace {

using Env = std::map<std::string, std::string>;

// Answers come from the map alone, so nothing set on the machine running the tests can change a
// result. A name missing from the map gives nullopt, which is unset and not the same as an empty
// string.
base::Result<core::Config> read(const Env& env) {
  return core::Config::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(CalendarStubUrl, ReplacesEveryProviderBase) {
  // The blanks and the final slash are part of the case: neither may survive into the bases, or
  // "/google/token" would follow a double slash. The tenant still has its place in the Microsoft
  // path, so a stub can tell tenants apart.
  auto c =
      read({{"TALLYROOM_CALENDAR_STUB_URL", " http://127.0.0.1:4010/ "}, {"TALLYROOM_MICROSOFT_TENANT", "contoso"}});
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->google_auth_url, "http://127.0.0.1:4010/google/o/oauth2/v2/auth");
  EXPECT_EQ(c->google_token_url, "http://127.0.0.1:4010/google/token");
  EXPECT_EQ(c->google_api_base, "http://127.0.0.1:4010/google/calendar/v3");
  EXPECT_EQ(c->microsoft_authority, "http://127.0.0.1:4010/microsoft/contoso/oauth2/v2.0");
  EXPECT_EQ(c->microsoft_graph_base, "http://127.0.0.1:4010/microsoft/v1.0");

  auto unset = read({});
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->google_token_url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(unset->microsoft_authority, "https://login.microsoftonline.com/common/oauth2/v2.0");
}

TEST(CalendarStubUrl, OnlyAPlainLoopbackHttpAddressOutsideProduction) {
  const char* refused_here = "TALLYROOM_CALENDAR_STUB_URL precisa ser um endereço http de loopback.";
  struct Case {
    const char* url;
    const char* refusal;  // nullptr: accepted
  };
  // Any 127.x.x.x address passes, and so does a path after it, but the name localhost does not,
  // nor https, user info or a query. The two long hosts only begin with a loopback address.
  const Case cases[] = {
      {"http://127.0.0.1:4010", nullptr},
      {"http://127.8.9.10:4010/base", nullptr},
      {"http://[::1]:4010", nullptr},
      {"https://127.0.0.1:4010", refused_here},
      {"http://localhost:4010", refused_here},
      {"http://10.0.0.5:4010", refused_here},
      {"http://stub.example", refused_here},
      {"http://127.0.0.1.stub.example:4010", refused_here},
      {"http://127.0.0.1:4010.stub.example", refused_here},
      {"http://u:p@127.0.0.1:4010", refused_here},
      {"http://127.0.0.1:4010/?x=1", refused_here},
      {"127.0.0.1:4010", refused_here},
  };
  for (const Case& c : cases) {
    auto r = read({{"TALLYROOM_CALENDAR_STUB_URL", c.url}});
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().display(), c.refusal) << c.url;
    }
  }
  // Real providers are named because production refuses the fake ones with messages of their own.
  // The address is one accepted above, so production is the only ground left for refusal.
  auto production = read({{"TALLYROOM_CALENDAR_STUB_URL", "http://127.0.0.1:4010"},
                          {"TALLYROOM_ENV", "production"},
                          {"TALLYROOM_SPEECH_PROVIDER", "openai"},
                          {"TALLYROOM_LLM_PROVIDER", "openai"},
                          {"TALLYROOM_CALENDAR_PROVIDER", "none"}});
  ASSERT_FALSE(production);
  EXPECT_EQ(production.error().display(), "TALLYROOM_CALENDAR_STUB_URL não é aceito em produção.");
}

}  // namespace
