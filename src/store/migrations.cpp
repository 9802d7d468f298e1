/*
 * Builds the database schema as five numbered steps, each with one SQL text that makes the change
 * and one that takes it back. The SQL is kept in constant fragments, and those needed in more than
 * one script (the old calendar table, the full-text table, the index of its rows) are written once
 * and joined where they are used. migrations() puts the steps together on its first call and hands
 * out a view of them, while search_index_schema() gives the search part alone. Nothing here runs
 * SQL. The scripts lean on each other: the up texts work in ascending order and the down texts in
 * descending order.
 */
#include "store/migrations.hpp"

#include <array>
#include <string_view>

namespace db {

namespace {

// Migration 1 is kInitUp, kCalendarAccounts, kInitUpEnd and kSearchTable in that order.
constexpr std::string_view kInitUp = R"sql(
-- Tallyroom schema, version 1.
-- 1. Instants are UTC RFC 3339 text with milliseconds in one fixed-width form
--    (2025-09-01T12:30:00.000Z), so comparing and ordering the text compares and orders the
--    instants. Every column whose name ends in _at, and run_after, holds such an instant or NULL.
-- 2. A local schedule keeps its named time zone next to the instant: a meeting stores starts_at
--    and ends_at as UTC instants and timezone as an IANA zone name, and is shown in that zone.
-- 3. Every owned row carries owner_id, so that each query can and does filter by the signed-in
--    user, also on joined tables.

CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL COLLATE NOCASE UNIQUE CHECK (length(email) BETWEEN 3 AND 254),
  display_name TEXT NOT NULL CHECK (length(display_name) BETWEEN 1 AND 80),
  password_hash TEXT NOT NULL,
  timezone TEXT NOT NULL DEFAULT 'UTC' CHECK (length(timezone) BETWEEN 1 AND 64),
  delete_audio_after_transcript INTEGER NOT NULL DEFAULT 1 CHECK (delete_audio_after_transcript IN (0, 1)),
  retention_days INTEGER CHECK (retention_days IS NULL OR retention_days BETWEEN 7 AND 3650),
  created_at TEXT NOT NULL
);

CREATE TABLE auth_sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  csrf TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);

CREATE INDEX auth_sessions_user ON auth_sessions(user_id);

CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 60),
  created_at TEXT NOT NULL,
  archived_at TEXT,
  UNIQUE (owner_id, name)
);

CREATE TABLE templates (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 60),
  sections TEXT NOT NULL CHECK (length(sections) BETWEEN 1 AND 800),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (owner_id, name)
);

CREATE TABLE meetings (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
  template_id TEXT REFERENCES templates(id) ON DELETE SET NULL,
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 160),
  agenda TEXT NOT NULL DEFAULT '' CHECK (length(agenda) <= 4000),
  starts_at TEXT,
  ends_at TEXT,
  timezone TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('manual', 'calendar')),
  calendar_provider TEXT,
  external_event_id TEXT,
  status TEXT NOT NULL CHECK (status IN ('draft', 'live', 'processing', 'failed', 'review', 'published', 'deleting')),
  status_detail TEXT CHECK (status_detail IS NULL OR length(status_detail) <= 300),
  consent_confirmed_at TEXT,
  consent_statement TEXT,
  archived_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (ends_at IS NULL OR starts_at IS NULL OR ends_at >= starts_at),
  CHECK (status <> 'live' OR consent_confirmed_at IS NOT NULL),
  CHECK ((source = 'calendar') = (external_event_id IS NOT NULL))
);

CREATE UNIQUE INDEX meetings_external ON meetings(owner_id, calendar_provider, external_event_id)
  WHERE external_event_id IS NOT NULL;
CREATE INDEX meetings_owner_start ON meetings(owner_id, starts_at);
CREATE INDEX meetings_owner_status ON meetings(owner_id, status);
CREATE INDEX meetings_owner_folder ON meetings(owner_id, folder_id);

CREATE TABLE attendees (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 120),
  email TEXT COLLATE NOCASE CHECK (email IS NULL OR length(email) BETWEEN 3 AND 254),
  source TEXT NOT NULL CHECK (source IN ('calendar', 'manual')),
  consent_confirmed_at TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (meeting_id, email)
);

CREATE INDEX attendees_meeting ON attendees(meeting_id);

