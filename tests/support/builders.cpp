/*
 * Puts rows straight into a test database, skipping the program's own handlers. Each function
 * binds its values and hands the statement to one shared helper, which turns a database error into
 * a test failure; the large fixture instead sends a single script. Rows depend on each other, so a
 * user goes in before their meetings and a meeting before its attendees.
 */
#include "support/builders.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app.hpp"

namespace testsupport::seed {

namespace {

// EXPECT does not stop the caller, so the test goes on after a failed insert. The error is read
// only when there is one.
void run(db::Connection& c, std::string_view sql, const std::vector<db::Value>& params) {
  auto r = c.execute(sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().detail());
}

}  // namespace

void user(db::Connection& c, const std::string& id, std::string_view now, const std::string& email,
          const std::string& display_name) {
  run(c, "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES (?1, ?2, ?3, 'h', ?4)",
      {id, email.empty() ? id + "@example.com" : email, display_name.empty() ? id : display_name, now});
}

std::string meeting(db::Connection& c, const std::string& owner_id, const std::string& title, std::string_view now) {
  std::string id = app::new_id();
  // The id is made here because the caller needs it for later rows; it is returned even when the
  // insert failed.
  run(c,
      "INSERT INTO meetings (id, owner_id, title, timezone, source, status, created_at, updated_at) VALUES (?1, ?2, "
      "?3, 'UTC', 'manual', 'draft', ?4, ?4)",
      {id, owner_id, title, now});
  return id;
}

void attendee(db::Connection& c, const std::string& meeting_id, const std::string& name, bool consent,
              std::string_view now) {
  // ?2 is bound once and used twice: as the meeting's id and to look up its owner, so the two
  // cannot disagree.
  run(c,
      "INSERT INTO attendees (id, meeting_id, owner_id, name, source, consent_confirmed_at, created_at) VALUES (?1, "
      "?2, (SELECT owner_id FROM meetings WHERE id = ?2), ?3, 'manual', ?4, ?5)",
      {app::new_id(), meeting_id, name, consent ? db::Value(now) : db::Value(), now});
}

void grown_database(db::Connection& c, int filler) {
  // The recursive count starts at 1 before the limit is tested: a filler of 3 gives 3 rows, and 0
  // still gives one. 1000 random bytes in hex make 2000 characters that hardly repeat. The
  // checkpoint stands last so that it takes in every insert before it.
  const std::string sql = fmt::format(
      "INSERT INTO users (id, email, display_name, password_hash, created_at) "
      "VALUES ('ana', 'ana@example.com', 'Ana', 'h', 'T');"
      "INSERT INTO meetings (id, owner_id, title, timezone, source, status, created_at, updated_at) "
      "VALUES ('m1', 'ana', 'Orçamento anual', 'UTC', 'manual', 'draft', 'T', 'T'), "
      "('m2', 'ana', 'Plano de vendas', 'UTC', 'manual', 'draft', 'T', 'T');"
      "INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES "
      "('m1', 'ana', 'Orçamento anual', ''), ('m2', 'ana', 'Plano de vendas', '');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO audit_events (owner_id, action, detail, created_at) "
      "SELECT 'ana', 'filler', hex(randomblob(1000)), 'T' FROM n;"
      "PRAGMA wal_checkpoint(TRUNCATE);",
      filler);
  auto r = c.execute_batch(sql);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail());
}

}  // namespace testsupport::seed
