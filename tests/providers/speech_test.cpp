/*
 * Covers the way a recorded clip becomes a transcript, from decoding a reply body to a whole HTTP
 * exchange with a local stub server. The reply tests hand a body and an offset straight to the
 * decoder. The request tests queue an answer first, then transcribe a clip through a provider
 * aimed at the stub, and compare the result or the request that the stub recorded. The last test
 * uses the in-memory fake, where queued outcomes are used up before the built-in script resumes.
 * Failures are compared by exact message, so the Portuguese texts are part of what is being held
 * fixed.
 */
#include "providers/speech.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/stub_server.hpp"

namespace {

using namespace std::chrono_literals;
using outbound::ProviderErrorKind;
using providers::speech::Clip;
using providers::speech::FakeOutcome;
using providers::speech::FakeSpeech;
using providers::speech::Heard;
using providers::speech::OpenAiSpeech;
using providers::speech::Transcript;
using teststub::StubServer;

// Times too large for 64-bit milliseconds are expected to stop at this value instead of wrapping
// to a negative one.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Shared because the decoder tests and the HTML page case must give the same message: a malformed
// body is reported alike whether it is decoded directly or arrives over HTTP.
const std::string kFormat = "O provedor de fala devolveu um formato inesperado.";

// The zero byte and 0xFF are there on purpose: code that treated the audio as a C string or as
// UTF-8 text would change these bytes, and the multipart test would notice.
const std::vector<std::uint8_t>& audio() {
  static const std::vector<std::uint8_t> bytes{'R', 'I', 'F', 'F', 0, 1, 2, 0xFF, 'x'};
  return bytes;
}

// The sequence number ends up in the uploaded file name, as in chunk-7.wav, and the offset in
// milliseconds is added to the times in the reply.
Clip clip(std::string type = "audio/wav", std::int64_t seq = 7, std::int64_t offset = 0) {
  return Clip{audio(), std::move(type), "pt-BR", seq, offset};
}

// A key can be absent or empty as well as set, which is why it is an optional string. The provider
// holds the stub's address, so the stub must still be running when transcribe is called.
OpenAiSpeech provider(const StubServer& stub, std::string base_path = "/v1", std::optional<std::string> key = "sk-test",
                      std::chrono::milliseconds timeout = testsupport::patient(5000ms)) {
  return OpenAiSpeech{stub.url(base_path), "whisper-1", std::move(key), timeout, outbound::http_client()};
}

teststub::Answer json_answer(std::string body) {
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// ---- the reply ----

TEST(SpeechReply, ConversionTable) {
  // Expected times are the offset plus the seconds turned into milliseconds. With offset 15000,
  // start 2.0 gives 17000; end 1.5 would give 16500, before the start, so it is raised to 17000.
  // In the last row the start is about 9.2e18 milliseconds, at the very edge of the 64-bit range,
  // so it has to saturate, and the end of 0 is then raised to that same maximum.
  struct Case {
    const char* why;
    std::string body;
    std::int64_t offset;
    Transcript want;
  } cases[] = {
      {"no segments: the whole text at the offset",
       R"({"text":"  olá  ","segments":[]})",
       30000,
       {{"Falante", "olá", 30000, 30000}}},
      {"no segments key at all", R"({"text":"oi"})", 5, {{"Falante", "oi", 5, 5}}},
      {"blank segments and blank text: silence", R"({"text":" ","segments":[{"start":0,"end":1,"text":"  "}]})", 0, {}},
      {"empty object", "{}", 0, {}},
      {"negative start raised to 0",
       R"({"segments":[{"start":-0.4,"end":1.2,"text":"a"}]})",
       15000,
       {{"Falante", "a", 15000, 16200}}},
      {"end before start raised to it",
       R"({"segments":[{"start":2.0,"end":1.5,"text":"b"}]})",
       15000,
       {{"Falante", "b", 17000, 17000}}},
      {"half a millisecond rounds away from zero",
       R"({"segments":[{"start":0.0005,"end":0.0015,"text":"c"}]})",
       0,
       {{"Falante", "c", 1, 2}}},
      {"integers are numbers", R"({"segments":[{"start":1,"end":2,"text":"d"}]})", 0, {{"Falante", "d", 1000, 2000}}},
      {"speaker kept exactly, null and missing stand in",
       R"({"segments":[{"start":0,"end":1,"text":"e","speaker":" SPEAKER_1 "},{"start":0,"end":1,"text":"f","speaker":null},{"start":0,"end":1,"text":"g","speaker":""},{"start":0,"end":1,"text":"h"}]})",
       0,
       {{" SPEAKER_1 ", "e", 0, 1000}, {"Falante", "f", 0, 1000}, {"", "g", 0, 1000}, {"Falante", "h", 0, 1000}}},
      {"segments win over the text; unknown keys ignored",
       R"({"task":"transcribe","text":"ignored","segments":[{"id":0,"start":0,"end":1,"text":" i ","tokens":[1]}]})",
       0,
       {{"Falante", "i", 0, 1000}}},
      {"hostile times saturate",
       R"({"segments":[{"start":1e300,"end":1e306,"text":"j"}]})",
       21600000,
       {{"Falante", "j", kMax, kMax}}},
      {"a huge start saturates from any offset",
       R"({"segments":[{"start":9223372036854775.0,"end":0,"text":"k"}]})",
       21600000,
       {{"Falante", "k", kMax, kMax}}},
  };
  for (const auto& c : cases) {
    auto got = providers::speech::decode_verbose(c.body, c.offset);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.why << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.why;
  }
}

// One bad segment rejects the whole reply; no partial transcript comes back. Absent and null are
// different things here: a reply without "text" or "segments" decodes, but a null in either is
// refused, while a null speaker is accepted and replaced.
TEST(SpeechReply, AnythingElseIsAFormatError) {
  const char* bodies[] = {
      "",
      "<html><body>Bad gateway</body></html>",
      "[]",
      R"("text")",
      R"({"text":5})",
      R"({"text":null})",
      R"({"segments":{}})",
      R"({"segments":null})",
      R"({"segments":[{"end":1,"text":"a"}]})",
      R"({"segments":[{"start":0,"text":"a"}]})",
      R"({"segments":[{"start":0,"end":1}]})",
      R"({"segments":[{"start":"0","end":1,"text":"a"}]})",
      R"({"segments":[{"start":true,"end":1,"text":"a"}]})",
      R"({"segments":[{"start":0,"end":1,"text":"a","speaker":3}]})",
      R"({"segments":[{"start":0,"end":1,"text":"a"},7]})",
      R"({"text":"a"} trailing)",
      R"({"text":"a"}{})",
  };
  for (const char* body : bodies) {
    auto got = providers::speech::decode_verbose(body, 0);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message, kFormat) << body;
    EXPECT_EQ(got.error().kind, ProviderErrorKind::Permanent);
    // The decoder sees only a body, so there is no HTTP status to report.
    EXPECT_FALSE(got.error().status);
  }
  // The counterpart of the last two refused bodies: after the closing brace only white space may
  // follow, not text or a second object.
  EXPECT_TRUE(providers::speech::decode_verbose(" {\"text\":\"a\"} \n\t", 0)) << "white space after the object is fine";
}

// ---- the request ----

TEST(SpeechRequest, MultipartWithTheFourPartsInOrder) {
  StubServer stub;
  stub.push(json_answer(R"({"text":"","segments":[{"start":1.5,"end":2.25,"text":"Oi.","speaker":"A"}]})"));
  // The extra slashes at the end of the base path must not reach the request target. The offset
  // gives 45000 + 1500 = 46500 for the start and 45000 + 2250 = 47250 for the end.
  auto got = provider(stub, "/v1//").transcribe(clip("audio/wav", 12, 45000));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (Transcript{{"A", "Oi.", 46500, 47250}}));

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/audio/transcriptions");
  EXPECT_EQ(r.header("authorization"), "Bearer sk-test");
  auto type = r.header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // Takes everything after the first equals sign, so this relies on the boundary being unquoted
  // and the last parameter of the header.
  const std::string boundary = type.substr(type.find('=') + 1);