CREATE TABLE captures (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  state TEXT NOT NULL CHECK (state IN ('recording', 'paused', 'stopped')),
  consent_at TEXT NOT NULL,
  started_at TEXT NOT NULL,
  paused_at TEXT,
  paused_ms INTEGER NOT NULL DEFAULT 0 CHECK (paused_ms >= 0),
  stopped_at TEXT,
  CHECK ((state = 'stopped') = (stopped_at IS NOT NULL))
);

CREATE UNIQUE INDEX captures_open ON captures(meeting_id) WHERE state <> 'stopped';

CREATE TABLE audio_chunks (
  id TEXT PRIMARY KEY,
  capture_id TEXT NOT NULL REFERENCES captures(id) ON DELETE CASCADE,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL CHECK (seq BETWEEN 0 AND 1999),
  offset_ms INTEGER NOT NULL CHECK (offset_ms BETWEEN 0 AND 21600000),
  object_key TEXT NOT NULL UNIQUE,
  byte_len INTEGER NOT NULL CHECK (byte_len BETWEEN 1 AND 2000000),
  sha256 TEXT NOT NULL,
  content_type TEXT NOT NULL,
  uploaded_at TEXT NOT NULL,
  transcribed_at TEXT,
  audio_deleted_at TEXT,
  last_error TEXT,
  UNIQUE (capture_id, seq)
);

CREATE INDEX audio_chunks_meeting ON audio_chunks(meeting_id, seq);

CREATE TABLE transcript_segments (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  chunk_id TEXT NOT NULL REFERENCES audio_chunks(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL CHECK (idx >= 0),
  start_ms INTEGER NOT NULL CHECK (start_ms >= 0),
  end_ms INTEGER NOT NULL,
  speaker_label TEXT NOT NULL CHECK (length(speaker_label) BETWEEN 1 AND 40),
  speaker_name TEXT CHECK (speaker_name IS NULL OR length(speaker_name) BETWEEN 1 AND 120),
  text_cipher BLOB NOT NULL,
  created_at TEXT NOT NULL,
  CHECK (end_ms >= start_ms),
  UNIQUE (chunk_id, idx)
);

CREATE INDEX transcript_segments_meeting ON transcript_segments(meeting_id, start_ms);

CREATE TABLE notes (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL UNIQUE REFERENCES meetings(id) ON DELETE CASCADE,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  rough_notes TEXT NOT NULL DEFAULT '' CHECK (length(rough_notes) <= 20000),
  status TEXT NOT NULL CHECK (status IN ('empty', 'draft', 'published')),
  generated_at TEXT,
  published_at TEXT,
  revision INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  CHECK (status <> 'published' OR published_at IS NOT NULL)
);

CREATE TABLE note_sections (
  id TEXT PRIMARY KEY,
  note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('summary', 'decision')),
  heading TEXT NOT NULL DEFAULT '' CHECK (length(heading) <= 120),
  body TEXT NOT NULL CHECK (length(body) BETWEEN 1 AND 8000),
  position INTEGER NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('generated', 'edited', 'manual')),
  source_segment_ids TEXT NOT NULL DEFAULT '[]',
  source_start_ms INTEGER,
  source_end_ms INTEGER,
  updated_at TEXT NOT NULL,
  CHECK (origin <> 'generated' OR kind <> 'decision' OR source_segment_ids <> '[]')
);

CREATE INDEX note_sections_meeting ON note_sections(meeting_id, kind, position);

CREATE TABLE action_items (
  id TEXT PRIMARY KEY,
  note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  body TEXT NOT NULL CHECK (length(body) BETWEEN 1 AND 500),
  assignee_attendee_id TEXT REFERENCES attendees(id) ON DELETE SET NULL,
  due_date TEXT CHECK (due_date IS NULL OR due_date GLOB '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]'),
  done_at TEXT,
  origin TEXT NOT NULL CHECK (origin IN ('generated', 'edited', 'manual')),
  source_segment_ids TEXT NOT NULL DEFAULT '[]',
  source_start_ms INTEGER,
  source_end_ms INTEGER,
  position INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX action_items_owner_due ON action_items(owner_id, done_at, due_date);

CREATE TRIGGER action_items_assignee_insert BEFORE INSERT ON action_items
WHEN NEW.assignee_attendee_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM attendees WHERE id = NEW.assignee_attendee_id AND meeting_id = NEW.meeting_id)
BEGIN
  SELECT RAISE(ABORT, 'assignee must attend the meeting');
END;

