// Recording over HTTP against the real server: capture actions, chunk upload, the status poll,
// transcription through a scripted speech API, and the signed audio links.
//
// Covers src/routes/capture.cpp and src/routes/audio.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "store/db.hpp"
#include "support/recording_support.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::create_meeting;
using testsupport::HeaderList;
using testsupport::http_call;
using testsupport::http_get;
using testsupport::http_post_form;
using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::post_as;
using testsupport::ServerDb;
using testsupport::ServerProcess;
using testsupport::sign_up;

// Asks the capture actions for their JSON answer. The same start, resume or stop posted without it
// is answered with a 303 redirect, or with the meeting page when refused.
const HeaderList kJson = {{"Accept", "application/json"}};

// `seq` is text rather than a number, so that a test can put something like "x7" in the path and
// see how the route treats it.
HttpResponse put_chunk(const ServerProcess& server, const Person& p, const std::string& meeting,
                       const std::string& capture, const std::string& seq, std::string body, HeaderList headers = {}) {
  testsupport::HttpRequest r;
  r.method = "PUT";
  r.path = "/meetings/" + meeting + "/capture/" + capture + "/chunks/" + seq;
  // A given list replaces the four defaults instead of being merged with them. A test that wants
  // one header missing repeats the others, and an empty list means the defaults, not a request
  // without headers.
  r.headers = p.headers(headers.empty() ? HeaderList{{"Content-Type", "audio/wav"},
                                                     {"X-CSRF-Token", p.csrf},
                                                     {"X-Offset-Ms", "0"},
                                                     {"Accept", "application/json"}}
                                        : headers);
  r.body = std::move(body);
  return http_call(server.url(), r);
}

// A body that doesn't parse is recorded as a failure, with its status and text, and the test goes
// on. The null value returned can still be indexed by key: `["error"]` then gives null, and the
// comparison fails instead of throwing.
json body_of(const HttpResponse& r) {
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.status << " " << r.body;
    return json();
  }
}

// Waits until the query's first value equals `want`.
::testing::AssertionResult wait_for_value(const ServerProcess& server, std::string_view sql,
                                          std::initializer_list<db::Value> params, const std::string& want) {
  const std::vector<db::Value> values(params);
  // A failed query and a missing row become texts instead of failures, so polling goes on while
  // the row doesn't exist yet and the message can tell the two apart. Values are compared as text,
  // so a count is awaited as "1".
  auto value = [&]() -> std::string {
    ServerDb d(server);
    auto r = d.c.query_opt(sql, values);
    // Two levels to unwrap: the outer result is false when the query failed, and the inner
    // optional is empty when it ran but found no row.
    if (!r) return fmt::format("(the query failed: {})", r.error().detail());
    return *r ? (*r)->text(0) : "(no row)";
  };
  // The last lambda runs the query again for the message, so the value shown may be newer than the
  // one last compared.
  return testsupport::eventually([&] { return value() == want; }, fmt::format("{} to give \"{}\"", sql, want),
                                 [&] { return fmt::format("\"{}\"; {}", value(), server.describe()); });
}

// A started recording: a meeting whose one attendee consented, and its capture id.
struct Started {
  std::string meeting;
  std::string capture;
};

// Uses EXPECT because googletest's ASSERT macros need a function that returns void. After a
// refused start the test therefore continues with whatever this returns.
Started start_recording(const ServerProcess& server, const Person& p) {
  Started s;
  s.meeting = create_meeting(server, p);
  auto r = post_as(server, p, "/meetings/" + s.meeting + "/capture/start", {{"consent", "yes"}}, kJson);
  EXPECT_EQ(r.status, 200) << r.body;
  // An answer without an id leaves `capture` empty, which a test can check before it builds chunk
  // paths from it.
  s.capture = body_of(r).value("id", "");
  return s;
}

