#include "domain/percent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(QueryEscape, FormEncodingByteByByte) {
  EXPECT_EQ(domain::percent::form_encode("Sem responsável"), "Sem+respons%C3%A1vel");
  EXPECT_EQ(domain::percent::form_encode("/meetings/abc?ok=saved"), "%2Fmeetings%2Fabc%3Fok%3Dsaved");
  EXPECT_EQ(domain::percent::form_encode("aZ09*-._~+&"), "aZ09*-._%7E%2B%26");
  EXPECT_EQ(domain::percent::form_encode(""), "");
}

// The URI form is what a signed S3 request and a mailto link are built from: a byte encoded in
// one and kept in the other makes a signature the service refuses, or a link that breaks.
TEST(QueryEscape, UriEncodingKeepsTheUnreservedAndWhatTheCallerNames) {
  struct Case {
    const char* why;
    std::string in;
    std::string_view keep;
    std::string out;
  };
  const Case cases[] = {
      {"unreserved kept", "AZaz09-._~", "", "AZaz09-._~"},
      {"space as %20, never +", "a b", "", "a%20b"},
      {"plus, star and equals encoded", "+*=", "", "%2B%2A%3D"},
      {"slash encoded unless kept", "a/b", "", "a%2Fb"},
      {"slash kept when named", "audio/x/1.bin", "/", "audio/x/1.bin"},
      {"only the named bytes kept", "a/b?c", "/", "a/b%3Fc"},
      {"UTF-8 byte by byte, upper-case hex", "ç", "", "%C3%A7"},
      {"a high byte as itself, not sign-extended", "\xff", "", "%FF"},
      {"NUL", std::string("a\0b", 3), "", "a%00b"},
      {"control characters", "\r\n", "", "%0D%0A"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(domain::percent::uri_encode(c.in, c.keep), c.out) << c.why;
}

}  // namespace
