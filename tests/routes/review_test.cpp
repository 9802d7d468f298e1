// The review forms against the real server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "notes/review.hpp"
#include "notes/transcription.hpp"
#include "store/db.hpp"
#include "support/refusal.hpp"
#include "support/support.hpp"

namespace {

using testsupport::create_meeting;
using testsupport::form_body;
using testsupport::HeaderList;
using testsupport::http_get;
using testsupport::http_post_form;
using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::post_as;
using testsupport::ServerDb;
using testsupport::ServerProcess;
using namespace std::chrono_literals;

// Sent as extra headers by the tests that expect a status and a JSON body. Without it the same
// posts are expected to answer with a redirect or an HTML page.
const HeaderList kJson = {{"Accept", "text/html, application/json"}};
constexpr const char* kNow = "2025-03-04T12:00:00.000Z";

// Bytes count down from 200: 200, 199, 198 and so on. Each call builds the same key, which matters
// because the server receives it through its environment while segment() seals with it separately.
crypto::Key data_key() {
  crypto::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(200 - i);
  return key;
}

// A server whose data key the test knows, so that it can seal transcript segments.
struct Server : ServerProcess {
  // The lambda runs while the base class's argument is being evaluated, so the key is in the
  // environment before ServerProcess is constructed.
  explicit Server(std::map<std::string, std::string> env = {})
      : ServerProcess([&] {
          // emplace leaves an existing entry alone, so a caller that passes its own
          // TALLYROOM_DATA_KEY keeps it. segment() would still seal with data_key().
          env.emplace("TALLYROOM_DATA_KEY", crypto::base64_encode(data_key()));
          return env;
        }()) {}
};

// Everyone here signs up in UTC.
Person sign_up(const Server& server, const std::string& email) { return testsupport::sign_up(server, email, "UTC"); }

// A meeting of the person taken to review through its forms, with a transcript written into it.
struct Reviewed {
  // The server and the person are held by reference, so both must outlive this object. The tests
  // declare them first.
  const Server& server;
  const Person& person;
  // Direct access to the server's database, used to set up states and to check what a form really
  // stored.
  ServerDb db;
  std::string id;
  // Ids in the order they were inserted. The size supplies the next segment's number, and a
  // deletion through the routes does not shrink it, so numbers are not reused.
  std::vector<std::string> segments;

