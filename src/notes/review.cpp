/*
 * Builds the review page of a meeting and carries out the changes a person makes to its note.
 * Reading takes one path: page opens a reader and a read transaction, and fills every part through
 * small query helpers that take the connection. Writing mostly takes another: the form fields are
 * checked first, then edit_note holds the lock and runs the edit in a transaction that also moves
 * the revision and the search index. Regeneration requests only put a job in the queue, and the
 * notifier is called once the lock is released. Changes to citing rows follow the removal of a
 * segment in that same transaction.
 */
#include "notes/review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "base/json.hpp"
#include "core/notifier.hpp"
#include "core/store.hpp"

#include "base/crypto.hpp"
#include "domain/summary.hpp"
#include "domain/text.hpp"
#include "notes/transcription.hpp"
#include "search/search.hpp"

using base::AppError;
using base::Result;
using core::LockedConn;
using core::Meeting;
using core::MeetingStatus;
using core::Session;
using core::Store;

namespace review {

namespace {

using nlohmann::json;

constexpr std::string_view kNote =
    "SELECT rough_notes, status, revision, published_at FROM notes WHERE meeting_id = ?1 AND owner_id = ?2";
// count(column) skips NULLs, so each figure is the number of chunks with that column set. With 5
// chunks of which 2 have audio_deleted_at, the last figure is 5 - 2 = 3. A meeting without chunks
// still gives one row, all zeros.
constexpr std::string_view kChunkCounts =
    "SELECT count(*), count(transcribed_at), count(last_error), count(*) - count(audio_deleted_at) FROM audio_chunks "
    "WHERE meeting_id = ?1 AND owner_id = ?2";
constexpr std::string_view kFolders =
    "SELECT id, name FROM folders WHERE owner_id = ?1 AND archived_at IS NULL ORDER BY name";
constexpr std::string_view kTemplates = "SELECT id, name FROM templates WHERE owner_id = ?1 ORDER BY name";
// Filters by meeting alone, so whoever calls must already have established that the meeting
// belongs to the account.
constexpr std::string_view kAttendees =
    "SELECT id, name, email, source, consent_confirmed_at FROM attendees WHERE meeting_id = ?1 ORDER BY created_at, "
    "name";
// section_of reads these columns by index, so the order here and there must change together.
constexpr std::string_view kSections =
    "SELECT id, kind, heading, body, origin, source_segment_ids, source_start_ms, source_end_ms, updated_at "
    "FROM note_sections WHERE meeting_id = ?1 AND kind = ?2 ORDER BY position";
// The LEFT JOIN keeps tasks without an assignee, whose name then comes back as NULL. actions_of
// reads the columns by index.
constexpr std::string_view kActions =
    "SELECT a.id, a.body, a.assignee_attendee_id, t.name, a.due_date, a.done_at IS NOT NULL, a.origin, "
    "a.source_start_ms, a.source_end_ms, a.source_segment_ids\n"
    "         FROM action_items a LEFT JOIN attendees t ON t.id = a.assignee_attendee_id\n"
    "         WHERE a.meeting_id = ?1 ORDER BY a.position, a.updated_at";
// Segments that start at the same instant fall back on the chunk's sequence and then their index
// within it, which keeps the order stable between reads.
constexpr std::string_view kSegments =
    "SELECT s.id, s.start_ms, s.end_ms, s.speaker_label, s.speaker_name, s.text_cipher\n"
    "         FROM transcript_segments s JOIN audio_chunks c ON c.id = s.chunk_id\n"
    "         WHERE s.meeting_id = ?1 AND s.owner_id = ?2 ORDER BY s.start_ms, c.seq, s.idx";
constexpr std::string_view kNoteId = "SELECT id FROM notes WHERE meeting_id = ?1";

constexpr std::string_view kBumpRevision =
    "UPDATE notes SET revision = revision + 1, updated_at = ?1 WHERE meeting_id = ?2";

// Gives the place after the last section: 0 for a note without sections, since max is NULL and
// becomes -1, and 5 when the positions are 0, 1 and 4. All kinds share one numbering, and gaps
// left by removals are not filled.
constexpr std::string_view kSectionPosition =
    "SELECT coalesce(max(position), -1) + 1 FROM note_sections WHERE meeting_id = ?1";
constexpr std::string_view kAddSection =
    "INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, heading, body, position, origin, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'manual', ?9)";
// A manual section stays manual and any other origin becomes edited. This matters to
// remove_segment, which deletes or regenerates only rows whose origin is still generated, so text
// a person has touched is kept.
constexpr std::string_view kEditSection =
    "UPDATE note_sections SET heading = ?1, body = ?2, origin = CASE WHEN origin = 'manual' THEN 'manual' ELSE "
    "'edited' END, updated_at = ?3\n"
    "             WHERE id = ?4 AND meeting_id = ?5 AND owner_id = ?6";
constexpr std::string_view kRemoveSection =
    "DELETE FROM note_sections WHERE id = ?1 AND meeting_id = ?2 AND owner_id = ?3";
// Restricted to the summary kind, so the id of a decision finds no row and cannot be queued for
// regeneration.
constexpr std::string_view kSectionState =
    "SELECT updated_at FROM note_sections WHERE id = ?1 AND meeting_id = ?2 AND owner_id = ?3 AND kind = 'summary'";
constexpr std::string_view kTemplateSections = "SELECT sections FROM templates WHERE id = ?1 AND owner_id = ?2";

constexpr std::string_view kAssignee = "SELECT id FROM attendees WHERE id = ?1 AND meeting_id = ?2";
constexpr std::string_view kActionPosition =
    "SELECT coalesce(max(position), -1) + 1 FROM action_items WHERE meeting_id = ?1";
constexpr std::string_view kAddAction =
    "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, due_date, origin, "
    "position, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'manual', ?8, ?9)";
// Saving a task that is already done keeps its first done_at through coalesce; clearing the mark
// sets it to NULL. ?5 is the edit's instant and serves both done_at and updated_at.
constexpr std::string_view kEditAction =
    "UPDATE action_items SET body = ?1, assignee_attendee_id = ?2, due_date = ?3, done_at = CASE WHEN ?4 THEN "
    "coalesce(done_at, ?5) ELSE NULL END, origin = CASE WHEN origin = 'manual' THEN 'manual' ELSE 'edited' END, "
    "updated_at = ?5 WHERE id = ?6 AND meeting_id = ?7 AND owner_id = ?8";
constexpr std::string_view kRemoveAction =
    "DELETE FROM action_items WHERE id = ?1 AND meeting_id = ?2 AND owner_id = ?3";
constexpr std::string_view kToggleAction =
    "UPDATE action_items SET done_at = CASE WHEN ?1 THEN coalesce(done_at, ?2) ELSE NULL END, updated_at = ?2 WHERE "
    "id = ?3 AND meeting_id = ?4 AND owner_id = ?5";

// An empty name becomes NULL, which undoes a renaming: segment_refs then shows the label again.
constexpr std::string_view kRenameSpeaker =
    "UPDATE transcript_segments SET speaker_name = nullif(?1, '') WHERE meeting_id = ?2 AND owner_id = ?3 AND "
    "speaker_label = ?4";
constexpr std::string_view kSegmentSpeaker =
    "UPDATE transcript_segments SET speaker_name = nullif(?1, '') WHERE id = ?2 AND meeting_id = ?3 AND owner_id = ?4";
constexpr std::string_view kRemoveSegment =
    "DELETE FROM transcript_segments WHERE id = ?1 AND meeting_id = ?2 AND owner_id = ?3";

constexpr std::size_t kMaxHeadings = 8;

// The tables whose rows cite transcript segments, with what stands for the row's kind.
struct CitingTable {
  std::string_view table;
  // An SQL expression placed in the SELECT list, not necessarily a column: action_items uses the
  // quoted literal 'action', so that both tables yield a fourth value to compare.
  std::string_view kind_column;
};
// These strings are formatted straight into the SQL text, so they must stay constants of the
// program and never carry input.
constexpr CitingTable kCitingTables[] = {{"note_sections", "kind"}, {"action_items", "'action'"}};

// The edit guard: only a note in review may change.
Result<void> in_review_only(const Meeting& m) {
  switch (m.status) {
    case MeetingStatus::Review: return {};
    case MeetingStatus::Processing:
      return std::unexpected(AppError::conflict("Espere o rascunho ficar pronto para editar."));
    case MeetingStatus::Published:
      return std::unexpected(AppError::conflict("A nota está publicada. Reabra para editar."));
    default: return std::unexpected(AppError::conflict("Esta nota não está em revisão."));
  }
}

// Runs one edit of the note: the instant, the lock, one transaction, the meeting and the review
// guard, the edit itself, then the revision bump and the search refresh, then COMMIT. Nothing of
// a failed edit stays. The lock is released when this returns; the edit gets it held.
template <class F>
auto edit_note(Store store, const Session& session, std::string_view meeting_id, F&& edit)
    -> std::invoke_result_t<F, const LockedConn&, const Meeting&, const std::string&> {
  const std::string now = store.now_stamp();
  auto c = store.conn();
  // Names the same account key under which owner_choices opens its reading, before anything is
  // written.
  c.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*c));
  // Loaded after the lock and the transaction, so the status checked below is the one the edit
  // really runs under.
  const Meeting m = TRY(app::meeting_for(c, session.id, meeting_id));
  TRY_VOID(in_review_only(m));
  auto result = edit(c, m, now);
  // Leaving here, as on every failed step, skips the commit, so neither the edit nor a revision
  // bump is stored.
  if (!result) return result;
  TRY(c->execute(kBumpRevision, {now, m.id}));
  // Runs on the same connection before the commit, so a failure to refresh the index also undoes
  // the edit.
  TRY_VOID(search::reindex_after_write(store, c, m.id));
  TRY_VOID(tx.commit());
  return result;
}