CREATE TRIGGER action_items_assignee_update BEFORE UPDATE OF assignee_attendee_id ON action_items
WHEN NEW.assignee_attendee_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM attendees WHERE id = NEW.assignee_attendee_id AND meeting_id = NEW.meeting_id)
BEGIN
  SELECT RAISE(ABORT, 'assignee must attend the meeting');
END;

CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  owner_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  meeting_id TEXT,
  kind TEXT NOT NULL CHECK (kind IN ('transcribe', 'summarize', 'regenerate', 'delete_meeting', 'retention_sweep')),
  idempotency_key TEXT NOT NULL UNIQUE,
  payload TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL CHECK (state IN ('pending', 'running', 'retrying', 'succeeded', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 5 CHECK (max_attempts BETWEEN 1 AND 20),
  run_after TEXT NOT NULL,
  locked_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX jobs_due ON jobs(state, run_after);
CREATE INDEX jobs_meeting ON jobs(meeting_id, kind);

CREATE TABLE audit_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id TEXT NOT NULL,
  meeting_id TEXT,
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  request_id TEXT,
  created_at TEXT NOT NULL
);

CREATE INDEX audit_events_owner ON audit_events(owner_id, created_at);

CREATE TRIGGER audit_events_no_update BEFORE UPDATE ON audit_events
BEGIN
  SELECT RAISE(ABORT, 'audit history is immutable');
END;

CREATE TRIGGER audit_events_no_delete BEFORE DELETE ON audit_events
BEGIN
  SELECT RAISE(ABORT, 'audit history is immutable');
END;

CREATE TABLE provider_events (
  provider TEXT NOT NULL,
  event_id TEXT NOT NULL,
  received_at TEXT NOT NULL,
  PRIMARY KEY (provider, event_id)
);

)sql";

// The single-provider calendar tokens of version 1; migration 2 replaces them and its down
// script creates the table again, empty.
constexpr std::string_view kCalendarAccounts = R"sql(CREATE TABLE calendar_accounts (
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL CHECK (provider IN ('google')),
  access_cipher BLOB NOT NULL,
  refresh_cipher BLOB,
  expires_at TEXT NOT NULL,
  connected_at TEXT NOT NULL,
  PRIMARY KEY (owner_id, provider)
);
)sql";

// The third piece of migration 1, apart from kInitUp because kCalendarAccounts goes between the
// two. Migration 2 adds verifier_cipher to this table with ALTER TABLE, so that column must not be
// written in here: a new database would then fail at step 2 with a duplicate column. The primary
// key refuses a second row with the same state_hash. The schema only stores expires_at; no
// constraint compares it with the clock, so that check falls to the queries. With foreign keys
// enforced, a user's rows go with the user.
constexpr std::string_view kInitUpEnd = R"sql(
CREATE TABLE oauth_states (
  state_hash TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
)sql";

// The full-text index: its table (migration 1) and the index of its rows by meeting
// (migration 4). search::mend_index creates both again.
constexpr std::string_view kSearchTable = R"sql(
CREATE VIRTUAL TABLE note_search USING fts5(
  meeting_id UNINDEXED,
  owner_id UNINDEXED,
  title,
  body,
  tokenize = 'unicode61 remove_diacritics 2'
);
)sql";
// FTS5 keeps the rows of note_search in an ordinary table of its own, note_search_content, whose
// columns are named c0, c1 and so on in the order of declaration. Here c0 is meeting_id, c1
// owner_id, c2 title and c3 body. Putting another column first in kSearchTable would make this
// index cover that column, without an error. The index serves queries on note_search_content by
// c0; a condition on meeting_id put to note_search itself still reads row after row. It is not
// unique, so it does not stop two rows for one meeting. It needs the full-text table to exist
// first.
constexpr std::string_view kSearchRowsIndex = R"sql(
CREATE INDEX search_rows_meeting ON note_search_content(c0);
)sql";