  // Creating and finishing the meeting go through the real routes; the capture and its chunk are
  // then written straight into the database. The status check is an EXPECT because gtest's fatal
  // assertions cannot be used in a constructor.
  Reviewed(const Server& s, const Person& p) : server(s), person(p), db(s) {
    id = create_meeting(server, person, "Piloto");
    EXPECT_EQ(post_as(server, person, "/meetings/" + id + "/finish", {}).status, 303);
    // Selecting from meetings copies the owner from the meeting itself, so the rows agree on who
    // owns them. If the meeting were missing, the statement would insert nothing.
    db.run(
        "INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at, stopped_at) SELECT 'cap-' "
        "|| id, id, owner_id, 'stopped', ?1, ?1, ?1 FROM meetings WHERE id = ?2",
        {kNow, id});
    // The chunk's id, 'chunk-' plus the meeting's id, is the one segment() writes as chunk_id, so
    // the two statements must keep the same form.
    db.run(
        "INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, "
        "sha256, content_type, uploaded_at) SELECT 'chunk-' || id, 'cap-' || id, id, owner_id, 0, 0, 'k-' || id, 1, "
        "'x', 'audio/wav', ?1 FROM meetings WHERE id = ?2",
        {kNow, id});
  }
  // Number n sets the id, the index and the times: the third segment has n = 2, ends its id in -s2
  // and runs from 2000 to 2900 ms. That leaves a gap of 100 ms between neighbours, so a test can
  // tell one segment's end from the next one's start.
  std::string segment(const std::string& label, const std::string& text) {
    std::string sid = fmt::format("{}-s{}", id.substr(0, 8), segments.size());
    auto n = static_cast<std::int64_t>(segments.size());
    // The seal's label is derived from the segment's id, so the id has to be chosen before sealing
    // and the row must be stored under that same id.
    auto sealed = crypto::seal(data_key(), transcription::segment_seal_label(sid), crypto::bytes_of(text));
    db.run(
        "INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label, "
        "text_cipher, created_at) SELECT ?1, id, owner_id, 'chunk-' || id, ?2, ?3, ?4, ?5, ?6, ?7 FROM meetings "
        "WHERE id = ?8",
        {sid, n, n * 1000, n * 1000 + 900, label, db::Blob(sealed->begin(), sealed->end()), kNow, id});
    // Added last, because the id and n above are taken from the size before this segment counts.
    segments.push_back(sid);
    return sid;
  }
  // Writes a section directly, which lets a test choose its origin and its sources; the sources
  // are passed as the text of a JSON array of segment ids. The number in the id counts the
  // sections of the whole database, not just this meeting's. The source time columns are not set
  // here.
  std::string section(const std::string& kind, const std::string& origin, const std::string& sources) {
    std::string sid = fmt::format("{}-x{}", id.substr(0, 8), db.row("SELECT count(*) FROM note_sections").i64(0));
    db.run(
        "INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, body, position, origin, "
        "source_segment_ids, updated_at) SELECT ?1, n.id, n.meeting_id, n.owner_id, ?2, 'texto', 9, ?3, ?4, ?5 "
        "FROM notes n WHERE n.meeting_id = ?6",
        {sid, kind, origin, sources, kNow, id});
    return sid;
  }
  // The tail starts with a slash and follows the meeting's path, so "/notes" posts to
  // /meetings/<id>/notes. Omitting the fields posts a form with none of its own, as the delete and
  // regenerate calls do.
  HttpResponse send(const std::string& tail, std::vector<std::pair<std::string, std::string>> fields = {},
                    const HeaderList& extra = {}) {
    return post_as(server, person, "/meetings/" + id + tail, std::move(fields), extra);
  }
  // Read afresh from the database at each call, so a test can take it before and after a request
  // to see whether the note changed.
  std::int64_t revision() { return db.row("SELECT revision FROM notes WHERE meeting_id = ?1", {id}).i64(0); }
  // Where a saved form lands: the meeting page, back at the section the form changed.
  std::string saved(const std::string& section) const { return "/meetings/" + id + "?ok=saved#" + section; }
};

TEST(ReviewRoutes, SectionFormsRedirectWithTheFlashOrAnswerJson) {
  Server server;
  auto p = sign_up(server, "ana@example.com");
  Reviewed m(server, p);

  auto added = m.send("/sections", {{"kind", "summary"}, {"heading", "Contexto"}, {"body", "Texto"}});
  EXPECT_EQ(added.status, 303);
  EXPECT_EQ(added.header("location"), m.saved("sum-h"));
  // The anchor follows the kind of the new section: sum-h for a summary, dec-h for a decision.
  EXPECT_EQ(m.send("/sections", {{"kind", "decision"}, {"body", "Outra"}}).header("location"), m.saved("dec-h"));
  auto json = m.send("/sections", {{"kind", "decision"}, {"body", "Decidido"}}, kJson);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, R"({"ok":true})");
  // The replies to an added section do not carry its id, so it is looked up by heading. Of the
  // three sections added, this is the one with a heading.
  const std::string sid = m.db.row("SELECT id FROM note_sections WHERE heading = 'Contexto'").text(0);

  EXPECT_EQ(m.send("/sections/" + sid, {{"heading", "Novo"}, {"body", "Outro"}}).header("location"),
            m.saved("sec-" + sid));
  EXPECT_EQ(m.db.row("SELECT body FROM note_sections WHERE id = ?1", {sid}).text(0), "Outro");

  // The first request queues a job. The repeats find it waiting and add none: JSON reports false,
  // while the plain form still redirects with the regenerating flash. The count below confirms a
  // single job after three requests.
  auto queued = m.send("/sections/" + sid + "/regenerate", {}, kJson);
  EXPECT_EQ(queued.body, R"({"queued":true})");
  EXPECT_EQ(m.send("/sections/" + sid + "/regenerate", {}, kJson).body, R"({"queued":false})");
  EXPECT_EQ(m.send("/sections/" + sid + "/regenerate").header("location"),
            "/meetings/" + m.id + "?ok=regenerating#sec-" + sid);
  EXPECT_EQ(m.db.row("SELECT count(*) FROM jobs WHERE kind = 'regenerate'").i64(0), 1);

  // The other section forms return to the section's own anchor. After a delete that anchor no
  // longer exists on the page, so the redirect goes to the note as a whole.
  EXPECT_EQ(m.send("/sections/" + sid + "/delete").header("location"), m.saved("note")) << "the section is gone";
  EXPECT_EQ(m.db.row("SELECT count(*) FROM note_sections WHERE id = ?1", {sid}).i64(0), 0);
}