// The text trimmed of white space at both ends, as far as it can be read.
std::string_view trimmed(std::string_view s) { return domain::text::is_valid_utf8(s) ? domain::text::trim(s) : s; }

// The checked fields of a section form; a refusal names its field ("heading", "body").
Result<std::string> section_heading(std::string_view heading) {
  return about_field(domain::text::limit(domain::text::line(heading), "O título da seção", kSectionHeadingChars),
                     "heading");
}

// The caller supplies the message for an empty text because adding and editing advise different
// things. Emptiness is judged after cleaning, and a refusal for length passes through untouched.
Result<std::string> section_body(std::string_view body, std::string_view when_empty) {
  auto text = domain::text::limit(domain::text::clean(body), "O texto", kSectionBodyChars);
  if (text && text->empty()) text = std::unexpected(AppError::invalid(std::string(when_empty)));
  return about_field(std::move(text), "body");
}

// The checked fields of an action form: body, then due date.
struct ActionFields {
  std::string body;
  // Absent when the form leaves the date blank, which stores NULL.
  std::optional<std::string> due;
};

// The body is checked before the date, and those are the only two ways to fail.
// action_field_in_error relies on both facts.
Result<ActionFields> action_fields(const ActionForm& form) {
  ActionFields out;
  out.body = TRY(domain::text::required_line(form.body, "a tarefa", 500));
  std::string_view due = trimmed(form.due);
  if (!due.empty()) {
    auto day = domain::summary::parse_date(due);
    if (!day) return std::unexpected(AppError::invalid("Use a data no formato AAAA-MM-DD."));
    // Stores the text made from the parsed day rather than what was typed, so due dates share one
    // form in the database.
    out.due = domain::summary::date_text(*day);
  }
  return out;
}

}  // namespace