// Tables go before the ones they refer to: transcript_segments, audio_chunks, captures, then
// meetings, then templates and folders, and users last. With foreign keys enforced, SQLite deletes
// a table's rows before dropping it, so a parent dropped first would set off the cascades into its
// children. Ordinary indexes are not named because they go with their tables, and dropping
// note_search takes its content table along. What later migrations added on their own, such as
// calendar_connections, is not named either, so their down scripts have to run before this one.
// The audit history is lost with the rest.
constexpr std::string_view kInitDown = R"sql(
DROP TABLE IF EXISTS note_search;
DROP TABLE IF EXISTS oauth_states;
DROP TABLE IF EXISTS calendar_accounts;
DROP TABLE IF EXISTS provider_events;
DROP TRIGGER IF EXISTS audit_events_no_delete;
DROP TRIGGER IF EXISTS audit_events_no_update;
DROP TABLE IF EXISTS audit_events;
DROP TABLE IF EXISTS jobs;
DROP TRIGGER IF EXISTS action_items_assignee_update;
DROP TRIGGER IF EXISTS action_items_assignee_insert;
DROP TABLE IF EXISTS action_items;
DROP TABLE IF EXISTS note_sections;
DROP TABLE IF EXISTS notes;
DROP TABLE IF EXISTS transcript_segments;
DROP TABLE IF EXISTS audio_chunks;
DROP TABLE IF EXISTS captures;
DROP TABLE IF EXISTS attendees;
DROP TABLE IF EXISTS meetings;
DROP TABLE IF EXISTS templates;
DROP TABLE IF EXISTS folders;
DROP TABLE IF EXISTS auth_sessions;
DROP TABLE IF EXISTS users;
)sql";

// Several calendars per owner, each with its own colour and visibility; addresses, user names,
// passwords and tokens are sealed with the data key and bound to the connection id; only the
// label and the account name are plain text.
constexpr std::string_view kCalendarsUp = R"sql(
CREATE TABLE calendar_connections (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('device', 'demo', 'google', 'microsoft', 'caldav', 'ics')),
  label TEXT NOT NULL CHECK (length(label) BETWEEN 1 AND 80),
  color INTEGER NOT NULL DEFAULT 0 CHECK (color BETWEEN 0 AND 9),
  visible INTEGER NOT NULL DEFAULT 1 CHECK (visible IN (0, 1)),
  account TEXT,
  address_cipher BLOB,
  username_cipher BLOB,
  secret_cipher BLOB,
  access_cipher BLOB,
  refresh_cipher BLOB,
  expires_at TEXT,
  collections_cipher BLOB,
  last_error TEXT,
  synced_at TEXT,
  created_at TEXT NOT NULL
);

CREATE INDEX calendar_connections_owner ON calendar_connections(owner_id, created_at);
CREATE UNIQUE INDEX calendar_connections_builtin ON calendar_connections(owner_id, kind)
  WHERE kind IN ('device', 'demo');

-- The sealed PKCE code verifier of the OAuth round trip.
ALTER TABLE oauth_states ADD COLUMN verifier_cipher BLOB;

-- The single-provider tokens of version 1 are not carried over: each owner connects again.
DROP TABLE calendar_accounts;
)sql";

// Every calendar connection is lost.
constexpr std::string_view kCalendarsDownEnd = R"sql(
ALTER TABLE oauth_states DROP COLUMN verifier_cipher;
DROP INDEX IF EXISTS calendar_connections_builtin;
DROP INDEX IF EXISTS calendar_connections_owner;
DROP TABLE IF EXISTS calendar_connections;
)sql";

// With thousands of meetings, counting open tasks per meeting scanned action_items once per
// meeting, and cascading deletes scanned child tables without an index on their parent key.
constexpr std::string_view kIndexesUp = R"sql(
CREATE INDEX action_items_meeting ON action_items(meeting_id, done_at);
CREATE INDEX action_items_note ON action_items(note_id);
CREATE INDEX action_items_assignee ON action_items(assignee_attendee_id) WHERE assignee_attendee_id IS NOT NULL;
CREATE INDEX note_sections_note ON note_sections(note_id);
CREATE INDEX audio_chunks_capture ON audio_chunks(capture_id);
CREATE INDEX transcript_segments_chunk ON transcript_segments(chunk_id);
)sql";

// Names the same six indexes as kIndexesUp, and the two lists have to stay in step: the up script
// creates them without IF NOT EXISTS, so an index left behind here would make it fail when the
// step is applied again. No rows are lost, since an index only repeats what its table holds; the
// queries and cascades it served go back to scanning. The indexes do not depend on each other, so
// the reverse order is a habit and not a need.
constexpr std::string_view kIndexesDown = R"sql(
DROP INDEX IF EXISTS transcript_segments_chunk;
DROP INDEX IF EXISTS audio_chunks_capture;
DROP INDEX IF EXISTS note_sections_note;
DROP INDEX IF EXISTS action_items_assignee;
DROP INDEX IF EXISTS action_items_note;
DROP INDEX IF EXISTS action_items_meeting;
)sql";