// The steps share one meeting and depend on their order: the refusals must leave it startable, the
// consent then clears the way, and the conflicts at the end need the recording that was started.
TEST(RecordingRoutes, ConsentIsRefusedBeforeTheStart) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  std::string m = create_meeting(server, ana);
  // Bruno is added without his consent, which is what the second refusal below needs.
  ASSERT_EQ(post_as(server, ana, "/meetings/" + m + "/attendees", {{"name", "Bruno Lima"}}).status, 303);

  // Both conditions are unmet here, the sentence and Bruno's consent, and the answer names the
  // sentence, so that one is checked first. With "yes" posted next, the attendee is what remains.
  auto unticked = post_as(server, ana, "/meetings/" + m + "/capture/start", {}, kJson);
  EXPECT_EQ(unticked.status, 422);
  EXPECT_EQ(body_of(unticked)["error"], "Confirme a frase de consentimento antes de gravar.");
  auto missing = post_as(server, ana, "/meetings/" + m + "/capture/start", {{"consent", "yes"}}, kJson);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(body_of(missing)["error"], "Falta confirmar o consentimento de: Bruno Lima.");
  // The value counts, not just the field's presence: "nope" is treated like an unticked box, while
  // "yes" and the "on" used further down are accepted.
  auto plain = post_as(server, ana, "/meetings/" + m + "/capture/start", {{"consent", "nope"}});
  EXPECT_EQ(plain.status, 422);
  EXPECT_NE(plain.body.find("Confirme a frase de consentimento antes de gravar."), std::string::npos);
  EXPECT_NE(plain.body.find("data-start-form"), std::string::npos) << "the meeting page again, not the error page";

  // The server is new and Bruno is the one attendee added, so the query needs no WHERE.
  std::string aid = ServerDb(server).row("SELECT id FROM attendees").text(0);
  ASSERT_EQ(post_as(server, ana, "/meetings/" + m + "/attendees/" + aid + "/consent", {{"consent", "1"}}).status, 303);
  auto started = post_as(server, ana, "/meetings/" + m + "/capture/start", {{"consent", "on"}});
  EXPECT_EQ(started.status, 303);
  EXPECT_EQ(started.header("location"), "/meetings/" + m + "?ok=started");
  EXPECT_EQ(ServerDb(server).row("SELECT status FROM meetings").text(0), "live");

  // Consent is in order by now, so the refusal comes from the meeting's state: 409 instead of the
  // 422 above.
  auto again = post_as(server, ana, "/meetings/" + m + "/capture/start", {{"consent", "yes"}}, kJson);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body_of(again)["error"], "Esta reunião já foi gravada. Crie outra nota para uma nova gravação.");
  // A plain form's conflict draws the meeting page with the posted notes kept.
  auto plain_again = post_as(server, ana, "/meetings/" + m + "/capture/start",
                             {{"consent", "yes"}, {"rough_notes", "Rascunho que não se perde"}});
  EXPECT_EQ(plain_again.status, 409);
  EXPECT_NE(plain_again.body.find("Esta reunião já foi gravada."), std::string::npos);
  EXPECT_NE(plain_again.body.find("Rascunho que não se perde"), std::string::npos);

  // An unknown action is the not-found page, even without a session.
  auto restart = http_post_form(server.url(), "/meetings/" + m + "/capture/restart", "");
  EXPECT_EQ(restart.status, 404);
  EXPECT_NE(restart.body.find("Não encontrado."), std::string::npos);
  // Her session headers are sent but no token, so the 403 comes from the token check and not from
  // a missing sign-in.
  auto no_csrf = http_post_form(server.url(), "/meetings/" + m + "/capture/pause", "", ana.headers(kJson));
  EXPECT_EQ(no_csrf.status, 403);
}