// Finds the field by running the checks again: if the body passes alone and action_fields still
// fails, only the date can be at fault. The limit of 500 must therefore match the one in
// action_fields. The result is empty when both pass; a refused assignee is not seen here, as
// check_assignee names its own field.
std::string_view action_field_in_error(const ActionForm& form) {
  if (!domain::text::required_line(form.body, "a tarefa", 500)) return "body";
  if (!action_fields(form)) return "due";
  return {};
}

namespace {

Result<std::string> speaker_name(std::string_view name) {
  return domain::text::limit(domain::text::line(name), "O nome", 120);
}

Section section_of(const db::Row& r) {
  return Section{r.text(0),    r.text(1),    r.text(2), r.text(3), r.text(4), parse_segment_ids(r.text(5)),
                 r.opt_i64(6), r.opt_i64(7), r.text(8)};
}

}  // namespace

// ---- the snapshot ----

Result<ReviewPage> page(Store store, const Session& session, std::string_view meeting_id) {
  const std::string& owner = session.id;
  // Reads only: a reader, in one read transaction so that every part comes from the same moment.
  auto c = store.read();
  auto tx = TRY(db::Transaction::begin(*c, false));
  ReviewPage p;
  // The later queries use the id of this checked meeting. Several of them filter by meeting only,
  // so this step must come first.
  p.meeting = TRY(app::meeting_for(c, owner, meeting_id));
  const std::string& id = p.meeting.id;

  auto note = TRY(c->query_one(kNote, {id, owner}));
  p.rough_notes = note.text(0);
  p.note_status = note.text(1);
  p.revision = note.i64(2);
  p.published_at = note.opt_text(3);

  auto counts = TRY(c->query_one(kChunkCounts, {id, owner}));
  p.chunks_total = counts.i64(0);
  p.chunks_transcribed = counts.i64(1);
  p.chunks_failed = counts.i64(2);
  p.audio_kept = counts.i64(3);

  p.folders = TRY(choices(*c, owner, ChoiceList::Folders));
  p.templates = TRY(choices(*c, owner, ChoiceList::Templates));
  // kFolders leaves out archived folders, so a meeting filed in one gets no folder name here
  // although its folder_id is still set.
  if (p.meeting.folder_id) p.folder_name = choice_name(p.folders, *p.meeting.folder_id);
  if (p.meeting.template_id) p.template_name = choice_name(p.templates, *p.meeting.template_id);

  p.attendees = TRY(attendees(*c, id));
  p.capture = TRY(capture::latest(c, owner, id, store.now()));
  p.summary = TRY(sections_of(*c, id, "summary"));
  p.decisions = TRY(sections_of(*c, id, "decision"));
  p.actions = TRY(actions_of(*c, id));
  // One segment that does not open fails the whole page, as segments returns no partial list.
  p.segments = TRY(segments(*c, store.key, owner, id));
  p.jobs = TRY(jobs::for_meeting(*c, owner, id));
  p.regenerating = regenerating_of(p.jobs);
  TRY_VOID(tx.commit());
  return p;
}

