/*
 * Exercises the jobs that turn a meeting's transcript into a draft note, from the request built
 * for the model to the rows left in the database. Each test sets up a Meet, whose constructor
 * writes the meeting, note, capture and audio chunk, then adds the segments, sections and
 * attendees it needs. Most tests call jobs::summarize or jobs::regenerate directly with a
 * hand-made job; the retry test goes through the queue. A fake model answers unless use_stub
 * points the app at a local HTTP server, whose answers are pushed before the job runs. Results are
 * checked by reading rows back with SQL.
 */
#include "notes/generation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "jobs/queue.hpp"
#include "notes/review.hpp"
#include "notes/transcription.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "top/worker.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Status = core::MeetingStatus;

// Every seeded row carries this time, and the test clock starts at it too, so a row stamped by a
// job matches it until a test advances the clock. It falls on a Tuesday, which fixes the due dates
// worked out from weekday names.
constexpr const char* kNow = "2025-03-04T12:00:00.000Z";
constexpr const char* kOwner = "owner-1";

// One owner's meeting with its note, and rows written straight into the database.
struct Meet : testsupport::AppFixture {
  std::string id = app::new_id();
  std::string chunk_id = app::new_id();
  // Ids in insertion order; the size supplies the number for the next segment.
  std::vector<std::string> segs;

  // Rows go in parent first: the meeting, then the note and capture that point to it, then the
  // chunk that points to the capture. starts_at stays null, so the meeting's date comes from
  // created_at unless a test sets it.
  explicit Meet(Status status = Status::Processing) {
    add_user(kOwner, "o@example.com", "O");
    run("INSERT INTO meetings (id, owner_id, title, agenda, timezone, source, status, status_detail, "
        "consent_confirmed_at, created_at, updated_at) VALUES (?1, ?2, 'Piloto', 'Preço', 'UTC', 'manual', ?3, 'Na "
        "fila.', ?4, ?4, ?4)",
        {id, kOwner, std::string(status.word()), kNow});
    run("INSERT INTO notes (id, meeting_id, owner_id, status, rough_notes, updated_at) VALUES ('note-1', ?1, ?2, "
        "'empty', 'notas', ?3)",
        {id, kOwner, kNow});
    run("INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at, stopped_at) VALUES ('cap', ?1, "
        "?2, 'stopped', ?3, ?3, ?3)",
        {id, kOwner, kNow});
    run("INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, sha256, "
        "content_type, uploaded_at) VALUES (?1, 'cap', ?2, ?3, 0, 0, 'k', 10, 'x', 'audio/wav', ?4)",
        {chunk_id, id, kOwner, kNow});
  }
  // The running count n gives the id, the index and the times, so tests can name segments and
  // predict their spans: seg-0 covers 0 to 5500 ms, seg-1 6000 to 11500, seg-5 30000 to 35500.
  std::string segment(const std::string& speaker, const std::string& text) {
    std::string sid = fmt::format("seg-{}", segs.size());
    const auto n = static_cast<std::int64_t>(segs.size());
    // The text is stored encrypted under a label made from the segment's own id, so the id must be
    // settled before sealing and the row must be saved under that same id.
    auto sealed = crypto::seal(t->key, transcription::segment_seal_label(sid), crypto::bytes_of(text));
    run("INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label, "
        "text_cipher, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        {sid, id, kOwner, chunk_id, n, n * 6000, n * 6000 + 5500, speaker, db::Blob(sealed->begin(), sealed->end()),
         kNow});
    segs.push_back(sid);
    return sid;
  }
  std::string attendee(const std::string& name) {
    std::string aid = app::new_id();
    run("INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) VALUES (?1, ?2, ?3, ?4, 'manual', "
        "?5)",
        {aid, id, kOwner, name, kNow});
    return aid;
  }
  // sources is written as raw text, normally a JSON array of segment ids, which lets a test store
  // something unparsable. The source_start_ms and source_end_ms columns are left out, so times
  // found there later were written by the job.
  std::string section(const std::string& kind, const std::string& origin, const std::string& sources, int position,
                      const std::string& heading = "", const std::string& body = "texto") {
    std::string sid = app::new_id();
    run("INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, heading, body, position, origin, "
        "source_segment_ids, updated_at) VALUES (?1, 'note-1', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        {sid, id, kOwner, kind, heading, body, position, origin, sources, kNow});
    return sid;
  }
  std::string action(const std::string& origin, int position) {
    std::string aid = app::new_id();
    run("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, origin, source_segment_ids, position, "
        "updated_at) VALUES (?1, 'note-1', ?2, ?3, 'tarefa antiga', ?4, '[\"seg-0\"]', ?5, ?6)",
        {aid, id, kOwner, origin, position, kNow});
    return aid;
  }
  // The demonstration lines, with two of the people they name.
  void demo() {
    attendee("Rafael Dias");
    attendee("Marina Costa");
    segment("Falante 1", "Obrigado por virem. A pauta de hoje é o preço do piloto e a data do beta.");
    segment("Falante 2", "Decidimos manter o piloto em quarenta e nove dólares por assento.");
    segment("Falante 1", "A Marina vai enviar o deck revisado até sexta.");
    segment("Falante 2", "Combinado: o beta abre para os dez primeiros clientes no dia quinze.");
    segment("Falante 1", "Ficou em aberto se o plano anual entra no piloto.");
    segment("Falante 2", "O Rafael vai levantar os números do plano anual até quarta.");
  }
  // Builds the job in memory without a row in the jobs table, for calling a handler directly.
  // Retries and the meeting's failure message belong to the queue and need jobs::enqueue with
  // run_one instead.
  jobs::ClaimedJob job(const std::string& kind, const json& payload) {
    jobs::ClaimedJob j;
    j.id = "job";
    j.owner_id = kOwner;
    j.meeting_id = id;
    j.kind = kind;
    j.payload = jobs::Payload(payload);
    j.attempts = 1;
    j.max_attempts = 5;
    return j;
  }
  // Sends the model's requests to the stub.
  void use_stub(const teststub::StubServer& stub) {
    // Rebuilds the app with another model client while keeping the database rows, so segments may
    // be added before this call. Take the generator from m.app() only afterwards, or it would
    // belong to the earlier app.
    t.remake([&](app::AppParts& parts) {
      parts.llm =
          providers::llm::OpenAiLlm{stub.url("/v1"), "gpt-4o-mini", "sk-test",
                                    testsupport::patient(std::chrono::milliseconds(10000)), outbound::http_client()};
    });
  }
  jobs::BuiltRequest build(const std::optional<jobs::Focus>& focus = std::nullopt) {
    auto c = t->conn();
    auto m = app::meeting_for(c, kOwner, id);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has to
    // return one. When building fails, the empty request handed back makes the caller's own checks
    // fail as well.
    EXPECT_TRUE(m);
    auto built = jobs::build_request(t->store(), c, *m, focus);
    EXPECT_TRUE(built) << (built ? "" : built.error().detail());
    return built ? *built : jobs::BuiltRequest{};
  }
};

