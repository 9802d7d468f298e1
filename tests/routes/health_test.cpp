// The job counts /health keeps between its reads: a commit since the last read means the queue
// must be read again, so the answer from memory is never older than the queue.
//
// Covers src/upkeep/health.cpp and the answers of src/routes/health.cpp that use it.
#include "upkeep/health.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/app.hpp"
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
  EXPECT_FALSE(f.app().job_counts->last()) << "counts kept before any read";
  EXPECT_FALSE(http::health_from_memory(f.app())) << "an answer from memory before any read";

  EXPECT_EQ(http::health(f.app(), req).body, counts(0, 0));
  ASSERT_TRUE(f.app().job_counts->last()) << "the read kept nothing";
  // What memory answers, when it answers (it also lets go after a second), is the last read.
  if (auto known = http::health_from_memory(f.app())) {
    EXPECT_EQ(known->body, counts(0, 0));
  }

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