// Opens every stored text of the meeting in playing order and stops at the first that fails. The
// key is needed because the database holds only the sealed form.
Result<std::vector<Segment>> segments(db::Connection& c, const crypto::Key& key, std::string_view owner_id,
                                      std::string_view meeting_id) {
  auto rows = TRY(c.query(kSegments, {meeting_id, owner_id}));
  std::vector<Segment> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // The id is read first because the label for opening the text is built from it; it is moved
    // into the result only after that use.
    std::string id = r.text(0);
    // Kept in a named variable because the view passed below is made from its pointer and size and
    // must not outlive it.
    const db::Blob sealed = r.blob(5);
    std::string text = TRY(
        crypto::open_text(key, transcription::segment_seal_label(id), crypto::ByteView(sealed.data(), sealed.size())));
    out.push_back(Segment{std::move(id), r.i64(1), r.i64(2), r.text(3), r.opt_text(4), std::move(text)});
  }
  return out;
}

Result<std::vector<Attendee>> attendees(db::Connection& c, std::string_view meeting_id) {
  auto rows = TRY(c.query(kAttendees, {meeting_id}));
  std::vector<Attendee> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(Attendee{r.text(0), r.text(1), r.opt_text(2), r.text(3), r.opt_text(4)});
  return out;
}

Result<std::vector<Section>> sections_of(db::Connection& c, std::string_view meeting_id, std::string_view kind) {
  auto rows = TRY(c.query(kSections, {meeting_id, kind}));
  std::vector<Section> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(section_of(r));
  return out;
}

Result<std::vector<ActionItem>> actions_of(db::Connection& c, std::string_view meeting_id) {
  auto rows = TRY(c.query(kActions, {meeting_id}));
  std::vector<ActionItem> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back(ActionItem{r.text(0), r.text(1), r.opt_text(2), r.opt_text(3), r.opt_text(4), r.i64(5) != 0,
                             r.text(6), r.opt_i64(7), r.opt_i64(8), parse_segment_ids(r.text(9))});
  return out;
}

Result<std::vector<Choice>> choices(db::Connection& c, std::string_view owner_id, ChoiceList list) {
  auto rows = TRY(c.query(list == ChoiceList::Folders ? kFolders : kTemplates, {owner_id}));
  std::vector<Choice> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(Choice{r.text(0), r.text(1)});
  return out;
}