teststub::Answer model_says(const json& content) {
  // The content is dumped to a string inside the envelope, since a chat completion carries the
  // model's answer as text. The answer is therefore JSON encoded twice.
  json body = {{"choices", json::array({json{{"message", {{"role", "assistant"}, {"content", content.dump()}}}}})}};
  return teststub::Answer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

json user_json(const teststub::Request& request) {
  // Undoes the same double encoding on the request side: the body is parsed first, then the text
  // of the second message, which holds the meeting data.
  return json::parse(json::parse(request.body)["messages"][1]["content"].get<std::string>());
}

// ---- the request ----

TEST(BuildRequest, GathersWhatTheModelMaySee) {
  Meet m;
  // Inserted out of alphabetical order, so the expected Ana, Zé shows that the names are sorted
  // and not returned as added.
  m.attendee("Zé");
  m.attendee("Ana");
  m.segment("Falante 1", "um");
  m.segment("Falante 2", "dois");
  // A speaker name given to a segment wins over its label, so seg-1 is sent as Bia instead of
  // Falante 2.
  m.run("UPDATE transcript_segments SET speaker_name = 'Bia' WHERE id = 'seg-1'");
  auto built = m.build();
  const auto& r = built.request;
  EXPECT_EQ(r.title, "Piloto");
  EXPECT_EQ(r.agenda, "Preço");
  EXPECT_EQ(r.rough_notes, "notas");
  EXPECT_EQ(r.attendees, (std::vector<std::string>{"Ana", "Zé"}));
  ASSERT_EQ(built.attendees.size(), 2u);
  EXPECT_EQ(built.attendees[0].second, "Ana");
  ASSERT_EQ(r.transcript.size(), 2u);
  EXPECT_EQ(r.transcript[1].speaker, "Bia");
  EXPECT_EQ(r.section_headings, std::vector<std::string>{"Resumo"});
  EXPECT_FALSE(r.only_heading);
  EXPECT_EQ(r.meeting_date, cctz::civil_day(2025, 3, 4));
  EXPECT_EQ(built.meeting.id, m.id);

  // The focus narrows the transcript to the listed segments. An id that matches nothing, such as
  // ghost, is dropped without an error, while an empty list means no narrowing and yields both
  // segments.
  auto focused = m.build(jobs::Focus{"Contexto", {"seg-1", "ghost"}});
  ASSERT_EQ(focused.request.transcript.size(), 1u);
  EXPECT_EQ(focused.request.transcript[0].id, "seg-1");
  EXPECT_EQ(focused.request.only_heading, "Contexto");
  EXPECT_EQ(m.build(jobs::Focus{"Contexto", {}}).request.transcript.size(), 2u);
}

TEST(BuildRequest, TheMeetingDateIsLocal) {
  Meet m;
  // 01:30 UTC on 5 March is 22:30 on 4 March in São Paulo, three hours behind, so the local day is
  // the 4th.
  m.run("UPDATE meetings SET timezone = 'America/Sao_Paulo', starts_at = '2025-03-05T01:30:00.000Z' WHERE id = ?1",
        {m.id});
  EXPECT_EQ(m.build().request.meeting_date, cctz::civil_day(2025, 3, 4));
  // Without a start time the creation time is used, converted the same way: 02:00 UTC on 10
  // January becomes 23:00 on the 9th.
  m.run("UPDATE meetings SET starts_at = NULL, created_at = '2025-01-10T02:00:00.000Z' WHERE id = ?1", {m.id});
  EXPECT_EQ(m.build().request.meeting_date, cctz::civil_day(2025, 1, 9));
  // Neither time parses and the zone does not exist, so every fallback is taken and the build
  // still succeeds.
  m.run("UPDATE meetings SET starts_at = 'logo', created_at = 'ontem', timezone = 'Nowhere/Else' WHERE id = ?1",
        {m.id});
  EXPECT_EQ(m.build().request.meeting_date, cctz::civil_day(2025, 3, 4));  // the clock, in UTC
}

// ---- summarize ----

TEST(Summarize, TheFakeDraftReplacesGeneratedRowsAndMovesTheMeetingToReview) {
  Meet m;
  m.demo();
  // Origin decides what survives: manual and edited rows are the user's and stay, while generated
  // ones are deleted and replaced. Positions 0 and 1 are kept here, and position 2 is freed.
  auto manual0 = m.section("summary", "manual", "[]", 0, "Minha");
  auto edited1 = m.section("decision", "edited", "[\"seg-0\"]", 1);
  m.section("summary", "generated", "[\"seg-0\"]", 2, "Velha");
  m.action("generated", 0);
  auto kept_action = m.action("manual", 5);

  auto result = jobs::summarize(m.app().generator(), m.job("summarize", {{"capture_id", "cap"}}));
  ASSERT_TRUE(result) << result.error().message;

  auto meeting = m.row("SELECT status, status_detail FROM meetings WHERE id = ?1", {m.id});
  EXPECT_EQ(meeting.text(0), "review");
  EXPECT_TRUE(meeting.is_null(1));
  auto note = m.row("SELECT status, generated_at, revision FROM notes");
  EXPECT_EQ(note.text(0), "draft");
  EXPECT_EQ(note.text(1), kNow);
  EXPECT_EQ(note.i64(2), 1);

  auto sections = m.rows(
      "SELECT id, kind, origin, position, heading, source_segment_ids, source_start_ms, "
      "source_end_ms FROM note_sections ORDER BY position");
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[0].text(0), manual0);
  EXPECT_EQ(sections[1].text(0), edited1);
  // The new rows follow the two kept sections at positions 2, 3 and 4: one summary, then the two
  // decisions.
  EXPECT_EQ(sections[2].text(1), "summary");
  EXPECT_EQ(sections[2].text(2), "generated");
  EXPECT_EQ(sections[2].i64(3), 2);
  EXPECT_EQ(sections[2].text(4), "Resumo");
  // A section's time span runs from the start of its earliest cited segment to the end of its
  // latest. The summary goes from 0 to the end of seg-5, 5 * 6000 + 5500 = 35500.
  EXPECT_EQ(sections[2].i64(6), 0);
  EXPECT_EQ(sections[2].i64(7), 35500);
  EXPECT_EQ(sections[3].text(1), "decision");
  EXPECT_EQ(sections[3].i64(3), 3);
  // seg-1 is the demo line that begins with Decidimos and seg-3 the one that begins with
  // Combinado; each becomes a decision citing just its own line.
  EXPECT_EQ(sections[3].text(5), "[\"seg-1\"]");
  EXPECT_EQ(sections[3].i64(6), 6000);
  EXPECT_EQ(sections[4].text(5), "[\"seg-3\"]");

  // Ordering by origin puts generated before manual, so the kept action comes last although the
  // new ones are numbered from 0.
  auto actions = m.rows(
      "SELECT i.id, i.body, a.name, i.due_date, i.position, i.origin FROM action_items i LEFT JOIN "
      "attendees a ON a.id = i.assignee_attendee_id ORDER BY i.origin, i.position");
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].text(1), "A Marina vai enviar o deck revisado até sexta.");
  EXPECT_EQ(actions[0].text(2), "Marina Costa");
  // Weekday names resolve against the meeting's date, Tuesday 4 March: sexta gives Friday the 7th,
  // and quarta below gives Wednesday the 5th. The first name in the line is enough to find the
  // attendee.
  EXPECT_EQ(actions[0].text(3), "2025-03-07");
  EXPECT_EQ(actions[0].i64(4), 0);
  EXPECT_EQ(actions[1].text(2), "Rafael Dias");
  EXPECT_EQ(actions[1].text(3), "2025-03-05");
  EXPECT_EQ(actions[1].i64(4), 1);
  EXPECT_EQ(actions[2].text(0), kept_action);

  // The audit detail counts what this run wrote, not what the note holds: the kept manual and
  // edited rows are left out. Decisions are counted apart from sections even though both live in
  // note_sections.
  EXPECT_EQ(m.row("SELECT detail FROM audit_events WHERE action = 'note.generated'").text(0),
            "sections=1 decisions=2 actions=2");
  EXPECT_EQ(m.row("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {m.id}).i64(0), 1);
}

TEST(Summarize, AnEmptyAnswerStillEndsInReview) {
  Meet m;
  // With no segments and only spaces in the rough notes, the fake has nothing to write. That
  // counts as success: the old generated section still goes, and the meeting moves on to review
  // instead of staying in processing.
  m.run("UPDATE notes SET rough_notes = '  '");
  m.section("summary", "generated", "[]", 0);
  auto result = jobs::summarize(m.app().generator(), m.job("summarize", json::object()));
  ASSERT_TRUE(result);
  EXPECT_EQ(m.row("SELECT status FROM meetings").text(0), "review");
  EXPECT_EQ(m.row("SELECT count(*) FROM note_sections").i64(0), 0);
  EXPECT_EQ(m.row("SELECT detail FROM audit_events").text(0), "sections=0 decisions=0 actions=0");
}

TEST(Summarize, AMeetingNoLongerProcessingIsLeftAlone) {
  // Each of these statuses means the work is finished, given up or unwanted. The job reports
  // success without writing, so the queue has nothing to retry, and revision 0 shows the note was
  // not touched.
  for (Status status : {Status::Review, Status::Failed, Status::Deleting}) {
    Meet m(status);
    m.segment("F", "Decidimos algo.");
    ASSERT_TRUE(jobs::summarize(m.app().generator(), m.job("summarize", json::object())));
    EXPECT_EQ(m.row("SELECT count(*) FROM note_sections").i64(0), 0);
    EXPECT_EQ(m.row("SELECT revision FROM notes").i64(0), 0);
  }
  // A meeting whose row is gone gets the same treatment: success, not an error.
  Meet gone;
  gone.run("DELETE FROM meetings");
  EXPECT_TRUE(jobs::summarize(gone.app().generator(), gone.job("summarize", json::object())));
}

TEST(Summarize, AMeetingDeletedWhileTheModelAnswersGetsNothing) {
  Meet m;
  m.segment("F", "Decidimos algo.");
  teststub::StubServer stub;
  m.use_stub(stub);
  auto answer = model_says({{"sections", json::array({json{{"heading", "H"}, {"body", "B"}}})}});
  answer.held = true;  // until the meeting is deleted
  stub.push(answer);
  // Summarize blocks until the model answers, so it runs on another thread while this one changes
  // the meeting.
  auto step = std::async(std::launch::async,
                         [&] { return jobs::summarize(m.app().generator(), m.job("summarize", json::object())); });
  // Once the request has arrived, the job is past its first look at the status. Changing the
  // status before that would only repeat the previous test; changing it now shows that the job
  // looks again before it writes.
  ASSERT_TRUE(stub.wait_for(1));
  m.run("UPDATE meetings SET status = 'deleting'");
  stub.release();
  auto result = step.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(m.row("SELECT count(*) FROM note_sections").i64(0), 0);
  // The finished job must not overwrite deleting with review, which would bring back a meeting on
  // its way out.
  EXPECT_EQ(m.row("SELECT status FROM meetings").text(0), "deleting");
}

TEST(Summarize, AModelFailureFollowsTheRetryRule) {
  Meet m;
  m.segment("F", "Decidimos algo.");
  teststub::StubServer stub;
  m.use_stub(stub);
  // Two kinds of failure in order: a 503, which may pass and is retried, then a successful reply
  // whose content is not the agreed JSON, which is final.
  stub.push({.status = 503, .body = "busy"});
  stub.push(
      {.status = 200, .body = json{{"choices", json::array({json{{"message", {{"content", "não sei"}}}}})}}.dump()});
  // Goes through the real queue, because run_one is what turns a handler's error into a retry or a
  // failure.
  ASSERT_TRUE(jobs::enqueue(*m.t->conn(), kOwner, m.id, "summarize", "summarize:cap", {{"capture_id", "cap"}}, kNow));

  ASSERT_TRUE(jobs::run_one(m.app()));
  auto job = m.row("SELECT state, last_error FROM jobs");
  EXPECT_EQ(job.text(0), "retrying");
  EXPECT_EQ(job.text(1), "O provedor de resumo recusou a chamada. (HTTP 503)");
  // While a retry is pending the meeting stays in processing, which summarize requires; any other
  // status would turn the second attempt into a no-op.
  EXPECT_EQ(m.row("SELECT status FROM meetings").text(0), "processing");

  // Moves the clock past the retry delay; the second run_one has to find the job due again.
  m.t.clock->advance(10s);
  ASSERT_TRUE(jobs::run_one(m.app()));
  job = m.row("SELECT state, last_error FROM jobs");
  EXPECT_EQ(job.text(0), "failed");
  EXPECT_EQ(job.text(1), "O resumo não veio no formato combinado.");
  auto meeting = m.row("SELECT status, status_detail FROM meetings");
  EXPECT_EQ(meeting.text(0), "failed");
  // The job's own message is wrapped in a sentence for the user, so changing the error text
  // changes this one too.
  EXPECT_EQ(meeting.text(1), "O resumo falhou: O resumo não veio no formato combinado. Suas notas estão salvas.");
  EXPECT_EQ(m.row("SELECT count(*) FROM note_sections").i64(0), 0);
}

TEST(Summarize, TheModelsCitationsAreCheckedBeforeAnythingIsStored) {
  Meet m;
  auto ana = m.attendee("Ana Souza");
  m.segment("F", "um");
  m.segment("F", "dois");
  teststub::StubServer stub;
  m.use_stub(stub);
  // seg-9 does not exist. The section loses that citation and keeps seg-1; the first decision has
  // no other source and is dropped whole; the repeated seg-0 in the second is stored once.
  stub.push(model_says({
      {"sections", json::array({json{{"heading", "H"}, {"body", "corpo"}, {"segment_ids", {"seg-9", "seg-1"}}}})},
      {"decisions", json::array({json{{"text", "inventada"}, {"segment_ids", {"seg-9"}}},
                                 json{{"text", "real"}, {"segment_ids", {"seg-0", "seg-0"}}}})},
      {"action_items",
       json::array(
           {json{{"text", "sem fonte"}, {"assignee", "Ana Souza"}},
            json{{"text", "fazer"}, {"assignee", "ana"}, {"due_date", "2025-02-30"}, {"segment_ids", {"seg-1"}}},
            json{{"text", "outra"}, {"assignee", "Carlos"}, {"due_date", "2025-3-9"}, {"segment_ids", {"seg-0"}}}})},
  }));
  ASSERT_TRUE(jobs::summarize(m.app().generator(), m.job("summarize", json::object())));
  auto sections = m.rows("SELECT kind, body, source_segment_ids FROM note_sections ORDER BY position");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].text(2), "[\"seg-1\"]");
  EXPECT_EQ(sections[1].text(1), "real");
  EXPECT_EQ(sections[1].text(2), "[\"seg-0\"]");
  auto actions = m.rows("SELECT body, assignee_attendee_id, due_date FROM action_items ORDER BY position");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].text(1), ana);
  EXPECT_TRUE(actions[0].is_null(2));
  EXPECT_TRUE(actions[1].is_null(1));
  EXPECT_EQ(actions[1].text(2), "2025-03-09");
}

