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

}  // namespace