// Returns the account's folders and templates from kept memory when they are there, else reads and
// keeps them. A failed read never reaches the caller as an error: that list is simply empty.
std::shared_ptr<const Choices> owner_choices(Store store, std::string_view owner_id, kept::Basis* on) {
  std::string name = "choices:" + std::string(owner_id);
  kept::Memory& memory = store.kept();
  if (auto known = memory.find<Choices>(name, on)) return known;
  // Opened before the rows are fetched and handed to keep with the result, so that it spans the
  // whole fetch.
  kept::Reading reading = memory.reading({kept::Key::account(owner_id)});
  // Declared outside the block so that the transaction and the connection end before the result is
  // built.
  Result<std::vector<Choice>> folders = std::vector<Choice>{};
  Result<std::vector<Choice>> templates = std::vector<Choice>{};
  {
    auto conn = store.read();
    auto tx = db::Transaction::begin(*conn, false);  // one snapshot for both; without it, each reads its own
    folders = choices(*conn, owner_id, ChoiceList::Folders);
    templates = choices(*conn, owner_id, ChoiceList::Templates);
    if (tx) (void)tx->commit();
  }
  // Moving the lists out leaves each Result still marked as holding a value or an error, so the
  // test that follows remains valid.
  auto out = std::make_shared<const Choices>(Choices{std::move(folders).value_or(std::vector<Choice>{}),
                                                     std::move(templates).value_or(std::vector<Choice>{})});
  // A result with a failed half goes to this caller only. Keeping it would show empty lists to
  // later callers after the database had recovered.
  if (!folders || !templates) {
    if (on) on->refuse();
    return out;
  }
  // An estimate in bytes of what the entry holds: a choice with a 36-character id and a
  // 7-character name adds sizeof(Choice) + 43. It is computed before out is moved away.
  std::size_t cost = sizeof(Choices);
  for (const auto* list : {&out->folders, &out->templates})
    for (const Choice& c : *list) cost += sizeof(Choice) + c.id.size() + c.name.size();
  return memory.keep(std::move(name), owner_id, reading, std::move(out), cost, on);
}

std::optional<std::string> choice_name(std::span<const Choice> list, std::string_view id) {
  for (const auto& choice : list)
    if (choice.id == id) return choice.name;
  return std::nullopt;
}

Result<std::string> note_id(db::Connection& c, std::string_view meeting_id) {
  auto row = TRY(c.query_one(kNoteId, {meeting_id}));
  return row.text(0);
}