  // The parts, in order, with their headers.
  std::vector<std::pair<std::string, std::string>> parts;  // (headers, data)
  std::size_t at = r.body.find("--" + boundary);
  while (at != std::string::npos) {
    // Skips the two dashes and the boundary. What follows is either two more dashes, which close
    // the body, or a line break and the headers of another part.
    std::size_t head = at + boundary.size() + 2;
    if (r.body.compare(head, 2, "--") == 0) break;
    head += 2;  // CRLF
    std::size_t data = r.body.find("\r\n\r\n", head);
    // If the blank line after the headers was not found, this search starts at npos and also
    // yields npos, so the single assertion below catches both kinds of broken part.
    std::size_t next = r.body.find("\r\n--" + boundary, data);
    ASSERT_NE(next, std::string::npos);
    parts.emplace_back(r.body.substr(head, data - head), r.body.substr(data + 4, next - data - 4));
    // Steps over the line break only, leaving the position on the dashes of the next delimiter,
    // where the loop expects it.
    at = next + 2;
  }
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_NE(parts[0].first.find(R"(name="file"; filename="chunk-12.wav")"), std::string::npos) << parts[0].first;
  EXPECT_NE(parts[0].first.find("Content-Type: audio/wav"), std::string::npos) << parts[0].first;
  // Built from iterators, so the zero byte inside the audio does not shorten the expected string.
  EXPECT_EQ(parts[0].second, std::string(audio().begin(), audio().end()));
  EXPECT_NE(parts[1].first.find(R"(name="model")"), std::string::npos);
  EXPECT_EQ(parts[1].second, "whisper-1");
  EXPECT_NE(parts[2].first.find(R"(name="response_format")"), std::string::npos);
  EXPECT_EQ(parts[2].second, "verbose_json");
  EXPECT_NE(parts[3].first.find(R"(name="language")"), std::string::npos);
  // The clip says pt-BR, but only the part before the hyphen is sent.
  EXPECT_EQ(parts[3].second, "pt");
}