// ---- regenerate ----

TEST(Regenerate, AgainstTheStubRewritesOneSectionOnly) {
  Meet m(Status::Review);
  m.segment("F", "um");
  m.segment("F", "dois");
  m.segment("F", "três");
  // Only a summary section can be regenerated, and its stored sources choose what the model sees,
  // here seg-0 and seg-1. The other two sections cite seg-2 and must come through unchanged.
  auto target = m.section("summary", "edited", "[\"seg-0\",\"seg-1\"]", 0, "Contexto");
  auto other = m.section("summary", "generated", "[\"seg-2\"]", 1, "Riscos");
  auto decision = m.section("decision", "generated", "[\"seg-2\"]", 2);
  // Separates the times, so the rewritten row shows 12:00:05 while an untouched one still shows
  // kNow.
  m.t.clock->advance(5s);

  teststub::StubServer stub;
  m.use_stub(stub);
  // The reply offers more than was asked: another heading, a second section and a decision. Only
  // the first section's body and its valid sources may be used.
  stub.push(model_says({
      {"sections",
       json::array({json{{"heading", "Outro título"}, {"body", "Texto novo"}, {"segment_ids", {"seg-2", "seg-1"}}},
                    json{{"heading", "Extra"}, {"body", "ignorada"}}})},
      {"decisions", json::array({json{{"text", "ignorada"}, {"segment_ids", {"seg-0"}}}})},
  }));
  auto result = jobs::regenerate(m.app().generator(), m.job("regenerate", {{"section_id", target}}));
  ASSERT_TRUE(result) << result.error().message;

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto user = user_json(seen[0]);
  EXPECT_EQ(user["only_heading"], "Contexto");
  ASSERT_EQ(user["transcript"].size(), 2u);
  EXPECT_EQ(user["transcript"][1]["id"], "seg-1");

  auto row = m.row(
      "SELECT heading, body, source_segment_ids, source_start_ms, source_end_ms, origin, updated_at, "
      "position FROM note_sections WHERE id = ?1",
      {target});
  EXPECT_EQ(row.text(0), "Contexto");
  EXPECT_EQ(row.text(1), "Texto novo");
  EXPECT_EQ(row.text(2), "[\"seg-1\"]");  // seg-2 is not among the section's sources
  // The span is recomputed from the surviving source alone: seg-1 runs from 6000 to 11500.
  EXPECT_EQ(row.i64(3), 6000);
  EXPECT_EQ(row.i64(4), 11500);
  // Regenerating gives up the edited mark, so a later summarize would replace this section like
  // any other generated one.
  EXPECT_EQ(row.text(5), "generated");
  EXPECT_EQ(row.text(6), "2025-03-04T12:00:05.000Z");
  EXPECT_EQ(row.i64(7), 0);
  EXPECT_EQ(m.row("SELECT body, updated_at FROM note_sections WHERE id = ?1", {other}).text(1), kNow);
  EXPECT_EQ(m.row("SELECT body FROM note_sections WHERE id = ?1", {decision}).text(0), "texto");
  EXPECT_EQ(m.row("SELECT count(*) FROM note_sections").i64(0), 3);
  EXPECT_EQ(m.row("SELECT count(*) FROM action_items").i64(0), 0);
  EXPECT_EQ(m.row("SELECT revision FROM notes").i64(0), 1);
  EXPECT_EQ(m.row("SELECT status FROM meetings").text(0), "review");
}