// All or nothing: text that is not JSON, is not an array, or holds one element that is not a
// string gives an empty list, so ["a", 3] yields nothing rather than "a". Parsing is told not to
// throw. Callers cannot tell such text from a row that cites nothing.
std::vector<std::string> parse_segment_ids(std::string_view stored) {
  json doc = json::parse(stored, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(doc.size());
  for (const auto& id : doc) {
    if (!id.is_string()) return {};
    out.push_back(id.get<std::string>());
  }
  return out;
}

// Writes the compact form, such as ["a","b"], with each id in double quotes, which is what the
// search pattern in remove_segment looks for. Invalid UTF-8 is replaced instead of making dump
// throw.
std::string segment_ids_json(std::span<const std::string> ids) {
  json doc = json::array();
  for (const auto& id : ids) doc.push_back(id);
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- sections, decisions and regeneration requests ----

Result<void> add_section(Store store, const Session& session, std::string_view meeting_id, std::string_view kind,
                         std::string_view heading, std::string_view body) {
  // Any kind other than "decision" is stored as a summary section, so an unknown value cannot
  // reach the table.
  const std::string_view stored_kind = kind == "decision" ? "decision" : "summary";
  // Both fields are checked before edit_note, so a refused form never takes the lock.
  const std::string h = TRY(section_heading(heading));
  const std::string b = TRY(section_body(body, "Escreva o texto."));
  return edit_note(
      store, session, meeting_id, [&](const LockedConn& c, const Meeting& m, const std::string& now) -> Result<void> {
        const std::string note = TRY(note_id(*c, m.id));
        // Read in the same transaction as the insert, under the lock, so two additions do not take
        // the same position.
        const std::int64_t position = TRY(c->query_one(kSectionPosition, {m.id})).i64(0);
        TRY(c->execute(kAddSection, {app::new_id(), note, m.id, session.id, stored_kind, h, b, position, now}));
        return {};
      });
}

Result<void> edit_section(Store store, const Session& session, std::string_view meeting_id, std::string_view section_id,
                          std::string_view heading, std::string_view body) {
  const std::string h = TRY(section_heading(heading));
  const std::string b = TRY(section_body(body, "O texto não pode ficar vazio. Para tirar a seção, use Remover."));
  return edit_note(store, session, meeting_id,
                   [&](const LockedConn& c, const Meeting& m, const std::string& now) -> Result<void> {
                     // Zero rows means the id is unknown or belongs to another meeting or account;
                     // all look the same to the caller. The error also stops edit_note before the
                     // revision bump.
                     if (TRY(c->execute(kEditSection, {h, b, now, section_id, m.id, session.id})) == 0)
                       return std::unexpected(AppError::not_found());
                     return {};
                   });
}

Result<void> remove_section(Store store, const Session& session, std::string_view meeting_id,
                            std::string_view section_id) {
  return edit_note(store, session, meeting_id,
                   [&](const LockedConn& c, const Meeting& m, const std::string&) -> Result<void> {
                     // The remaining sections keep their positions; the gap is harmless because
                     // the positions are only used for ordering.
                     if (TRY(c->execute(kRemoveSection, {section_id, m.id, session.id})) == 0)
                       return std::unexpected(AppError::not_found());
                     return {};
                   });
}

// Queues the rewriting of one summary section. It does not use edit_note, since the note itself
// does not change yet: it checks the status itself and leaves the revision and the search index
// alone.
Result<bool> regenerate(Store store, core::Notifier& wake, const Session& session, std::string_view meeting_id,
                        std::string_view section_id) {
  const std::string now = store.now_stamp();
  // Set inside the block below, whose end releases the connection before the notifier is called.
  bool queued = false;
  {
    auto c = store.conn();
    c.changes(kept::Key::account(session.id));
    const Meeting m = TRY(app::meeting_for(c, session.id, meeting_id));
    if (m.status != MeetingStatus::Review)
      return std::unexpected(AppError::conflict("Só dá para regenerar enquanto a nota está em revisão."));
    const std::string updated_at = TRY(c->query_one(kSectionState, {section_id, m.id, session.id})).text(0);
    // The key joins the section with the time of its last change. Two requests for an untouched
    // section produce the same key, while any edit in between changes updated_at and so gives a
    // new one.
    const std::string key = fmt::format("regenerate:{}:{}", section_id, updated_at);
    const json payload = {{"section_id", std::string(section_id)}};
    queued = TRY(jobs::enqueue(*c, session.id, m.id, "regenerate", key, payload, now));
  }
  // Called even when enqueue reported false.
  wake.notify();
  return queued;
}

// Turns the template's text into headings, one for each line. "A\n\nB" gives A and B: the blank
// line is skipped and does not count towards kMaxHeadings. The result always has at least one
// heading.
Result<std::vector<std::string>> headings_for(db::Connection& c, const Meeting& meeting) {
  std::string text = "Resumo";
  if (meeting.template_id) {
    auto row = TRY(c.query_opt(kTemplateSections, {*meeting.template_id, meeting.owner_id}));
    // Without a row, as when the template is gone or belongs to another account, the default set
    // above stays.
    if (row) text = row->text(0);
  }
  std::vector<std::string> out;
  std::string_view rest = text;
  while (out.size() < kMaxHeadings) {
    std::size_t end = rest.find('\n');
    std::string heading = domain::text::line(rest.substr(0, end));
    if (!heading.empty()) out.push_back(std::move(heading));
    // No further line break: the heading just taken was the last line, as substr with npos reaches
    // to the end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Reached when the template holds nothing but blank lines.
  if (out.empty()) out.push_back("Resumo");
  return out;
}

// ---- action items ----

Result<std::optional<std::string>> check_assignee(db::Connection& c, std::string_view meeting_id,
                                                  std::string_view posted) {
  // A blank choice means nobody is responsible and is valid; it is stored as NULL.
  const std::string_view id = trimmed(posted);
  if (id.empty()) return std::optional<std::string>();
  // The meeting is part of the match, so an attendee of another meeting is refused even if the id
  // exists.
  auto row = TRY(c.query_opt(kAssignee, {id, meeting_id}));
  if (!row)
    return std::unexpected(AppError::invalid("O responsável precisa ser alguém da reunião.").about("assignee_id"));
  return std::optional<std::string>(row->text(0));
}

Result<void> add_action(Store store, const Session& session, std::string_view meeting_id, const ActionForm& form) {
  const ActionFields fields = TRY(action_fields(form));
  return edit_note(
      store, session, meeting_id, [&](const LockedConn& c, const Meeting& m, const std::string& now) -> Result<void> {
        // Checked inside the edit, under its lock, so the attendee found is still the one present
        // when the row is written.
        const auto assignee = TRY(check_assignee(*c, m.id, form.assignee_id));
        const std::string note = TRY(note_id(*c, m.id));
        const std::int64_t position = TRY(c->query_one(kActionPosition, {m.id})).i64(0);
        TRY(c->execute(kAddAction,
                       {app::new_id(), note, m.id, session.id, fields.body, assignee, fields.due, position, now}));
        return {};
      });
}

Result<void> edit_action(Store store, const Session& session, std::string_view meeting_id, std::string_view action_id,
                         const ActionForm& form) {
  const ActionFields fields = TRY(action_fields(form));
  return edit_note(
      store, session, meeting_id, [&](const LockedConn& c, const Meeting& m, const std::string& now) -> Result<void> {
        const auto assignee = TRY(check_assignee(*c, m.id, form.assignee_id));
        if (TRY(c->execute(kEditAction,
                           {fields.body, assignee, fields.due, form.done, now, action_id, m.id, session.id})) == 0)
          return std::unexpected(AppError::not_found());
        return {};
      });
}

Result<void> remove_action(Store store, const Session& session, std::string_view meeting_id,
                           std::string_view action_id) {
  return edit_note(store, session, meeting_id,
                   [&](const LockedConn& c, const Meeting& m, const std::string&) -> Result<void> {
                     if (TRY(c->execute(kRemoveAction, {action_id, m.id, session.id})) == 0)
                       return std::unexpected(AppError::not_found());
                     return {};
                   });
}

// Works whatever the note's status, as it skips the review guard, and it leaves the revision and
// the search index untouched. It is a single UPDATE, so it opens no transaction of its own.
Result<void> toggle_action_done(Store store, const Session& session, std::string_view meeting_id,
                                std::string_view action_id, bool done) {
  const std::string now = store.now_stamp();
  auto c = store.conn();
  c.changes(kept::Key::account(session.id));
  const Meeting m = TRY(app::meeting_for(c, session.id, meeting_id));
  // Marking a finished task as done again keeps the first done_at but still moves updated_at.
  if (TRY(c->execute(kToggleAction, {done, now, action_id, m.id, session.id})) == 0)
    return std::unexpected(AppError::not_found());
  return {};
}

// ---- transcript corrections ----

Result<std::uint64_t> rename_speaker(Store store, const Session& session, std::string_view meeting_id,
                                     std::string_view label, std::string_view name) {
  const std::string l = TRY(domain::text::required_line(label, "o falante", 40));
  const std::string n = TRY(speaker_name(name));
  return edit_note(store, session, meeting_id,
                   [&](const LockedConn& c, const Meeting& m, const std::string&) -> Result<std::uint64_t> {
                     // Changes every segment with this label, including those named one by one
                     // through set_segment_speaker, and returns how many. Unlike the edits of a
                     // single row, no match is a success with 0.
                     return static_cast<std::uint64_t>(TRY(c->execute(kRenameSpeaker, {n, m.id, session.id, l})));
                   });
}

Result<void> set_segment_speaker(Store store, const Session& session, std::string_view meeting_id,
                                 std::string_view segment_id, std::string_view name) {
  const std::string n = TRY(speaker_name(name));
  return edit_note(store, session, meeting_id,
                   [&](const LockedConn& c, const Meeting& m, const std::string&) -> Result<void> {
                     if (TRY(c->execute(kSegmentSpeaker, {n, segment_id, m.id, session.id})) == 0)
                       return std::unexpected(AppError::not_found());
                     return {};
                   });
}

// Deletes a segment and repairs whatever cited it, all in one edit. Generated rows left without a
// source are deleted, the others lose the citation and get a new time range, and generated summary
// sections are queued for rewriting, since their text may still rest on the removed words.
Result<Removed> remove_segment(Store store, core::Notifier& wake, const Session& session, std::string_view meeting_id,
                               std::string_view segment_id) {
  auto removed = edit_note(
      store, session, meeting_id,
      [&](const LockedConn& conn, const Meeting& m, const std::string& now) -> Result<Removed> {
        db::Connection& c = *conn;
        if (TRY(c.execute(kRemoveSegment, {segment_id, m.id, session.id})) == 0)
          return std::unexpected(AppError::not_found());

        // Matches the id as one quoted element anywhere in a stored JSON array.
        std::string pattern = "%\"";
        for (char ch : segment_id)
          if (ch != '%' && ch != '_') pattern += ch;
        // The quotes keep an id from matching inside a longer one: for a1 the pattern is %"a1"%,
        // which finds ["a1","b2"] but not ["a12"].
        pattern += "\"%";

        Removed counts;
        for (const auto& [table, kind_column] : kCitingTables) {
          auto rows =
              TRY(c.query(fmt::format("SELECT id, source_segment_ids, origin, {} FROM {} WHERE meeting_id = ?1 AND "
                                      "owner_id = ?2 AND source_segment_ids LIKE ?3",
                                      kind_column, table),
                          {m.id, session.id, pattern}));
          for (const auto& row : rows) {
            const std::string id = row.text(0);
            const std::string origin = row.text(2);
            std::vector<std::string> ids = parse_segment_ids(row.text(1));
            std::erase(ids, std::string(segment_id));

            // A manual or edited row survives even with no source left; it goes on with an empty
            // list and no time range.
            if (ids.empty() && origin == "generated") {
              TRY(c.execute(fmt::format("DELETE FROM {} WHERE id = ?1", table), {id}));
              ++counts.dropped;
              continue;
            }

            db::Value start, end;
            // Skipped without ids, as there would be no range to compute.
            if (!ids.empty()) {
              // Three ids give "?,?,?". Plain question marks are bound in order, so the meeting id
              // must stay first in params, matching the first mark of the query.
              std::string marks;
              std::vector<db::Value> params{db::Value(m.id)};
              for (const auto& cited : ids) {
                marks += marks.empty() ? "?" : ",?";
                params.emplace_back(cited);
              }
              // The range runs from the earliest start to the latest end: segments at 1000-4000
              // and 9000-12000 give 1000 and 12000, with the gap included.
              auto range = TRY(c.query_one(
                  fmt::format(
                      "SELECT min(start_ms), max(end_ms) FROM transcript_segments WHERE meeting_id = ? AND id IN ({})",
                      marks),
                  params));
              start = range.at(0);
              end = range.at(1);
            }
            TRY(c.execute(
                fmt::format("UPDATE {} SET source_segment_ids = ?1, source_start_ms = ?2, source_end_ms = ?3, "
                            "updated_at = ?4 WHERE id = ?5",
                            table),
                {segment_ids_json(ids), start, end, now, id}));

            // Decisions and tasks keep their text and only lose the citation, and edited or manual
            // sections are never rewritten.
            if (origin == "generated" && row.text(3) == "summary") {
              const json payload = {{"section_id", id}};
              // The key ends in now, the updated_at just written, so it equals the one regenerate
              // would build for this section until it changes again. Queued on the same
              // connection, the job exists only if the removal commits.
              TRY(jobs::enqueue(c, session.id, m.id, "regenerate", fmt::format("regenerate:{}:{}", id, now), payload,
                                now));
              ++counts.regenerating;
            }
          }
        }
        TRY_VOID(app::audit(conn, session.id, m.id, "segment.removed",
                            fmt::format("dropped={} regenerating={}", counts.dropped, counts.regenerating), now));
        return counts;
      });
  // Waits until edit_note has committed and released the lock, so the jobs are already visible to
  // whoever wakes. Nothing is signalled if the edit failed or queued no job.
  if (removed && removed->regenerating != 0) wake.notify();
  return removed;
}

bool Regenerating::has(std::string_view section_id) const {
  return std::find(sections.begin(), sections.end(), section_id) != sections.end();
}

// Every state other than failed and succeeded counts as still under way. A job whose payload names
// no section sets any but adds nothing to sections, so any can be true while has is false for each
// id.
Regenerating regenerating_of(std::span<const jobs::JobView> jobs) {
  Regenerating out;
  for (const jobs::JobView& job : jobs) {
    if (job.kind != "regenerate" || job.state == "failed" || job.state == "succeeded") continue;
    out.any = true;
    if (std::string section = job.payload.text("section_id"); !section.empty())
      out.sections.push_back(std::move(section));
  }
  return out;
}

// Opens the transcript through segments and keeps one speaker text for each entry: the given name
// if there is one, else the label. The strings are moved, as the opened list is discarded
// afterwards.
Result<std::vector<SegmentRef>> segment_refs(db::Connection& c, const crypto::Key& key, std::string_view owner_id,
                                             std::string_view meeting_id) {
  auto opened = TRY(segments(c, key, owner_id, meeting_id));
  std::vector<SegmentRef> out;
  out.reserve(opened.size());
  for (auto& s : opened)
    out.push_back(SegmentRef{std::move(s.id), s.speaker_name ? std::move(*s.speaker_name) : std::move(s.speaker_label),
                             std::move(s.text), s.start_ms, s.end_ms});
  return out;
}

}  // namespace review
