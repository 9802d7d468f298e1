// What every provider adapter shares: the provider error as people see it, and the check of the
// configured provider addresses that a key or a token is sent to.
#include "outbound/provider_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using outbound::ProviderError;
using outbound::ProviderErrorKind;

TEST(ProviderError, SafeMessageIsShortPrintableTextWithItsStatus) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "é";
  std::string kept;
  for (int i = 0; i < 180; ++i) kept += "é";
  struct Case {
    const char* why;
    std::string message;
    std::optional<std::uint16_t> status;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "O provedor recusou.", std::nullopt, "O provedor recusou."},
      {"with its status", "O provedor recusou.", 503, "O provedor recusou. (HTTP 503)"},
      {"line breaks, tabs and DEL dropped",
       "a\nb\tc\x7f"
       "d",
       std::nullopt, "abcd"},
      {"C1 controls dropped", "a\u0085b\u009fc", std::nullopt, "abc"},
      {"cut at 180 characters, not bytes", long_text, std::nullopt, kept},
      {"bytes that are no UTF-8 shown as a replacement",
       "a\xff"
       "b",
       std::nullopt, "a\uFFFDb"},
      {"a character cut short at the end", "ok\xc3", 400, "ok\uFFFD (HTTP 400)"},
  };
  for (const Case& c : cases) {
    ProviderError e{c.message, c.status, ProviderErrorKind::HttpStatus};
    EXPECT_EQ(e.safe_message(), c.shown) << c.why;
  }
}

TEST(ProviderAddresses, HttpsOrPlainHttpOnTheMachineItselfAndNoCredentials) {
  struct Case {
    const char* url;
    std::optional<std::string> refusal;  // nothing: accepted
  };
  const std::string insecure = "Use https, ou http só em localhost.";
  const std::string credentials = "A URL do provedor não pode levar usuário ou senha.";
  const std::string invalid = "URL do provedor inválida.";
  const Case cases[] = {
      {"https://api.openai.com/v1", std::nullopt},
      {"HTTPS://API.EXAMPLE/v1", std::nullopt},
      {"http://localhost:11434/v1", std::nullopt},
      {"http://LocalHost/v1", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://[::1]:9000/v1", std::nullopt},
      {"http://localhost.evil.example/v1", insecure},
      {"http://127.0.0.1.evil.example/", insecure},
      {"http://10.0.0.1/v1", insecure},
      {"ftp://localhost/v1", insecure},
      {"https://user@api.example/v1", credentials},
      {"https://:secret@api.example/v1", credentials},
      {"http://user:secret@localhost/v1", credentials},
      {"https:///v1", invalid},
      {"api.example/v1", invalid},
      {"", invalid},
  };
  for (const Case& c : cases) {
    auto checked = outbound::allowed_base_url(c.url);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error().display(), *c.refusal) << c.url;
    }
  }
}

TEST(ProviderAddresses, TheHostAsTheParserWritesIt) {
  EXPECT_EQ(outbound::url_host("https://API.Example:8443/v1"), "api.example");
  EXPECT_EQ(outbound::url_host("mailto:ana@example.com"), std::nullopt);
  EXPECT_EQ(outbound::url_host("not a url"), std::nullopt);
}

}  // namespace