// The file extension follows the content type, and a type that matches none exactly gets webm, as
// the upper-case row shows. The language is cut at the hyphen, so es-419 goes out as es.
TEST(SpeechRequest, FileNameAndLanguageByClip) {
  struct Case {
    std::string type;
    std::string language;
    std::string file;
    std::string sent_language;
  } cases[] = {
      {"audio/webm", "pt-BR", "chunk-7.webm", "pt"}, {"audio/mpeg", "en", "chunk-7.mp3", "en"},
      {"audio/ogg", "es-419", "chunk-7.ogg", "es"},  {"audio/mp4", "pt-BR", "chunk-7.m4a", "pt"},
      {"AUDIO/WAV", "pt-BR", "chunk-7.webm", "pt"},  // compared exactly
  };
  for (const auto& c : cases) {
    StubServer stub;
    // An empty object decodes to an empty transcript, so the call succeeds and the request can be
    // inspected.
    stub.push(json_answer("{}"));
    Clip k = clip(c.type);
    k.language = c.language;
    ASSERT_TRUE(provider(stub).transcribe(k)) << c.type;
    auto body = stub.requests().at(0).body;
    EXPECT_NE(body.find("filename=\"" + c.file + "\""), std::string::npos) << c.type;
    // The line breaks on both sides pin the whole value; without the closing one, an uncut pt-BR
    // would also match.
    EXPECT_NE(body.find("name=\"language\"\r\n\r\n" + c.sent_language + "\r\n"), std::string::npos) << c.language;
  }
}