// Chunk 0 is stored once and each later upload is a repeat or a refusal, so the single row counted
// at the end shows that none of them left a row behind.
TEST(RecordingRoutes, ChunksStoredDuplicateConflictAndRefused) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  Started s = start_recording(server, ana);
  ASSERT_FALSE(s.capture.empty());
  const std::string audio = "RIFF plain wave bytes of the first chunk";

  auto stored = put_chunk(server, ana, s.meeting, s.capture, "0", audio);
  EXPECT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(stored.body, R"({"result":"Stored","seq":0,"stopped":false})");
  // Sending the same bytes again under the same number succeeds, so a client that lost the first
  // answer can repeat the upload. Only the result word tells the two apart.
  auto duplicate = put_chunk(server, ana, s.meeting, s.capture, "0", audio);
  EXPECT_EQ(duplicate.status, 201);
  EXPECT_EQ(duplicate.body, R"({"result":"Duplicate","seq":0,"stopped":false})");
  // Same number, different bytes: the first content stays and the upload is a conflict.
  auto other = put_chunk(server, ana, s.meeting, s.capture, "0", "other bytes");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(body_of(other)["error"], "Esse trecho já chegou com outro conteúdo.");

  const HeaderList no_accept{{"Content-Type", "audio/wav"}, {"X-CSRF-Token", ana.csrf}, {"X-Offset-Ms", "0"}};
  // 2000 is a well-formed number outside the permitted range, hence 422 with a text. "x7" further
  // down is no number at all and gets 400.
  auto out_of_range = put_chunk(server, ana, s.meeting, s.capture, "2000", "x", no_accept);
  EXPECT_EQ(out_of_range.status, 422);
  EXPECT_EQ(body_of(out_of_range)["error"], "Número de trecho fora do limite.") << "JSON whatever the Accept";
  // A missing offset is answered with the same text as a sequence number out of range, so the
  // message alone doesn't tell which of the two was at fault.
  auto no_offset = put_chunk(server, ana, s.meeting, s.capture, "1", "x",
                             {{"Content-Type", "audio/wav"}, {"X-CSRF-Token", ana.csrf}});
  EXPECT_EQ(no_offset.status, 422);
  EXPECT_EQ(body_of(no_offset)["error"], "Número de trecho fora do limite.");
  auto wrong_type = put_chunk(server, ana, s.meeting, s.capture, "1", "x",
                              {{"Content-Type", "video/mp4"}, {"X-CSRF-Token", ana.csrf}, {"X-Offset-Ms", "0"}});
  EXPECT_EQ(wrong_type.status, 422);
  EXPECT_EQ(body_of(wrong_type)["error"], "Formato de áudio não aceito.");
  auto no_csrf =
      put_chunk(server, ana, s.meeting, s.capture, "1", "x", {{"Content-Type", "audio/wav"}, {"X-Offset-Ms", "0"}});
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(body_of(no_csrf)["error"], "Este formulário expirou. Recarregue a página e tente de novo.");
  // The token is right and the other headers are those of an accepted upload, so the foreign
  // Origin alone causes this 403.
  auto foreign = put_chunk(server, ana, s.meeting, s.capture, "1", "x",
                           {{"Content-Type", "audio/wav"},
                            {"X-CSRF-Token", ana.csrf},
                            {"X-Offset-Ms", "0"},
                            {"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  auto bad_seq = put_chunk(server, ana, s.meeting, s.capture, "x7", "x");
  EXPECT_EQ(bad_seq.status, 400);
  // Two size limits apply. A body of 2,004,097 bytes is turned away with 413, while 2,000,001
  // bytes pass that limit and meet the chunk's own check, which answers 422 with a text. The 2 MB
  // are decimal: 2,000,001 is refused although it is less than 2,097,152.
  auto too_big = put_chunk(server, ana, s.meeting, s.capture, "1", std::string(2'004'097, 'a'));
  EXPECT_EQ(too_big.status, 413);
  auto over_two_mb = put_chunk(server, ana, s.meeting, s.capture, "1", std::string(2'000'001, 'a'));
  EXPECT_EQ(over_two_mb.status, 422);
  EXPECT_EQ(body_of(over_two_mb)["error"], "O trecho de áudio está vazio ou passou de 2 MB.");

  // Built by hand because `put_chunk` takes its headers from a signed-in person.
  testsupport::HttpRequest anonymous{"PUT",
                                     "/meetings/" + s.meeting + "/capture/" + s.capture + "/chunks/1",
                                     {{"Accept", "application/json"}, {"Content-Type", "audio/wav"}},
                                     "x"};
  auto unsigned_in = http_call(server.url(), anonymous);
  EXPECT_EQ(unsigned_in.status, 401);
  EXPECT_TRUE(body_of(unsigned_in).contains("error"));

  Person bia = sign_up(server, "bia@example.com");
  // Bia is signed in and sends her own valid token. She gets 404 rather than 403, so the answer
  // doesn't confirm that the meeting exists.
  auto stranger = put_chunk(server, bia, s.meeting, s.capture, "1", "x");
  EXPECT_EQ(stranger.status, 404);

  // The object on disk is sealed.
  ServerDb d(server);
  EXPECT_EQ(d.row("SELECT count(*) FROM audio_chunks").i64(0), 1);
  const std::string key = d.row("SELECT object_key FROM audio_chunks").text(0);
  const std::string object = testsupport::read_file(server.data_dir() / "objects" / key);
  // The stored object is 28 bytes longer than what was sent: the 40 bytes of `audio` become 68.
  // The next check makes sure that the plain text can't be found in them.
  EXPECT_EQ(object.size(), audio.size() + 28);
  EXPECT_EQ(object.find("plain wave bytes"), std::string::npos);
}

// One capture goes through pause, resume and three stops. Repeating a pause is a conflict, while
// repeating a stop is a success that changes nothing.
TEST(RecordingRoutes, PauseResumeStopTwiceAndTheStatusPoll) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  Started s = start_recording(server, ana);
  const std::string base = "/meetings/" + s.meeting;

  auto fresh = http_get(server.url(), base + "/status.json", ana.headers());
  EXPECT_EQ(fresh.status, 200);
  // Comparing the whole body also fixes the field order and the null `detail` of a meeting that is
  // still being recorded.
  EXPECT_EQ(fresh.body, R"({"status":"live","detail":null,"transcribed":0,"total":0,"regenerating":0})");
  ASSERT_EQ(put_chunk(server, ana, s.meeting, s.capture, "0", "zero").status, 201);

  auto paused = post_as(server, ana, base + "/capture/pause", {}, kJson);
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(body_of(paused)["state"], "paused");
  auto twice = post_as(server, ana, base + "/capture/pause", {}, kJson);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(body_of(twice)["error"], "A gravação já está nesse estado.");
  auto resumed = post_as(server, ana, base + "/capture/resume", {});
  EXPECT_EQ(resumed.status, 303);
  EXPECT_EQ(resumed.header("location"), base + "?ok=resumed");

  // `sent=all` declares that the browser holds no more audio. The redirect then carries
  // `ok=stopped`; without the field, a first stop gets `ok=stopped-waiting`, as the next test
  // shows.
  auto first = post_as(server, ana, base + "/capture/stop", {{"sent", "all"}}, kJson);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"status":"queued","redirect":")" + base + R"(?ok=stopped"})");
  auto second = post_as(server, ana, base + "/capture/stop", {}, kJson);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(body_of(second)["status"], "already_stopped");
  auto plain = post_as(server, ana, base + "/capture/stop", {});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.header("location"), base + "?ok=stopped");
  // Three stops were posted, yet there must be one job, or the recording would be transcribed more
  // than once.
  EXPECT_EQ(ServerDb(server).row("SELECT count(*) FROM jobs WHERE kind = 'transcribe'").i64(0), 1);

  // The meeting's status reads "processing" although its job is still queued; `detail` carries the
  // difference. The total of 1 is the chunk uploaded before the pause.
  auto polled = http_get(server.url(), base + "/status.json", ana.headers());
  EXPECT_EQ(
      polled.body,
      R"({"status":"processing","detail":"Na fila para transcrever.","transcribed":0,"total":1,"regenerating":0})");
  Person bia = sign_up(server, "bia@example.com");
  auto theirs = http_get(server.url(), base + "/status.json", bia.headers());
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(body_of(theirs)["error"], "Não encontrado.");
  auto anonymous = http_get(server.url(), base + "/status.json", kJson);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_TRUE(body_of(anonymous).contains("error"));
}

