// What the review tests share (notes/review*_test.cpp): two owners on a fresh database with rows
// written straight into it, the instant those rows say, and the check of an error's kind and text.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "notes/review.hpp"
#include "notes/transcription.hpp"
#include "support/support.hpp"

namespace testsupport::review_world {

using namespace std::chrono_literals;
using Status = core::MeetingStatus;

inline constexpr const char* kNow = "2025-03-04T12:00:00.000Z";

// Two owners on a fresh database, and rows written straight into it.
struct World : testsupport::AppFixture {
  // These sessions are built by hand, without signing in. Their ids must match the user rows the
  // constructor adds, since the rows written below take their owner_id from them.
  core::Session owner{"owner-1", "owner-1@example.com", "Dona", "UTC", "csrf-1", false, std::nullopt};
  core::Session other{"owner-2", "owner-2@example.com", "Outro", "UTC", "csrf-2", false, std::nullopt};
  int next_object = 0;

  World() {
    for (const auto* s : {&owner, &other}) add_user(s->id, s->email, "x");
  }
  // Moves the App's clock only; rows written by the helpers go on saying kNow, whatever that clock
  // reads.
  void clock_advance() { t.clock->advance(1s); }

  // Without a session the meeting belongs to `owner`; pass `&other` for one that `owner` must not
  // reach.
  std::string meeting(Status status = Status::Review, const core::Session* s = nullptr) {
    const std::string owner_id = (s ? *s : owner).id;
    std::string id = app::new_id();
    // One bound instant, ?4, fills the consent, creation and update columns, so the meeting has
    // its consent confirmed in whatever status it is given.
    run("INSERT INTO meetings (id, owner_id, title, timezone, source, status, consent_confirmed_at, created_at, "
        "updated_at) VALUES (?1, ?2, 'Piloto', 'UTC', 'manual', ?3, ?4, ?4, ?4)",
        {id, owner_id, std::string(status.word()), kNow});
    // section() and action() find their note by selecting from this table, so without this row
    // they would insert nothing.
    run("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?2, ?3, 'draft', ?4)",
        {app::new_id(), id, owner_id, kNow});
    return id;
  }
  // Writes the column directly, so a test can put a meeting in a status without going through the
  // steps that lead there.
  void set_status(const std::string& meeting_id, Status status) {
    run("UPDATE meetings SET status = ?1 WHERE id = ?2", {std::string(status.word()), meeting_id});
  }
  std::string attendee(const std::string& meeting_id, const std::string& name, const char* created_at = kNow) {
    std::string id = app::new_id();
    // The owner is copied from the meeting's own row, which keeps the two in agreement. An unknown
    // meeting id selects no row, so nothing is inserted although an id is still returned.
    run("INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) SELECT ?1, id, owner_id, ?2, "
        "'manual', ?3 FROM meetings WHERE id = ?4",
        {id, name, created_at, meeting_id});
    return id;
  }
  std::string chunk(const std::string& meeting_id, int seq) {
    // The capture id is derived from the meeting id, so every chunk of a meeting lands in the same
    // capture: "1234abcd-..." gives "1234abcd-cap". The first chunk inserts that row and OR IGNORE
    // lets later ones pass over it.
    std::string capture = meeting_id.substr(0, 8) + "-cap";
    run("INSERT OR IGNORE INTO captures (id, meeting_id, owner_id, state, consent_at, started_at, stopped_at) SELECT ?1, "
        "id, owner_id, 'stopped', ?2, ?2, ?2 FROM meetings WHERE id = ?3",
        {capture, kNow, meeting_id});
    std::string id = app::new_id();
    // The offset follows from the sequence number: seq 2 starts at 30000 ms. Length and hash are
    // fixed fillers and no object is stored, only a key, "k0", "k1" and so on, that is distinct
    // within this World.
    run("INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, sha256, "
        "content_type, uploaded_at) SELECT ?1, ?2, id, owner_id, ?3, ?3 * 15000, ?4, 10, 'x', 'audio/wav', ?5 FROM "
        "meetings WHERE id = ?6",
        {id, capture, seq, fmt::format("k{}", next_object++), kNow, meeting_id});
    return id;
  }
  std::string segment(const std::string& meeting_id, const std::string& chunk_id, int idx, std::int64_t start,
                      std::int64_t end, const std::string& label, const std::string& text) {
    std::string id = app::new_id();
    // The seal label is made from the segment id, so the id has to exist before the text is sealed
    // and must be the one the row is stored under.
    auto sealed = crypto::seal(t->key, transcription::segment_seal_label(id), crypto::bytes_of(text));
    EXPECT_TRUE(sealed);
    run("INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label, "
        "text_cipher, created_at) SELECT ?1, id, owner_id, ?2, ?3, ?4, ?5, ?6, ?7, ?8 FROM meetings WHERE id = ?9",
        {id, chunk_id, idx, start, end, label, db::Blob(sealed->begin(), sealed->end()), kNow, meeting_id});
    return id;
  }
  // `sources` is JSON text, an array of segment ids as ids_json() writes it. Positions are not
  // counted up: a test with several sections passes its own when their order matters.
  std::string section(const std::string& meeting_id, const std::string& kind, const std::string& origin,
                      const std::string& sources = "[]", int position = 0, const std::string& heading = "") {
    std::string id = app::new_id();
    run("INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, heading, body, position, origin, "
        "source_segment_ids, updated_at) SELECT ?1, n.id, n.meeting_id, n.owner_id, ?2, ?3, 'texto', ?4, ?5, ?6, ?7 "
        "FROM notes n WHERE n.meeting_id = ?8",
        {id, kind, heading, position, origin, sources, kNow, meeting_id});
    return id;
  }
  // `assignee` is the id that attendee() returned, not a name; by default the item has nobody
  // assigned.
  std::string action(const std::string& meeting_id, const std::string& origin, const std::string& sources = "[]",
                     int position = 0, std::optional<std::string> assignee = std::nullopt) {
    std::string id = app::new_id();
    run("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, origin, "
        "source_segment_ids, position, updated_at) SELECT ?1, n.id, n.meeting_id, n.owner_id, 'tarefa', ?2, ?3, ?4, "
        "?5, ?6 FROM notes n WHERE n.meeting_id = ?7",
        {id, assignee, origin, sources, position, kNow, meeting_id});
    return id;
  }
  std::int64_t revision(const std::string& meeting_id) {
    // meeting() does not set this column, so a new note starts at the schema's default; compare
    // with a value read earlier rather than with a fixed number.
    return count("SELECT revision FROM notes WHERE meeting_id = ?1", {meeting_id});
  }
  std::string ids_json(std::initializer_list<std::string> ids) {
    std::vector<std::string> v(ids);
    // Uses the encoder of the review code itself, so the text has the same form as the ids that
    // code writes.
    return review::segment_ids_json(v);
  }
};

template <class T>
void expect_error(const base::Result<T>& r, base::ErrorKind kind, const std::string& text = {}) {
  // A fatal assertion returns from this helper only, not from the calling test. It keeps the lines
  // below from asking a successful result for its error.
  ASSERT_FALSE(r) << "expected an error";
  EXPECT_EQ(r.error().kind(), kind) << r.error().display();
  // An empty text means that only the kind is checked.
  if (!text.empty()) {
    EXPECT_EQ(r.error().display(), text);
  }
}

}  // namespace testsupport::review_world
