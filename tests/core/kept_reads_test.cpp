#include "core/kept_reads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "support/support.hpp"

namespace {

// A value kept answers while nothing is committed and for at most a second after its read, and
// only to a request for its own type; a newer one replaces it.
TEST(KeptReads, AValueAnswersWhileItsReadHoldsAndOnlyAsItsType) {
  testsupport::TestApp t;
  core::KeptReads& kept = *t->kept_reads;
  kept.keep("k", t->mark(), std::make_shared<const std::string>("first"));
  ASSERT_TRUE(kept.find<std::string>(*t, "k"));
  EXPECT_EQ(*kept.find<std::string>(*t, "k"), "first");
  EXPECT_FALSE(kept.find<std::string>(*t, "other key"));
  EXPECT_FALSE(kept.find<int>(*t, "k")) << "asked as another type";

  kept.keep("k", t->mark(), std::make_shared<const std::string>("second"));
  EXPECT_EQ(*kept.find<std::string>(*t, "k"), "second");

  ASSERT_TRUE(t->conn()->execute(
      "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES ('u1', 'a@example.com', 'A', 'h', 'T')"));
  EXPECT_FALSE(kept.find<std::string>(*t, "k")) << "a commit since the read";

  core::ReadMark long_ago = t->mark();
  long_ago.at -= std::chrono::milliseconds(1001);
  kept.keep("old", long_ago, std::make_shared<const std::string>("old"));
  EXPECT_FALSE(kept.find<std::string>(*t, "old")) << "more than a second since the read";
}

}  // namespace