// A stop pressed in another browser: the capture still takes the audio recorded before it, says
// so to the tab that sends it, drops what was recorded after it (410), and the transcription
// waits, saying why, until the recording browser says that everything it held is sent.
TEST(RecordingRoutes, AStopElsewhereWaitsForTheAudioRecordedBeforeIt) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  Started s = start_recording(server, ana);
  const std::string base = "/meetings/" + s.meeting;
  ASSERT_EQ(put_chunk(server, ana, s.meeting, s.capture, "0", "zero").status, 201);
  // No `sent` field here, which makes this a stop from a browser that can't vouch for the audio
  // held elsewhere.
  auto stopped = post_as(server, ana, base + "/capture/stop", {}, kJson);
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"status":"queued","redirect":")" + base + R"(?ok=stopped-waiting"})")
      << "the flash does not say that the transcription is queued";
  // Polls anew on each call, so the text can be compared before and after the recording browser
  // reports that it is done.
  auto detail = [&] { return body_of(http_get(server.url(), base + "/status.json", ana.headers()))["detail"]; };
  EXPECT_EQ(detail(),
            "Ainda está chegando o áudio gravado em outra aba ou aparelho; a transcrição começa quando ele "
            "chegar.");

  // The default offset of 0 ms places this chunk before the stop, so it is stored, and `stopped`
  // tells the sending tab that the recording has ended.
  auto late = put_chunk(server, ana, s.meeting, s.capture, "1", "one");
  EXPECT_EQ(late.status, 201) << late.body;
  EXPECT_EQ(late.body, R"({"result":"Stored","seq":1,"stopped":true})");
  // 21,600,000 ms is six hours, far past the length of a capture started moments ago, so the chunk
  // counts as recorded after the stop.
  auto after = put_chunk(server, ana, s.meeting, s.capture, "2", "two",
                         {{"Content-Type", "audio/wav"}, {"X-CSRF-Token", ana.csrf}, {"X-Offset-Ms", "21600000"}});
  EXPECT_EQ(after.status, 410);
  EXPECT_EQ(body_of(after)["error"], "Este trecho foi gravado depois da parada e fica fora da gravação.");

  // The status says that nothing was left to stop, but the post still matters: its `sent=all` ends
  // the wait and makes the job due.
  auto done = post_as(server, ana, base + "/capture/stop", {{"sent", "all"}}, kJson);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(body_of(done)["status"], "already_stopped");
  EXPECT_EQ(detail(), "Na fila para transcrever.");
  ServerDb d(server);
  EXPECT_EQ(d.row("SELECT count(*) FROM audio_chunks").i64(0), 2);
  // The times are compared as text, which works because timestamps in this fixed-width form sort
  // in time order.
  EXPECT_EQ(d.row("SELECT count(*) FROM jobs WHERE kind = 'transcribe' AND run_after <= strftime('%Y-%m-%dT%H:%M:"
                  "%fZ', 'now')")
                .i64(0),
            1)
      << "due at once";
}

