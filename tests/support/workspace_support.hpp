// Meetings with attendees, decisions and action items written straight into the database of an
// in-process App, for the tests of the modules that only read them (people, decisions).
#pragma once

#include <optional>
#include <string>

#include "core/auth.hpp"
#include "support/support.hpp"

namespace testsupport {

// Fills the database of an AppFixture with plain INSERTs, so a test can lay out what it reads
// without the app's own write paths. meeting() has to come first: it returns the id the other
// methods take and adds the notes row that decision() and item() refer to. Times are fixed texts,
// so results do not move with the clock. The only user added here is u-me, the default owner.
struct Workspace : AppFixture {
  core::Session me;
  int next = 0;

  explicit Workspace(const std::string& email = "me@acme.com") {
    add_user("u-me", email);
    me.id = "u-me";
    me.email = email;
    me.timezone = "UTC";
  }

  // One counter serves every prefix, so numbers are not dense per kind: a first meeting is m1 and
  // its first attendee a2.
  std::string id(const std::string& prefix) { return prefix + std::to_string(++next); }

  // A meeting of `owner` with its notes row; `starts` absent leaves starts_at NULL.
  std::string meeting(const std::string& title, const std::string& status, std::optional<std::string> starts,
                      bool archived = false, const std::string& owner = "u-me") {
    std::string m = id("m");
    run("INSERT INTO meetings (id, owner_id, title, timezone, source, status, consent_confirmed_at, starts_at, "
        "archived_at, created_at, updated_at) VALUES (?1, ?2, ?3, 'UTC', 'manual', ?4, ?5, ?6, ?7, ?8, ?8)",
        {m, owner, title, status, status == "live" ? db::Value("2025-01-01T00:00:00.000Z") : db::Value(), starts,
         archived ? db::Value("2025-02-01T00:00:00.000Z") : db::Value(), "2025-01-01T00:00:00.000Z"});
    // The note's id is the meeting's with "n-" in front (m1 gives n-m1). decision() and item()
    // build the same id instead of looking it up, so the forms must change together.
    run("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?2, ?3, 'draft', ?4)",
        {"n-" + m, m, owner, "2025-01-01T00:00:00.000Z"});
    return m;
  }

  std::string attendee(const std::string& meeting_id, const std::string& name, std::optional<std::string> email,
                       const std::string& owner = "u-me") {
    std::string a = id("a");
    run("INSERT INTO attendees (id, meeting_id, owner_id, name, email, source, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'manual', '2025-01-01T00:00:00.000Z')",
        {a, meeting_id, owner, name, email});
    return a;
  }

  void decision(const std::string& meeting_id, const std::string& body, int position,
                const std::string& owner = "u-me") {
    run("INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, body, position, origin, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 'decision', ?5, ?6, 'manual', '2025-01-01T00:00:00.000Z')",
        {id("s"), "n-" + meeting_id, meeting_id, owner, body, position});
  }

  // `assignee` is an id returned by attendee(), not a name. The owner is fixed as u-me and the
  // position as 0, whatever the meeting.
  void item(const std::string& meeting_id, const std::string& body, std::optional<std::string> assignee,
            std::optional<std::string> due = std::nullopt, bool done = false) {
    run("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, due_date, done_at, "
        "origin, position, updated_at) VALUES (?1, ?2, ?3, 'u-me', ?4, ?5, ?6, ?7, 'manual', 0, "
        "'2025-01-01T00:00:00.000Z')",
        {id("i"), "n-" + meeting_id, meeting_id, body, assignee, due,
         done ? db::Value("2025-02-01T00:00:00.000Z") : db::Value()});
  }
};

}  // namespace testsupport