// A section's heading and text are counted in characters, also through the server's reading of
// the body: 120 and 8,000 characters of three bytes each are stored, added or edited.
TEST(ReviewRoutes, LongSectionsAreCountedInCharacters) {
  Server server;
  auto p = sign_up(server, "ana@example.com");
  Reviewed m(server, p);
  std::string heading;
  // In UTF-8 this makes 360 bytes for the heading, and the loop below makes 24,000 for the body. A
  // limit applied to bytes would refuse both.
  for (int i = 0; i < 120; ++i) heading += "会";
  std::string body;
  for (int i = 0; i < 8000; ++i) body += "会";
  EXPECT_EQ(m.send("/sections", {{"kind", "summary"}, {"heading", heading}, {"body", body}}).status, 303);
  const std::string sid = m.db.row("SELECT id FROM note_sections WHERE body = ?1", {body}).text(0);
  EXPECT_EQ(m.db.row("SELECT heading FROM note_sections WHERE id = ?1", {sid}).text(0), heading);
  // substr(3) drops exactly one three-byte character, leaving 7,999, and the two-byte "é" brings
  // the count back to 8,000. The edit therefore stays at the limit while differing from the stored
  // body, so the check below can tell that it was saved.
  auto edited = m.send("/sections/" + sid, {{"heading", heading}, {"body", "é" + body.substr(3)}}, kJson);
  EXPECT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(m.db.row("SELECT body FROM note_sections WHERE id = ?1", {sid}).text(0), "é" + body.substr(3));
}

TEST(ReviewRoutes, AnEditMakesAnOlderRevisionStale) {
  Server server;
  auto p = sign_up(server, "ana@example.com");
  Reviewed m(server, p);
  const std::int64_t before = m.revision();
  // Adding a task raises the note's revision by one, even though the rough notes were not touched.
  // That is what makes the revision read above out of date.
  ASSERT_EQ(m.send("/actions", {{"body", "Enviar o deck"}}).status, 303);
  EXPECT_EQ(m.revision(), before + 1);

  auto stale = m.send("/notes", {{"revision", std::to_string(before)}, {"rough_notes", "x"}}, kJson);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_NE(stale.body.find("\"error\""), std::string::npos);
  // before + 1 is accepted, which also shows that the refused save did not advance the revision.
  auto fresh = m.send("/notes", {{"revision", std::to_string(before + 1)}, {"rough_notes", "x"}}, kJson);
  EXPECT_EQ(fresh.status, 200) << fresh.body;
}