// A stop that the browser kept (its tab closed, or its link lost, in the middle of the stop) and
// that a later page of hers posts: taken from her alone, with her token, for the capture it names,
// and the recording ends at the length recorded when it was pressed, not when it came.
TEST(RecordingRoutes, AStopPostedLateIsTakenFromItsOwnerForItsCapture) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  Person bia = sign_up(server, "bia@example.com");
  Started s = start_recording(server, ana);
  Started hers = start_recording(server, bia);
  const std::string stop = "/meetings/" + s.meeting + "/capture/stop";
  ASSERT_EQ(put_chunk(server, ana, s.meeting, s.capture, "0", "zero").status, 201);
  // Reads the database afresh each time, so every refusal below can be followed by a check that
  // the capture is still running.
  auto state = [&] { return ServerDb(server).row("SELECT state FROM captures WHERE id = ?1", {s.capture}).text(0); };

  struct Refused {
    const char* name;
    const Person* who;
    std::vector<std::pair<std::string, std::string>> form;
    bool csrf;
    long status;
    std::string error;
  };
  // Each case spoils one thing in an otherwise acceptable stop: the account, the token, the
  // capture's id or the length. `who` points at the two people above, who outlive the table.
  const Refused refused[] = {
      {"another account", &bia, {{"capture", s.capture}, {"at", "0"}}, true, 404, "Não encontrado."},
      {"without her token",
       &ana,
       {{"capture", s.capture}, {"at", "0"}},
       false,
       403,
       "Este formulário expirou. Recarregue a página e tente de novo."},
      {"another meeting's capture",
       &ana,
       {{"capture", hers.capture}, {"at", "0"}},
       true,
       409,
       "Não há gravação para parar."},
      {"a length that is no number",
       &ana,
       {{"capture", s.capture}, {"at", "1.5"}},
       true,
       422,
       "O tempo gravado até a parada é inválido."},
      {"a negative length",
       &ana,
       {{"capture", s.capture}, {"at", "-1"}},
       true,
       422,
       "O tempo gravado até a parada é inválido."},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    // Both branches post the same fields with the same session. `post_as` adds the token and
    // `http_post_form` doesn't, which is the whole difference behind `csrf`.
    auto answer = r.csrf ? post_as(server, *r.who, stop, r.form, kJson)
                         : http_post_form(server.url(), stop, testsupport::form_body(r.form), r.who->headers(kJson));
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_EQ(body_of(answer)["error"], r.error);
    // Checked within the loop, since one refusal that stopped the capture would falsify the cases
    // after it and the accepted stop below.
    EXPECT_EQ(state(), "recording");
  }

  auto taken = post_as(server, ana, stop, {{"capture", s.capture}, {"at", "0"}, {"sent", "all"}}, kJson);
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(body_of(taken)["status"], "queued");
  ServerDb d(server);
  // The difference of two Julian days is in days, and 86,400,000 turns it into milliseconds;
  // without the pauses it is the recorded length. With `at` 0 it must be 0, within 1 ms for
  // floating-point rounding. Had the stop been dated by its arrival, the time taken by the upload
  // and the refused posts would show up here.
  auto c = d.row(
      "SELECT state, (julianday(stopped_at) - julianday(started_at)) * 86400000.0 - paused_ms FROM captures "
      "WHERE id = ?1",
      {s.capture});
  EXPECT_EQ(c.text(0), "stopped");
  EXPECT_NEAR(c.f64(1), 0.0, 1.0) << "recorded up to the press";
  EXPECT_EQ(d.row("SELECT count(*) FROM jobs WHERE kind = 'transcribe' AND run_after <= strftime('%Y-%m-%dT%H:%M:"
                  "%fZ', 'now')")
                .i64(0),
            1)
      << "due at once";
  auto again = post_as(server, ana, stop, {{"capture", s.capture}, {"at", "0"}, {"sent", "all"}}, kJson);
  EXPECT_EQ(body_of(again)["status"], "already_stopped");
  // Bia's capture id was posted to Ana's meeting above, and her own recording must have gone on
  // regardless.
  EXPECT_EQ(ServerDb(server).row("SELECT state FROM captures WHERE id = ?1", {hers.capture}).text(0), "recording");
}

