// The job counts /health keeps between its reads (kept::Memory): a commit since the last read
// means the queue must be read again, so the answer from memory is never older than the queue.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app.hpp"
#include "routes/areas.hpp"
#include "support/support.hpp"

namespace {

std::string counts(int pending, int failed) {
  return R"({"db":"ok","jobs":{"failed":)" + std::to_string(failed) + R"(,"pending":)" + std::to_string(pending) +
         R"(,"retrying":0},"status":"ok"})";
}

TEST(HealthCounts, NoAnswerFromMemoryOutlivesACommit) {
  testsupport::AppFixture f;
  http::Request req;
  req.method = "GET";
  req.path = req.target = "/health";
  EXPECT_FALSE(http::health_from_memory(f.app())) << "an answer from memory before any read";

  EXPECT_EQ(http::health(f.app(), req).body, counts(0, 0));
  auto known = http::health_from_memory(f.app());
  ASSERT_TRUE(known) << "the read kept nothing";
  EXPECT_EQ(known->body, counts(0, 0));

  f.run(
      "INSERT INTO jobs (id, kind, state, payload, idempotency_key, run_after, created_at, updated_at) "
      "VALUES ('j1', 'retention_sweep', 'pending', '{}', 'k1', ?1, ?1, ?1)",
      {f.app().now_stamp()});
  auto after_insert = http::health_from_memory(f.app());
  EXPECT_FALSE(after_insert) << "memory answered after a commit: " << after_insert->body;
  EXPECT_EQ(http::health(f.app(), req).body, counts(1, 0));

  f.run("UPDATE jobs SET state = 'failed'");
  auto after_update = http::health_from_memory(f.app());
  EXPECT_FALSE(after_update) << "memory answered after a commit: " << after_update->body;
  EXPECT_EQ(http::health(f.app(), req).body, counts(0, 1));
}

}  // namespace