TEST(ReviewRoutes, EditingOutsideReviewIsRefusedWithItsText) {
  Server server;
  auto p = sign_up(server, "ana@example.com");
  Reviewed m(server, p);
  // Compared at the end of the test: none of the refused requests may change the note.
  const std::int64_t revision = m.revision();
  // Pairs a meeting status with the message expected for it, both as the JSON error and inside the
  // HTML page.
  struct Case {
    const char* status;
    const char* text;
  } cases[] = {
      {"processing", "Espere o rascunho ficar pronto para editar."},
      {"published", "A nota está publicada. Reabra para editar."},
      {"failed", "Esta nota não está em revisão."},
  };
  for (const auto& c : cases) {
    // The status is forced in the database, so each case reaches its state without going through
    // the routes that lead there.
    m.db.run("UPDATE meetings SET status = ?1 WHERE id = ?2", {c.status, m.id});
    // Publishing is recorded on the note as well as on the meeting. The note is not set back
    // afterwards, so the 'failed' case and the final check run with a published note, and their
    // messages must follow the meeting's status.
    if (std::string(c.status) == "published")
      m.db.run("UPDATE notes SET status = 'published', published_at = ?1 WHERE meeting_id = ?2", {kNow, m.id});
    auto json = m.send("/sections", {{"body", "x"}}, kJson);
    EXPECT_EQ(json.status, 409) << c.status;
    // fmt reads doubled braces as literal ones, so the result is {"error":"..."} with the case's
    // text inside.
    EXPECT_EQ(json.body, fmt::format(R"({{"error":"{}"}})", c.text)) << c.status;
    // A different form from the JSON request above, so each status is tried on both sections and
    // tasks.
    auto page = m.send("/actions", {{"body", "x"}});
    EXPECT_EQ(page.status, 409) << c.status;
    EXPECT_NE(page.body.find(c.text), std::string::npos) << c.status;
    EXPECT_NE(page.header("content-type").value_or("").find("text/html"), std::string::npos);
  }
  // The page of a meeting still processing is drawn again around the message.
  m.db.run("UPDATE meetings SET status = 'processing' WHERE id = ?1", {m.id});
  // No segment has the id "none", yet the answer is 409 and not 404: the meeting's state is
  // refused ahead of the unknown segment.
  auto again = m.send("/segments/none/speaker", {{"name", "Ana"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("Preparando o rascunho."), std::string::npos);
  EXPECT_EQ(m.revision(), revision);
}

TEST(ReviewRoutes, ActionItemsCheckAssigneesAndNormaliseDueDates) {
  Server server;
  auto p = sign_up(server, "ana@example.com");
  Reviewed m(server, p);
  // A second meeting of the same person. Its attendee has the right owner but the wrong meeting,
  // so the refusal below can only come from the check on the meeting.
  Reviewed other(server, p);
  other.db.run(
      "INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) SELECT 'att-x', id, "
      "owner_id, 'Bia', 'manual', ?1 FROM meetings WHERE id = ?2",
      {kNow, other.id});

  auto refused = m.send("/actions", {{"body", "t"}, {"assignee_id", "att-x"}}, kJson);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"error":"O responsável precisa ser alguém da reunião."})");
  // The angle brackets test escaping: the text must come back in the value attribute as &lt; and
  // &gt;. The day-first date is the error, and it too must come back as typed.
  auto page = m.send("/actions", {{"body", "Ligar <já>"}, {"due", "07/03/2025"}});
  EXPECT_EQ(page.status, 422);
  EXPECT_NE(page.body.find("Use a data no formato AAAA-MM-DD."), std::string::npos);
  EXPECT_NE(page.body.find("Revisar: Piloto"), std::string::npos);
  // The refused task comes back open with what was typed, the focus on the date in the wrong order.
  EXPECT_NE(page.body.find(R"(<details class="add" open><summary>Adicionar tarefa</summary>)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<input name="body" required maxlength="500" value="Ligar &lt;já&gt;">)"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find(R"(<input type="date" name="due" value="07/03/2025" autofocus aria-invalid="true" )"
                           R"(aria-describedby="form-error">)"),
            std::string::npos);
  EXPECT_EQ(page.body.find(R"(<details class="add" open><summary>Adicionar seção)"), std::string::npos)
      << "only the refused form opens";
  // A refused decision opens its own form with its text.
  auto decision = m.send("/sections", {{"kind", "decision"}, {"body", "  "}});
  EXPECT_EQ(decision.status, 422);
  EXPECT_NE(decision.body.find(R"(<details class="add" open><summary>Adicionar decisão</summary>)"), std::string::npos);
  EXPECT_NE(
      decision.body.find(R"(<textarea name="body" rows="2" maxlength="8000" required autofocus aria-invalid="true" )"
                         R"(aria-describedby="form-error">  </textarea>)"),
      std::string::npos);

  // The line break in the body becomes one space, and the date is trimmed and padded from "
  // 2025-3-7 " to 2025-03-07. "done" has no effect when a task is created: done_at stays null.
  ASSERT_EQ(m.send("/actions", {{"body", "Enviar\r\no deck"}, {"due", " 2025-3-7 "}, {"done", "on"}}).status, 303);
  auto row = m.db.row("SELECT id, body, due_date, done_at FROM action_items WHERE meeting_id = ?1", {m.id});
  EXPECT_EQ(row.text(1), "Enviar o deck");
  EXPECT_EQ(row.text(2), "2025-03-07");
  EXPECT_TRUE(row.is_null(3));
  const std::string aid = row.text(0);

  ASSERT_EQ(m.send("/actions/" + aid + "/done", {{"done", "1"}}, kJson).body, R"({"ok":true})");
  EXPECT_FALSE(m.db.row("SELECT done_at FROM action_items WHERE id = ?1", {aid}).is_null(0));
  // An edit replaces the whole task: the empty due date clears the stored one instead of leaving
  // it as it was.
  ASSERT_EQ(m.send("/actions/" + aid, {{"body", "Enviar o deck"}, {"due", ""}}).status, 303);
  row = m.db.row("SELECT due_date, done_at, origin FROM action_items WHERE id = ?1", {aid});
  EXPECT_TRUE(row.is_null(0));
  EXPECT_TRUE(row.is_null(1));  // a form without "done" reopens the item
  EXPECT_EQ(m.send("/actions/" + aid + "/delete").header("location"), m.saved("act-h"));
  EXPECT_EQ(m.db.row("SELECT count(*) FROM action_items WHERE id = ?1", {aid}).i64(0), 0);
}

// The form of the page that posts to `action`, from its opening tag to its end; empty when absent.
std::string form_posting_to(const std::string& page, const std::string& action) {
  // The closing quote is part of the search, so the edit form's path does not match a longer one
  // such as the same path followed by /delete.
  const std::size_t at = page.find("action=\"" + action + "\"");
  if (at == std::string::npos) return {};
  // The slice begins at the action attribute, so attributes written before it in the form tag are
  // left out. It stops just before the closing tag.
  return page.substr(at, page.find("</form>", at) - at);
}

// A refused edit of a section, a decision or a task comes back in that item's form with what was
// typed (a NUL as U+FFFD), the field in error marked and the reason beside it; nothing is stored.
TEST(ReviewRoutes, RefusedEditsKeepWhatWasTyped) {
  Server server;
  auto p = sign_up(server, "ana@example.com");
  Reviewed m(server, p);
  ASSERT_EQ(m.send("/sections", {{"kind", "summary"}, {"heading", "Contexto"}, {"body", "Guardado"}}).status, 303);
  ASSERT_EQ(m.send("/sections", {{"kind", "decision"}, {"body", "Guardada"}}).status, 303);
  ASSERT_EQ(m.send("/actions", {{"body", "Enviar o deck"}}).status, 303);
  const std::string summary = m.db.row("SELECT id FROM note_sections WHERE kind = 'summary'").text(0);
  const std::string decision = m.db.row("SELECT id FROM note_sections WHERE kind = 'decision'").text(0);
  const std::string task = m.db.row("SELECT id FROM action_items WHERE meeting_id = ?1", {m.id}).text(0);
  const std::int64_t revision = m.revision();
  // The length is explicit because a string built from the bare literal would end at the NUL. It
  // is 4 + 1 + 5 = 10 bytes.
  const std::string nul("Novo\0texto", 10);

  // One refused edit. The form holds the fields to post, and field names the single input that
  // must be marked as wrong.
  struct Case {
    const char* why;
    std::string item;  // the path of the item's form after the meeting's
    std::vector<std::pair<std::string, std::string>> form;
    const char* field;
    std::vector<std::string> typed;  // what the item's form holds again
  };
  // The typed texts are written as they appear in HTML, escaped. Valid fields posted beside the
  // wrong one must come back too, including the checkbox: checked when "done" was sent, unchecked
  // when it was not. No attendee is created in this test, so att-x is unknown and the assignee
  // list is expected to offer its empty option.
  const Case cases[] = {
      {"a summary heading over 120 characters",
       "/sections/" + summary,
       {{"heading", std::string(121, 'h')}, {"body", nul}},
       "heading",
       {R"(name="heading" value=")" + std::string(121, 'h') + "\"", "Novo\uFFFDtexto</textarea>"}},
      {"a summary emptied",
       "/sections/" + summary,
       {{"heading", "Contexto <novo>"}, {"body", "  "}},
       "body",
       {R"(value="Contexto &lt;novo&gt;")", ">  </textarea>"}},
      {"a decision emptied",
       "/sections/" + decision,
       {{"heading", ""}, {"body", " \n "}},
       "body",
       {"> \n </textarea>"}},
      {"a task without text",
       "/actions/" + task,
       {{"body", "  "}, {"due", "2025-03-07"}, {"done", "1"}},
       "body",
       {R"(name="body" value="  ")", R"(name="due" value="2025-03-07")", R"(name="done" value="1" checked>)"}},
      {"a task due in the wrong order",
       "/actions/" + task,
       {{"body", "Ligar <já>"}, {"due", "07/03/2025"}},
       "due",
       {R"(value="Ligar &lt;já&gt;")", R"(name="due" value="07/03/2025")", R"(name="done" value="1">)"}},
      {"a task for someone not in the meeting",
       "/actions/" + task,
       {{"body", "Ligar"}, {"assignee_id", "att-x"}},
       "assignee_id",
       {R"(name="body" value="Ligar")", R"(<option value="">Sem responsável</option>)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto page = m.send(c.item, c.form);
    EXPECT_EQ(page.status, 422);
    // Searching inside the item's own form matters because the page holds other forms, such as
    // those for adding, with fields of the same names.
    const std::string form = form_posting_to(page.body, "/meetings/" + m.id + c.item);
    for (const std::string& text : c.typed) EXPECT_NE(form.find(text), std::string::npos) << text << "\n" << form;
    const testsupport::Refusal refusal = testsupport::refusal_of(page.body);
    // Comparing the whole list means that a second marked field fails the case as well.
    EXPECT_EQ(refusal.marked, std::vector<std::string>{c.field});
    EXPECT_TRUE(refusal.beside);
    EXPECT_NE(form.find(R"(aria-invalid="true")"), std::string::npos) << "the mark is in the item's own form";
  }
  EXPECT_EQ(m.revision(), revision) << "nothing stored";
  EXPECT_EQ(m.db.row("SELECT body FROM action_items WHERE id = ?1", {task}).text(0), "Enviar o deck");
}

// A save of the notes refused as stale shows the stored notes, at their revision, in the form and
// the text that was typed beside them; a refused save of another kind puts the typed text back.
TEST(ReviewRoutes, StaleNotesShowTheTypedTextBesideTheStoredOnes) {
  Server server;
  auto p = sign_up(server, "ana@example.com");
  Reviewed m(server, p);
  const std::int64_t before = m.revision();
  // Stands for a save from another tab. It moves the note to before + 1, so the next save, which
  // still sends before, is refused.
  ASSERT_EQ(m.send("/notes", {{"revision", std::to_string(before)}, {"rough_notes", "da outra aba"}}).status, 303);

  auto stale =
      m.send("/notes", {{"revision", std::to_string(before)}, {"rough_notes", std::string("minha <versão>") + '\0'}});
  EXPECT_EQ(stale.status, 409);
  const std::string form = form_posting_to(stale.body, "/meetings/" + m.id + "/notes");
  // The form carries the current revision, not the one that was sent, so it matches the stored
  // notes it shows.
  EXPECT_NE(form.find(fmt::format(R"(name="revision" value="{}")", before + 1)), std::string::npos) << form;
  EXPECT_NE(form.find(R"(name="rough_notes" rows="14" maxlength="20000" data-autosave>da outra aba</textarea>)"),
            std::string::npos);
  // This second textarea has no name attribute, so a browser does not submit it. The typed text
  // can be copied from it without being posted as the notes.
  EXPECT_NE(form.find(R"(<textarea rows="14" data-copy-source autofocus aria-invalid="true" )"
                      R"(aria-describedby="form-error">)"
                      "minha &lt;versão&gt;\uFFFD</textarea>"),
            std::string::npos);
  const testsupport::Refusal refusal = testsupport::refusal_of(stale.body);
  EXPECT_EQ(refusal.marked, std::vector<std::string>{""}) << "the unsaved text, which posts nothing";
  EXPECT_EQ(refusal.reason, "Estas notas mudaram em outra aba. Copie seu texto e recarregue.");
  EXPECT_TRUE(refusal.beside);

  // The revision is the current one here, so the length alone causes the refusal: 20,001
  // characters against a limit of 20,000. Hence 422 and not 409, and the text comes back uncut.
  auto long_notes =
      m.send("/notes", {{"revision", std::to_string(before + 1)}, {"rough_notes", std::string(20001, 'n')}});
  EXPECT_EQ(long_notes.status, 422);
  EXPECT_NE(long_notes.body.find(std::string(20001, 'n') + "</textarea>"), std::string::npos);
  EXPECT_EQ(testsupport::refusal_of(long_notes.body).reason, "O texto das notas passa de 20000 caracteres.");
  EXPECT_EQ(testsupport::refusal_of(long_notes.body).marked, std::vector<std::string>{"rough_notes"});
  EXPECT_EQ(m.db.row("SELECT rough_notes FROM notes WHERE meeting_id = ?1", {m.id}).text(0), "da outra aba");
}

TEST(ReviewRoutes, TranscriptCorrections) {
  Server server;
  auto p = sign_up(server, "ana@example.com");
  Reviewed m(server, p);
  // The three segments run 0–900, 1000–1900 and 2000–2900 ms; the checks on the summary's span
  // below rest on these numbers.
  auto s0 = m.segment("Falante 1", "Decidimos o preço.");
  auto s1 = m.segment("Falante 1", "A Bia vai enviar o deck.");
  auto s2 = m.segment("Falante 2", "Combinado.");
  // The decision rests on the first segment alone and the summary on all three, so removing the
  // first affects them differently.
  auto decision = m.section("decision", "generated", fmt::format(R"(["{}"])", s0));
  auto summary = m.section("summary", "generated", fmt::format(R"(["{}","{}","{}"])", s0, s1, s2));

  // Renaming by label reaches both segments of "Falante 1". A label that nobody has is not an
  // error and reports 0.
  EXPECT_EQ(m.send("/speakers", {{"label", "Falante 1"}, {"name", "Ana"}}, kJson).body, R"({"updated":2})");
  EXPECT_EQ(m.send("/speakers", {{"label", "Falante 9"}, {"name", "Ana"}}, kJson).body, R"({"updated":0})");
  EXPECT_EQ(m.send("/segments/" + s2 + "/speaker", {{"name", "Caio"}}).header("location"), m.saved("seg-" + s2));
  EXPECT_EQ(m.db.row("SELECT speaker_name FROM transcript_segments WHERE id = ?1", {s2}).text(0), "Caio");

  auto removed = m.send("/segments/" + s0 + "/delete", {}, kJson);
  EXPECT_EQ(removed.status, 200);
  // Without s0 the decision has no source left and is dropped. The summary keeps two and is queued
  // for regeneration, so each count is 1.
  EXPECT_EQ(removed.body, R"({"ok":true,"dropped":1,"regenerating":1})");
  EXPECT_EQ(m.db.row("SELECT count(*) FROM note_sections WHERE id = ?1", {decision}).i64(0), 0);
  auto row =
      m.db.row("SELECT source_segment_ids, source_start_ms, source_end_ms FROM note_sections WHERE id = ?1", {summary});
  EXPECT_EQ(row.text(0), fmt::format(R"(["{}","{}"])", s1, s2));
  // The span is taken from the remaining sources: s1 starts at 1000 and s2 ends at 2900. section()
  // wrote no times, so these values come from the removal.
  EXPECT_EQ(row.i64(1), 1000);
  EXPECT_EQ(row.i64(2), 2900);
  EXPECT_EQ(m.db.row("SELECT count(*) FROM jobs WHERE kind = 'regenerate'").i64(0), 1);

  auto plain = m.send("/segments/" + s1 + "/delete");
  EXPECT_EQ(plain.header("location"), "/meetings/" + m.id + "?ok=segment-removed#transcript-h");
  // The segment is already gone, so repeating the delete answers 404.
  EXPECT_EQ(m.send("/segments/" + s1 + "/delete", {}, kJson).status, 404);
}

TEST(ReviewRoutes, SessionCsrfAndOwnership) {
  Server server;
  auto ana = sign_up(server, "ana@example.com");
  auto bia = sign_up(server, "bia@example.com");
  Reviewed m(server, ana);

  // Ana's session headers are sent but the form has no CSRF token, so the request is refused with
  // 403 and not sent to the login page.
  auto no_csrf =
      http_post_form(server.url(), "/meetings/" + m.id + "/sections", form_body({{"body", "x"}}), ana.headers());
  EXPECT_EQ(no_csrf.status, 403);
  auto no_cookie = http_post_form(server.url(), "/meetings/" + m.id + "/sections", form_body({{"body", "x"}}));
  EXPECT_EQ(no_cookie.status, 303);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // value of next open.
  EXPECT_EQ(no_cookie.header("location").value_or("").rfind("/login?next=", 0), 0u);
  // Bia is signed in and posts in the same way as an owner does. The answer is 404, the same as
  // for something that does not exist.
  auto foreign = post_as(server, bia, "/meetings/" + m.id + "/sections", {{"body", "x"}}, kJson);
  EXPECT_EQ(foreign.status, 404);
  // Reviewed adds no sections itself, so zero in the whole table shows that none of the three
  // requests stored one.
  EXPECT_EQ(m.db.row("SELECT count(*) FROM note_sections").i64(0), 0);
}

TEST(ReviewRoutes, RenamingASpeakerShowsOnThePage) {
  Server server;
  auto p = sign_up(server, "ana@example.com");
  Reviewed m(server, p);
  m.segment("Falante 1", "Bom dia a todos.");
  m.segment("Falante 2", "Bom dia.");
  auto renamed = m.send("/speakers", {{"label", "Falante 1"}, {"name", "Ana Souza"}});
  // Fatal because the next line dereferences this header.
  ASSERT_EQ(renamed.header("location"), m.saved("transcript-h"));
  auto page = http_get(server.url(), *renamed.header("location"), p.headers());
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find(R"(<strong class="seg-speaker">Ana Souza</strong>)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<strong class="seg-speaker">Falante 2</strong>)"), std::string::npos);
  // The rename form still identifies the speaker by the original label and offers the new name as
  // its value. Renaming adds a name and does not replace the label.
  EXPECT_NE(page.body.find("<label>Falante 1 é<input name=\"name\" value=\"Ana Souza\""), std::string::npos);
  EXPECT_NE(page.body.find("Salvo."), std::string::npos);
}

// ---- from upload to review with the offline providers ----

std::string field_of(const std::string& json, const std::string& key) {
  // Finds the first "key":"value" pair written without spaces. The value ends at the next quote,
  // so escaped quotes are not handled, and a missing key or a value that is not a string gives an
  // empty result. The key goes into the pattern as it is, so it must hold no regex characters.
  std::smatch m;
  const std::regex pattern("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(json, m, pattern) ? m[1].str() : std::string();
}

TEST(EndToEnd, ARecordingReachesReviewWithTheFakeSummary) {
  Server server(std::map<std::string, std::string>{{"TALLYROOM_WORKER", "1"}});
  auto p = sign_up(server, "ana@example.com");
  // Reviewed is not used here: it finishes the meeting and writes the capture itself, while this
  // test has to record through the routes.
  auto created = post_as(server, p, "/meetings", {{"title", "Piloto"}});
  std::smatch m;
  // Kept in a named variable because the match results point into this string and are read after
  // the match.
  const std::string target = created.header("location").value_or("");
  ASSERT_TRUE(std::regex_match(target, m, std::regex("^/meetings/([0-9a-f-]{36})\\?ok=created$"))) << target;
  const std::string id = m[1].str();

  auto started = post_as(server, p, "/meetings/" + id + "/capture/start", {{"consent", "yes"}}, kJson);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string capture = field_of(started.body, "id");
  ASSERT_FALSE(capture.empty()) << started.body;

  // The body is the audio itself, not a form, so the CSRF token travels in a header. This is chunk
  // 0 at offset 0, the start of the recording.
  testsupport::HttpRequest chunk{"PUT", "/meetings/" + id + "/capture/" + capture + "/chunks/0",
                                 p.headers({{"Content-Type", "audio/wav"},
                                            {"X-CSRF-Token", p.csrf},
                                            {"X-Offset-Ms", "0"},
                                            {"Accept", "application/json"}}),
                                 std::string("RIFF a short test chunk")};
  auto uploaded = testsupport::http_call(server.url(), chunk);
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  ASSERT_EQ(post_as(server, p, "/meetings/" + id + "/capture/stop", {{"sent", "all"}}, kJson).status, 200);

  // Declared outside the lambdas and captured by reference, so that a timeout can report the last
  // status seen.
  std::string status;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        status = field_of(http_get(server.url(), "/meetings/" + id + "/status.json", p.headers()).body, "status");
        return status == "review";
      },
      "the meeting's status to be review", [&] { return "status " + status + "; " + server.describe(); }));

  ServerDb db(server);
  // The uploaded bytes contain none of this text; it comes from the offline providers. The
  // database is new and holds one meeting, so the queries need no meeting id.
  EXPECT_EQ(db.row("SELECT body FROM note_sections WHERE kind = 'summary'").text(0),
            "Obrigado por virem. A pauta de hoje é o preço do piloto e a data do beta. Decidimos manter o piloto em "
            "quarenta e nove dólares por assento.");
  EXPECT_EQ(db.row("SELECT body FROM note_sections WHERE kind = 'decision'").text(0),
            "Decidimos manter o piloto em quarenta e nove dólares por assento.");
  // Reaching review does not publish: the note stays a draft.
  EXPECT_EQ(db.row("SELECT status FROM notes").text(0), "draft");

  auto page = http_get(server.url(), "/meetings/" + id, p.headers());
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Decidimos manter o piloto em quarenta e nove dólares por assento."), std::string::npos)
      << "the review page shows the fake summary";
}

}  // namespace