// The worker transcribes through a scripted OpenAI-compatible server.
struct WithStubSpeech {
  // The order of the members matters: the server's settings need the stub's URL, and `ana` needs a
  // running server to sign up on. Destruction runs in reverse, so the server goes before the stub
  // that it calls.
  teststub::StubServer stub;
  ServerProcess server;
  Person ana;

  WithStubSpeech()
      : server({{"TALLYROOM_WORKER", "1"},
                {"TALLYROOM_SPEECH_PROVIDER", "openai"},
                {"TALLYROOM_OPENAI_BASE_URL", stub.url("/v1")},
                {"TALLYROOM_OPENAI_API_KEY", "sk-test"},
                {"TALLYROOM_SPEECH_TIMEOUT_MS", "5000"}}),
        ana(sign_up(server, "ana@example.com")) {}

  // Stops with `sent=all`, which makes the job due at once. The stub's answers must therefore be
  // set before this is called, or the worker may call a stub that has no script yet.
  Started recorded(int chunks) {
    Started s = start_recording(server, ana);
    for (int seq = 0; seq < chunks; ++seq)
      EXPECT_EQ(
          put_chunk(server, ana, s.meeting, s.capture, std::to_string(seq), "chunk " + std::to_string(seq)).status,
          201);
    EXPECT_EQ(post_as(server, ana, "/meetings/" + s.meeting + "/capture/stop", {{"sent", "all"}}, kJson).status, 200);
    return s;
  }
};