TEST(Regenerate, AnEmptyHeadingOrUnreadableSourcesAskForTheWholeTranscript) {
  Meet m(Status::Review);
  m.segment("F", "um");
  m.segment("F", "dois");
  // Sources that do not parse count as no sources, which leads to the whole transcript, and a
  // blank heading is sent to the model as Resumo.
  auto target = m.section("summary", "generated", "not json", 0, "");
  teststub::StubServer stub;
  m.use_stub(stub);
  stub.push(model_says({{"sections", json::array({json{{"body", "novo"}}})}}));
  ASSERT_TRUE(jobs::regenerate(m.app().generator(), m.job("regenerate", {{"section_id", target}})));
  auto user = user_json(stub.requests().at(0));
  EXPECT_EQ(user["only_heading"], "Resumo");
  EXPECT_EQ(user["transcript"].size(), 2u);
  auto row = m.row("SELECT heading, body, source_segment_ids, source_start_ms FROM note_sections");
  EXPECT_EQ(row.text(0), "");
  EXPECT_EQ(row.text(1), "novo");
  EXPECT_EQ(row.text(2), "[]");
  EXPECT_TRUE(row.is_null(3));
}

TEST(Regenerate, PermanentFailures) {
  {
    // A published note is closed to regeneration. The error is not retryable, since trying again
    // would meet the same status.
    Meet m(Status::Published);
    auto sid = m.section("summary", "generated", "[]", 0);
    auto r = jobs::regenerate(m.app().generator(), m.job("regenerate", {{"section_id", sid}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "A nota não está mais em revisão.");
    EXPECT_FALSE(r.error().retryable);
  }
  {
    Meet m(Status::Review);
    auto decision = m.section("decision", "manual", "[]", 0);
    // A decision's id, an id that is not a string and a missing id all end in the same message:
    // each fails to name an existing summary section.
    for (const json& payload : {json{{"section_id", decision}}, json{{"section_id", 7}}, json::object()}) {
      auto r = jobs::regenerate(m.app().generator(), m.job("regenerate", payload));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "A seção não existe mais.");
      EXPECT_FALSE(r.error().retryable);
    }
  }
  {
    Meet m(Status::Review);
    auto sid = m.section("summary", "generated", "[]", 0);
    // An answer without text is an error here, unlike in summarize, because accepting it would
    // blank out a section that already has a body.
    m.run("UPDATE notes SET rough_notes = ''");  // the fake then writes nothing
    auto r = jobs::regenerate(m.app().generator(), m.job("regenerate", {{"section_id", sid}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "O resumo não trouxe texto para esta seção.");
    EXPECT_FALSE(r.error().retryable);
  }
}

TEST(Regenerate, ASectionRemovedWhileTheModelAnswersIsLeftAlone) {
  Meet m(Status::Review);
  m.segment("F", "um");
  auto sid = m.section("summary", "generated", "[\"seg-0\"]", 0, "H");
  teststub::StubServer stub;
  m.use_stub(stub);
  auto answer = model_says({{"sections", json::array({json{{"body", "novo"}}})}});
  answer.held = true;  // until the section is removed
  stub.push(answer);
  auto step = std::async(std::launch::async, [&] {
    return jobs::regenerate(m.app().generator(), m.job("regenerate", {{"section_id", sid}}));
  });
  // The request has arrived, so the job has already read the section; deleting it now tests the
  // write at the end, not the lookup at the start.
  ASSERT_TRUE(stub.wait_for(1));
  m.run("DELETE FROM note_sections");
  stub.release();
  // Finding nothing left to update counts as success, and the note's revision is not raised for a
  // change that never happened.
  ASSERT_TRUE(step.get());
  EXPECT_EQ(m.row("SELECT revision FROM notes").i64(0), 0);
}

TEST(Regenerate, WithTheFakeTheBodyIsASummaryOfTheCitedLines) {
  Meet m(Status::Review);
  m.demo();
  // Cites two lines that are not neighbours, so the expected body shows that the fake saw just
  // those: its lead-in, then seg-1 and seg-3 in order, without seg-2 between them.
  auto sid = m.section("summary", "edited", "[\"seg-1\",\"seg-3\"]", 0, "Preço");
  ASSERT_TRUE(jobs::regenerate(m.app().generator(), m.job("regenerate", {{"section_id", sid}})));
  auto row = m.row("SELECT body, origin, source_segment_ids FROM note_sections");
  EXPECT_EQ(row.text(0),
            "Em resumo: Decidimos manter o piloto em quarenta e nove dólares por assento. Combinado: o beta abre "
            "para os dez primeiros clientes no dia quinze.");
  EXPECT_EQ(row.text(1), "generated");
  EXPECT_EQ(row.text(2), "[\"seg-1\",\"seg-3\"]");
}

}  // namespace