TEST(SpeechRequest, FailuresAndTheirKinds) {
  // A status is expected only when the server answered with something other than success. An
  // unusable 200, a broken body and a timeout carry none. The oversized row is 4,000,011 bytes:
  // four million letters plus 11 of JSON around them.
  struct Case {
    const char* why;
    teststub::Answer answer;
    std::string message;
    ProviderErrorKind kind;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"rate limited",
       {.status = 429, .body = "slow down"},
       "O provedor de fala recusou a chamada.",
       ProviderErrorKind::HttpStatus,
       429},
      {"unavailable", {.status = 503}, "O provedor de fala recusou a chamada.", ProviderErrorKind::HttpStatus, 503},
      {"a redirect is not followed",
       {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       "O provedor de fala recusou a chamada.",
       ProviderErrorKind::HttpStatus,
       302},
      {"an HTML page", {.status = 200, .body = "<html>oops</html>"}, kFormat, ProviderErrorKind::Permanent, {}},
      {"over four million bytes",
       json_answer(R"({"text":")" + std::string(4'000'000, 'a') + R"("})"),
       "A resposta do provedor passou do limite.",
       ProviderErrorKind::Permanent,
       {}},
      {"cut in the middle",
       {.status = 200, .body = std::string(1000, 'a'), .cut_after = 100},
       "O provedor não respondeu.",
       ProviderErrorKind::Permanent,
       {}},
      {"too slow",
       {.status = 200, .body = "{}", .held = true},
       "O provedor estourou o tempo.",
       ProviderErrorKind::Timeout,
       {}},
  };
  for (auto& c : cases) {
    StubServer stub;
    stub.push(c.answer);
    // Only the slow case runs against a short time limit; the big bodies may take a while on a busy machine.
    auto limit = c.kind == ProviderErrorKind::Timeout ? 300ms : testsupport::patient(10'000ms);
    auto got = provider(stub, "/v1", "sk-test", limit).transcribe(clip());
    ASSERT_FALSE(got) << c.why;
    EXPECT_EQ(got.error().message, c.message) << c.why;
    EXPECT_EQ(got.error().kind, c.kind) << c.why;
    EXPECT_EQ(got.error().status, c.status) << c.why;
  }

  // A body of exactly four million bytes is read.
  StubServer exact;
  std::string body = R"({"text":"x"})";
  // Pads the 12 bytes of JSON with spaces up to the limit. The decoder accepts trailing white
  // space, so only the size is being tested.
  body += std::string(4'000'000 - body.size(), ' ');
  exact.push(json_answer(body));
  EXPECT_TRUE(provider(exact).transcribe(clip()));
}

TEST(SpeechRequest, NothingIsSentWithoutAKeyOrWithAnUnusableType) {
  StubServer stub;
  // A missing key and an empty one are refused alike.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto got = provider(stub, "/v1", key).transcribe(clip());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Falta TALLYROOM_OPENAI_API_KEY para transcrever.");
    EXPECT_EQ(got.error().kind, ProviderErrorKind::Permanent);
  }
  // The line break in the type would otherwise end the part's header and begin another, so the
  // form is not built at all.
  auto bad = provider(stub).transcribe(clip("audio/wav\r\nX-Injected: 1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Não foi possível montar o áudio.");
  // The same stub served all three calls above, so this covers each of them.
  EXPECT_EQ(stub.count(), 0u);

  // Nobody listening: the connection is refused, which is retried as a 503.
  OpenAiSpeech nowhere{"http://127.0.0.1:1", "whisper-1", "k", 2000ms, outbound::http_client()};
  auto refused = nowhere.transcribe(clip());
  ASSERT_FALSE(refused);
  // safe_message adds the status to the text, so one comparison checks both.
  EXPECT_EQ(refused.error().safe_message(), "O provedor não aceitou a conexão. (HTTP 503)");
}

// ---- the fake ----

TEST(FakeSpeech, DefaultScriptByChunkAndQueuedAnswersFirst) {
  auto fake = std::make_shared<FakeSpeech>();
  // Holds the same fake through the shared pointer, so the test can reach it both through the
  // general transcribe function and directly.
  providers::speech::Speech speech = fake;
  std::vector<std::string> firsts;
  // The script has three entries and starts over, so 3 gives the first line again. A negative
  // number also gives the first line, where a plain remainder would index outside the script.
  for (std::int64_t seq : {0, 1, 2, 3, -4}) {
    auto got = providers::speech::transcribe(speech, clip("audio/webm", seq, 15000));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    firsts.push_back((*got)[0].text);
    // Both utterances are placed relative to the clip's offset: 0 to 5500 and 6000 to 11500
    // milliseconds after it. The text is compared with itself here and checked for real against
    // the list below.
    EXPECT_EQ((*got)[0], (Heard{"Falante 1", (*got)[0].text, 15000, 20500}));
    EXPECT_EQ((*got)[1].speaker, "Falante 2");
    EXPECT_EQ((*got)[1].start_ms, 21000);
    EXPECT_EQ((*got)[1].end_ms, 26500);
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{
                        "Obrigado por virem. A pauta de hoje é o preço do piloto e a data do beta.",
                        "A Marina vai enviar o deck revisado até sexta.",
                        "Ficou em aberto se o plano anual entra no piloto.",
                        "Obrigado por virem. A pauta de hoje é o preço do piloto e a data do beta.",
                        "Obrigado por virem. A pauta de hoje é o preço do piloto e a data do beta.",
                    }));

  Transcript scripted{{"Falante 1", "fala roteirizada", 3, 4}};
  // Outcomes come back in the order they are pushed, one for each call, whatever clip is passed.
  fake->push({FakeOutcome::Segments{scripted}});
  fake->push({FakeOutcome::Status{400}});
  fake->push({FakeOutcome::Timeout{}});
  auto first = fake->transcribe(clip("audio/webm", 1, 90000));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, scripted) << "times are not shifted";
  auto second = fake->transcribe(clip());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "O provedor de fala recusou a chamada.");
  EXPECT_EQ(second.error().status, 400);
  EXPECT_EQ(second.error().kind, ProviderErrorKind::HttpStatus);
  auto third = fake->transcribe(clip());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "O provedor estourou o tempo.");
  EXPECT_EQ(third.error().kind, ProviderErrorKind::Timeout);
  // With the queue used up, the script answers again, and chunk 2 selects its third entry.
  auto fourth = fake->transcribe(clip("audio/webm", 2, 0));
  ASSERT_TRUE(fourth);
  EXPECT_EQ((*fourth)[1].text, "O Rafael vai levantar os números do plano anual até quarta.");
}

}  // namespace