// The home page's ordered lists of an owner's meetings read in index order and stop at their
// limit (the drafts by start; the others by start or, undated, by creation, newest first), and
// its count of archived meetings reads the archived ones only. A meeting's search row is found
// by its meeting id (the first column of the full-text table's own content table) instead of
// by reading every row.
constexpr std::string_view kLookupIndexesUp = R"sql(
CREATE INDEX meetings_owner_status_start ON meetings(owner_id, status, starts_at);
CREATE INDEX meetings_owner_recent ON meetings(owner_id, coalesce(starts_at, created_at));
CREATE INDEX meetings_owner_archived ON meetings(owner_id, status) WHERE archived_at IS NOT NULL;
)sql";

// Four indexes are dropped although kLookupIndexesUp creates three: the up script of migration 4
// is joined from that text and kSearchRowsIndex, which adds search_rows_meeting. That one sits on
// the full-text table's content table, so it is already gone if note_search was dropped, and IF
// EXISTS lets the script pass then. The full-text table and its rows stay, and searching them
// works as before.
constexpr std::string_view kLookupIndexesDown = R"sql(
DROP INDEX IF EXISTS search_rows_meeting;
DROP INDEX IF EXISTS meetings_owner_archived;
DROP INDEX IF EXISTS meetings_owner_recent;
DROP INDEX IF EXISTS meetings_owner_status_start;
)sql";

// The mark that the search index is to be made again from the meetings at the next start that can
// write: a write passed it by (search was off) or could not write a meeting's row. One row at most.
constexpr std::string_view kSearchRebuildUp = R"sql(
CREATE TABLE search_rebuild (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  reason TEXT NOT NULL,
  marked_at TEXT NOT NULL
);
)sql";

// A mark still waiting goes with the table, and applying the step again makes the table empty: the
// request to build the search index again is forgotten, while the index stays as it was, with
// whatever rows it lacked.
constexpr std::string_view kSearchRebuildDown = R"sql(
DROP TABLE IF EXISTS search_rebuild;
)sql";

// Puts the parts one after another in the order given, with nothing between them. Each part must
// therefore end its last statement with a semicolon; without one, two statements would run
// together and SQLite would report a syntax error. An empty list gives an empty string. The result
// holds its own copy of the text, so the views need to last only for the call.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

// The table has to come first, because creating it is what makes the content table that the index
// is built on. The text holds two statements, so it needs a call that runs a whole script;
// preparing it as one statement would take in the first alone. Neither has IF NOT EXISTS, so an
// existing note_search must be dropped beforehand, which removes its index too. The new table is
// empty and has to be filled again. Migrations 1 and 4 use the same two constants, so both ways
// lead to the same shape.
std::string search_index_schema() { return join({kSearchTable, kSearchRowsIndex}); }

// To go from version 5 back to 3, the down text of 5 runs first and then that of 4; going up again
// takes 4 and then 5. A schema change belongs in a new entry at the end with the next number,
// because a database already past a step keeps the tables that step made.
std::span<const Migration> migrations() {
  // Built once, on the first call, and the language makes other threads wait until it is done. The
  // size is written out: a sixth entry does not compile until the 5 is raised, but a size larger
  // than the list would leave blank entries at the end. In step 2 the down text creates
  // calendar_accounts again, because the up text drops it without IF EXISTS and would otherwise
  // fail when applied a second time.
  static const std::array<Migration, 5> table{{
      {1, "init", join({kInitUp, kCalendarAccounts, kInitUpEnd, kSearchTable}), std::string(kInitDown)},
      {2, "calendars", std::string(kCalendarsUp), join({"\n", kCalendarAccounts, kCalendarsDownEnd})},
      {3, "indexes", std::string(kIndexesUp), std::string(kIndexesDown)},
      {4, "lookup_indexes", join({kLookupIndexesUp, kSearchRowsIndex}), std::string(kLookupIndexesDown)},
      {5, "search_rebuild", std::string(kSearchRebuildUp), std::string(kSearchRebuildDown)},
  }};
  // The span is only a pointer and a length, here 5, into the table above. It stays valid after
  // the return because the table is static; with a plain local array it would point at destroyed
  // entries.
  return table;
}

}  // namespace db
