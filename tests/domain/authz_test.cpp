/*
 * Checks that safe_next returns a local path unchanged and turns anything else into "/", so a
 * caller has a usable target even when the input is absent or refused.
 */
#include "domain/authz.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using domain::authz::safe_next;

// The limit counts bytes: a slash and 199 letters make 200 and are kept, one letter more gives
// "/". Percent-encoding is not decoded, so /%2F%2F is not read as a leading double slash.
TEST(AuthzSafeNext, KeepsOnlyLocalPaths) {
  struct Case {
    const char* why;
    std::optional<std::string> in;
    std::string out;
  };
  const Case cases[] = {
      {"local path with query", "/meetings/abc?ok=created", "/meetings/abc?ok=created"},
      {"root", "/", "/"},
      {"percent-encoded slash kept as is", "/%2F%2Fevil.example", "/%2F%2Fevil.example"},
      {"accented path", "/busca?q=ação", "/busca?q=ação"},
      {"200 bytes", "/" + std::string(199, 'a'), "/" + std::string(199, 'a')},
      {"absent", std::nullopt, "/"},
      {"empty", "", "/"},
      {"relative", "meetings", "/"},
      {"scheme-relative", "//evil.example", "/"},
      {"scheme-relative, short", "//", "/"},
      {"backslash", "/\\evil.example", "/"},
      {"backslash later", "/a\\b", "/"},
      {"absolute URL", "https://evil.example/", "/"},
      {"javascript scheme", "javascript:alert(1)", "/"},
      {"tab", "/\t/evil.example", "/"},
      {"line feed", "/a\nSet-Cookie: x=1", "/"},
      {"carriage return", "/a\r", "/"},
      {"NUL", std::string("/a\0b", 4), "/"},
      {"DEL", "/a\x7f", "/"},
      {"C1 control", "/a\u0085b", "/"},
      {"ill-formed bytes", "/a\xff", "/"},
      {"201 bytes", "/" + std::string(200, 'a'), "/"},
      {"leading space", " /meetings", "/"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> in;
    // The view points into the row's own string, which outlives the call; an absent value stays
    // absent rather than becoming empty.
    if (c.in) in = *c.in;
    EXPECT_EQ(safe_next(in), c.out) << c.why;
  }
}

}  // namespace