TEST(RecordingRoutes, WithTheStubProviderTheMeetingReachesTheSummaryStep) {
  WithStubSpeech w;
  // The top-level text is empty, so the transcript has to come from `segments`. One segment per
  // answer and one answer per chunk give the two rows counted below.
  teststub::Answer ok{.status = 200,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = R"({"text":"","segments":[{"start":0,"end":1.5,"text":"Bom dia.","speaker":"A"}]})"};
  w.stub.push(ok);
  w.stub.push(ok);
  Started s = w.recorded(2);
  // An ASSERT, because the counts below are read once, without waiting, and mean nothing until the
  // job is done.
  ASSERT_TRUE(wait_for_value(w.server, "SELECT state FROM jobs WHERE kind = 'transcribe'", {}, "succeeded"));
  EXPECT_TRUE(wait_for_value(w.server, "SELECT count(*) FROM jobs WHERE kind = 'summarize'", {}, "1"));
  ServerDb d(w.server);
  EXPECT_EQ(d.row("SELECT count(*) FROM transcript_segments").i64(0), 2);
  EXPECT_EQ(d.row("SELECT count(*) FROM audio_chunks WHERE transcribed_at IS NOT NULL").i64(0), 2);
  auto polled = body_of(http_get(w.server.url(), "/meetings/" + s.meeting + "/status.json", w.ana.headers()));
  EXPECT_EQ(polled["transcribed"], 2);
  EXPECT_EQ(polled["total"], 2);

  auto seen = w.stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The path continues the `/v1` of the configured base URL. The requests must also arrive in
  // chunk order: 0 first, then 1.
  EXPECT_EQ(seen[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_NE(seen[0].body.find("chunk 0"), std::string::npos) << "the provider gets the opened audio";
  EXPECT_NE(seen[1].body.find("chunk 1"), std::string::npos);
}

TEST(RecordingRoutes, AProviderOutageIsRetriedWithItsText) {
  WithStubSpeech w;
  // No answers are pushed in this test, so each call gets the 503, however often the worker tries.
  w.stub.set_fallback({.status = 503, .body = "busy"});
  Started s = w.recorded(1);
  // The meeting's detail is written last; wait for it rather than for the job's state.
  ASSERT_TRUE(wait_for_value(
      w.server, "SELECT status_detail FROM meetings", {},
      "O provedor de fala recusou a chamada. (HTTP 503) Nova tentativa em 5 s (1 de 5). Suas notas estão salvas."));
  ServerDb d(w.server);
  // An outage leaves the job waiting for its next try and the meeting in processing. The job and
  // the chunk keep the bare provider error; the wait and the count of tries are added in the
  // meeting's detail alone.
  EXPECT_EQ(d.row("SELECT state FROM jobs WHERE kind = 'transcribe'").text(0), "retrying");
  EXPECT_EQ(d.row("SELECT last_error FROM jobs WHERE kind = 'transcribe'").text(0),
            "O provedor de fala recusou a chamada. (HTTP 503)");
  EXPECT_EQ(d.row("SELECT status FROM meetings").text(0), "processing");
  EXPECT_EQ(d.row("SELECT last_error FROM audio_chunks").text(0), "O provedor de fala recusou a chamada. (HTTP 503)");
  (void)s;
}

// A 400 ends the job at once, where the 503 above leads to another try. The detail wraps the
// provider's text between a sentence start and the reassurance about the notes.
TEST(RecordingRoutes, ARefusedRequestFailsTheMeetingWithItsText) {
  WithStubSpeech w;
  w.stub.set_fallback({.status = 400, .body = "bad audio"});
  Started s = w.recorded(1);
  ASSERT_TRUE(wait_for_value(w.server, "SELECT status FROM meetings WHERE id = ?1", {s.meeting}, "failed"));
  auto polled = body_of(http_get(w.server.url(), "/meetings/" + s.meeting + "/status.json", w.ana.headers()));
  EXPECT_EQ(polled["status"], "failed");
  EXPECT_EQ(polled["detail"],
            "A transcrição parou: O provedor de fala recusou a chamada. (HTTP 400) Suas notas estão salvas.");
  EXPECT_EQ(ServerDb(w.server).row("SELECT state FROM jobs WHERE kind = 'transcribe'").text(0), "failed");
}

TEST(RecordingRoutes, ASignedLinkPlaysTheChunkOnlyForItsUser) {
  // Declared before the S3 server that uses its path, so the directory outlives it.
  testsupport::TempDir bucket;
  testsupport::S3rver s3(bucket.path(), "tallyroom-audio");
  ASSERT_EQ(s3.error(), "");
  // Chunks in an S3-compatible bucket this time.
  ServerProcess server({{"TALLYROOM_S3_ENDPOINT", s3.endpoint()},
                        {"TALLYROOM_S3_BUCKET", "tallyroom-audio"},
                        {"TALLYROOM_S3_REGION", "us-east-1"},
                        {"TALLYROOM_S3_ACCESS_KEY_ID", "S3RVER"},
                        {"TALLYROOM_S3_SECRET_ACCESS_KEY", "S3RVER"}});
  Person ana = sign_up(server, "ana@example.com");
  Started s = start_recording(server, ana);
  const std::string audio = "the first chunk's audio";
  // Sent as WebM instead of the helper's default WAV, so the content type seen on playback proves
  // that the chunk's own type was kept.
  ASSERT_EQ(put_chunk(server, ana, s.meeting, s.capture, "0", audio,
                      {{"Content-Type", "audio/webm"}, {"X-CSRF-Token", ana.csrf}, {"X-Offset-Ms", "0"}})
                .status,
            201);
  EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "objects")) << "nothing stored locally";

  auto link = http_get(server.url(), "/meetings/" + s.meeting + "/audio/0", ana.headers());
  ASSERT_EQ(link.status, 303) << link.body;
  const std::string target = link.header("location").value_or("");
  // The redirect leads back to this server and not to the bucket, so the playback request still
  // carries a session that can be checked.
  ASSERT_TRUE(target.starts_with("/objects/")) << target;
  EXPECT_EQ(link.body, "");

  auto played = http_get(server.url(), target, ana.headers());
  ASSERT_EQ(played.status, 200) << played.body;
  // The exact bytes uploaded come back, having travelled through the bucket.
  EXPECT_EQ(played.body, audio);
  EXPECT_EQ(played.header("content-type"), "audio/webm");
  EXPECT_EQ(played.header("content-disposition"), R"(attachment; filename="trecho.audio")");
  EXPECT_EQ(played.header("cache-control"), "private, no-store");

  std::string changed = target;
  // An 'a' becomes 'b' and anything else becomes 'a', so the changed link is certain to differ
  // from the signed one.
  changed[changed.size() - 3] = changed[changed.size() - 3] == 'a' ? 'b' : 'a';
  EXPECT_EQ(http_get(server.url(), changed, ana.headers()).status, 404);
  Person bia = sign_up(server, "bia@example.com");
  // The link is intact and Bia is signed in, so this 404 shows that a link works for the user it
  // was made for and not for whoever holds it.
  EXPECT_EQ(http_get(server.url(), target, bia.headers()).status, 404);
  EXPECT_EQ(http_get(server.url(), "/meetings/" + s.meeting + "/audio/0", bia.headers()).status, 404);
  // Chunk 1 was not uploaded, hence 404; "x" isn't a number, hence 400.
  EXPECT_EQ(http_get(server.url(), "/meetings/" + s.meeting + "/audio/1", ana.headers()).status, 404);
  EXPECT_EQ(http_get(server.url(), "/meetings/" + s.meeting + "/audio/x", ana.headers()).status, 400);
  auto anonymous = http_get(server.url(), target);
  // Without a session and without asking for JSON, the answer is a redirect to the login page,
  // which is told where to return.
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_TRUE(anonymous.header("location").value_or("").starts_with("/login?next="));
}

