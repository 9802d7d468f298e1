/*
 * Builds a test app in a fresh directory, then checks its schema version and its fixed clock.
 */
#include "app.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

TEST(TestApp, BuildsOnAFreshDirectory) {
  testsupport::TestApp t;
  auto c = t->conn();
  auto row = c->query_one("SELECT max(version) FROM schema_migrations");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->i64(0), 3);
  EXPECT_EQ(t->now_stamp(), "2025-03-04T12:00:00.000Z");
}

}  // namespace