// Many uploads at once over HTTP: one row per sequence number and no object without its row.
TEST(RecordingRoutes, ParallelUploadsLeaveOneRowPerSeqAndNoOrphanedObject) {
  ServerProcess server;
  Person ana = sign_up(server, "ana@example.com");
  Started s = start_recording(server, ana);
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each writes its own element without a lock and nothing
  // is reallocated under them.
  std::vector<long> statuses(16, 0);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const int seq = i % 4;  // four uploads of each of four sequence numbers
      // Each number gets two different bodies, twice each. For number 1, uploads 1 and 9 send
      // "same 1" while 5 and 13 send "other 1". Whichever body comes first wins, its twin is a
      // duplicate with 201, and the other two are conflicts with 409.
      const std::string body = i % 8 < 4 ? "same " + std::to_string(seq) : "other " + std::to_string(seq);
      statuses[i] = put_chunk(server, ana, s.meeting, s.capture, std::to_string(seq), body).status;
    });
  }
  // The statuses may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (long status : statuses) EXPECT_TRUE(status == 201 || status == 409) << status;

  ServerDb d(server);
  EXPECT_EQ(d.row("SELECT count(*) FROM audio_chunks").i64(0), 4);
  EXPECT_EQ(d.row("SELECT count(DISTINCT seq) FROM audio_chunks").i64(0), 4);
  std::vector<std::string> keys;
  // Sorted by the database just as `files` is sorted below, so the two lists can be compared
  // directly.
  auto rows = d.c.query("SELECT object_key FROM audio_chunks ORDER BY object_key");
  ASSERT_TRUE(rows);
  for (auto& r : *rows) keys.push_back(r.text(0));
  std::vector<std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(server.data_dir() / "objects"))
    if (e.is_regular_file())
      files.push_back(std::filesystem::relative(e.path(), server.data_dir() / "objects").string());
  std::sort(files.begin(), files.end());
  // Equality covers both directions: a losing upload that left its object behind adds a file
  // without a key, and a row whose object is gone adds a key without a file.
  EXPECT_EQ(files, keys);
}

}  // namespace
