/*
 * Checks how a meeting becomes a chat request, how the provider's answer becomes a summary draft,
 * and how an offline fake derives a draft from the transcript by fixed word rules. The request and
 * decoding functions are first tested alone, then together through the real client against a local
 * stub server that hands out queued answers and records what it received. Failures are compared by
 * message, and mostly by kind or status too, since these tell a refused call, an unreadable answer
 * and a badly shaped draft apart. The tests of the fake need no server and depend on fixed meeting
 * dates, because due dates are counted from them.
 */
#include "providers/llm.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"

namespace {

using namespace providers::llm;
using nlohmann::json;
using outbound::ProviderErrorKind;

// The meeting of the golden chat body.
SummaryRequest fixture_request() {
  SummaryRequest r;
  r.title = "Planejamento do piloto";
  r.agenda = "Preço\nData do beta";
  r.meeting_date = cctz::civil_day(2025, 3, 4);
  r.attendees = {"Ana Souza", "Bruno Lima"};
  r.section_headings = {"Contexto", "Próximos passos"};
  // The quotes and angle brackets here, like the line break in the agenda and the accented
  // letters, put the escaping to the test. The user message is JSON text held inside a JSON
  // string, so its quotes are escaped twice.
  r.rough_notes = "lembrar do \"deck\" <revisado>";
  r.transcript = {
      {"seg-1", "Ana", "Obrigado por virem.", 0, 5500},
      {"seg-2", "Falante 2", "Decidimos manter o piloto em quarenta e nove dólares.", 6000, 11500},
  };
  return r;
}

std::string completion(const std::string& content) {
  // The content goes in as a string value, so dump() escapes any quotes in it. A draft passed as
  // JSON text therefore arrives as a string that has to be parsed again.
  return json{
      {"id", "x"},
      {"choices", json::array({json{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}}
      .dump();
}

TEST(ChatBody, EqualsTheGoldenFileForTheFixtureMeeting) {
  const std::string golden = testsupport::read_file(std::string(TALLYROOM_SOURCE_DIR) + "/tests/golden/chat_body.json");
  // An empty golden file stops the test here, with a clearer failure than a comparison against
  // nothing.
  ASSERT_FALSE(golden.empty());
  // The comparison is byte for byte, so key order, spacing and escaping count. A change to the
  // fixture, the system prompt or the body's layout needs a new golden file.
  EXPECT_EQ(chat_body("gpt-4o-mini", fixture_request()), golden);
}

TEST(ChatBody, SystemPromptAndUserJsonShape) {
  // This counts bytes, in which an accented UTF-8 letter takes two. An edit to the prompt that
  // changes its length fails here as well as in the golden file.
  EXPECT_EQ(kSystemPrompt.size(), 689u);
  auto r = fixture_request();
  r.only_heading = "Contexto";
  auto body = json::parse(chat_body("m", r));
  EXPECT_EQ(body["messages"][0]["content"], std::string(kSystemPrompt));
  // The checks below work on the raw text because order matters to them: agenda first, title
  // before transcript. Parsing would hide that order, since nlohmann's default object sorts its
  // keys.
  const std::string user = body["messages"][1]["content"];
  EXPECT_EQ(user.find("{\"agenda\":"), 0u);
  EXPECT_NE(user.find("\"only_heading\":\"Contexto\""), std::string::npos);
  EXPECT_NE(user.find("{\"id\":\"seg-1\",\"speaker\":\"Ana\",\"text\":\"Obrigado por virem.\"}"), std::string::npos);
  EXPECT_EQ(user.find("5500"), std::string::npos);  // times are not sent
  EXPECT_GT(user.find("\"transcript\":["), user.find("\"title\":"));
  // Ending in "]}" means that a list closes last, which fits the transcript being the final
  // member.
  EXPECT_EQ(user.substr(user.size() - 2), "]}");
}

TEST(ChatBody, SendsTheFirst1500SegmentsOnly) {
  SummaryRequest r = fixture_request();
  r.transcript.clear();
  for (int i = 0; i < 2000; ++i) r.transcript.push_back({fmt::format("s{}", i), "F", "t", i, i});
  // Two parses are needed: the outer one reads the request, the inner one the JSON text inside the
  // user message.
  auto user = json::parse(json::parse(chat_body("m", r))["messages"][1]["content"].get<std::string>());
  ASSERT_EQ(user["transcript"].size(), 1500u);
  // The ids run from s0 to s1999. Finding s1499 at the last place shows that the start of the
  // meeting is kept; keeping the end would put s1999 there.
  EXPECT_EQ(user["transcript"][1499]["id"], "s1499");
  // The cut applies to what is sent and leaves the caller's request whole.
  EXPECT_EQ(r.transcript.size(), 2000u);
}

// Braces are not matched by depth: the cut runs from the first "{" to the last "}", which keeps
// nested objects whole. Where no such pair exists in that order, the text comes back unchanged. In
// "} antes {" the only close is at position 0 and the only open at 8, so nothing is cut.
TEST(JsonObject, CutsFromFirstOpenToLastClose) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Aqui está: {\"a\": {\"b\": 1}} espero que ajude", "{\"a\": {\"b\": 1}}"},
      {"```json\n{}\n```", "{}"},
      {"sem objeto", "sem objeto"},
      {"} antes {", "} antes {"},
      {"{ só abre", "{ só abre"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_object(c.text), c.want) << c.text;
}

TEST(DecodeDraft, AcceptsTheAgreedShapeAndRefusesEverythingElse) {
  // Lists that are left out read as empty, the unknown member is skipped, and the prose around the
  // object is cut away first.
  auto ok = decode_draft("Resumo: {\"sections\": [], \"extra\": 1} fim.");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->sections.empty() && ok->decisions.empty() && ok->action_items.empty());

  // The first action item gives its assignee as null, the second leaves out due_date and
  // segment_ids, so both ways of omitting a value are covered.
  auto full = decode_draft(R"({"sections":[{"heading":"H","body":"B","segment_ids":["a"]}],
    "decisions":[{"text":"D","segment_ids":["a","b"]}],
    "action_items":[{"text":"T","assignee":null,"due_date":"2025-03-07","segment_ids":["b"]},{"text":"U","assignee":"Ana"}]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->sections.at(0).segment_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(full->decisions.at(0).segment_ids.size(), 2u);
  EXPECT_FALSE(full->action_items.at(0).assignee);
  EXPECT_EQ(full->action_items.at(0).due_date, "2025-03-07");
  EXPECT_EQ(full->action_items.at(1).assignee, "Ana");
  EXPECT_TRUE(full->action_items.at(1).segment_ids.empty());

  // One bad entry refuses the whole draft; it is not dropped quietly. Null is accepted for an
  // assignee above, but not for a heading or for a whole list.
  for (const char* bad : {
           "nenhum objeto aqui",
           "",
           "} {",
           R"({"sections":[{"segment_ids":[1]}]})",
           R"({"sections":[{"heading":null}]})",
           R"({"sections":null})",
           R"({"decisions":[{"text":"d","segment_ids":"a"}]})",
           R"({"action_items":[{"text":"t","assignee":3}]})",
           R"({"sections":["texto"]})",
       }) {
    auto r = decode_draft(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "O resumo não veio no formato combinado.") << bad;
    EXPECT_EQ(r.error().kind, ProviderErrorKind::Permanent);
    EXPECT_FALSE(r.error().status);
  }
}

TEST(DecodeCompletion, Failures) {
  // The messages follow the layers of the answer. A body that is not JSON or lacks the expected
  // members is an unexpected format, an empty choices list means no text, and content without a
  // usable draft breaks the agreed shape. A null content belongs to the first group, not the
  // second.
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"not json", "O provedor de resumo devolveu um formato inesperado."},
      {R"({"choices":{}})", "O provedor de resumo devolveu um formato inesperado."},
      {R"({"object":"chat.completion"})", "O provedor de resumo devolveu um formato inesperado."},
      {R"({"choices":[{"message":{"content":null}}]})", "O provedor de resumo devolveu um formato inesperado."},
      {R"({"choices":[{"message":{}}]})", "O provedor de resumo devolveu um formato inesperado."},
      {R"({"choices":[]})", "O provedor de resumo não devolveu texto."},
      {completion("desculpe, não consigo"), "O resumo não veio no formato combinado."},
  };
  for (const auto& c : cases) {
    auto r = decode_completion(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
    EXPECT_EQ(r.error().kind, ProviderErrorKind::Permanent);
  }
}

OpenAiLlm provider(const teststub::StubServer& stub, std::optional<std::string> key = "sk-test",
                   std::string base = "") {
  // The stub's base address ends in a slash on purpose: the target checked later is
  // "/v1/chat/completions", with no doubled slash.
  return OpenAiLlm{base.empty() ? stub.url("/v1/") : base, "gpt-4o-mini", std::move(key),
                   testsupport::patient(std::chrono::milliseconds(5000)), outbound::http_client()};
}

TEST(OpenAiLlm, PostsTheChatBodyWithTheKeyAndDecodesTheFirstChoice) {
  teststub::StubServer stub;
  json content = {{"sections", json::array({json{{"heading", "H"}, {"body", "B"}, {"segment_ids", {"seg-1"}}}})}};
  // The draft is wrapped in a code fence, so this answer passes through both layers of decoding:
  // out of the completion first, then out of the surrounding text.
  stub.push({.status = 200,
             .headers = {{"Content-Type", "application/json"}},
             .body = completion("```" + content.dump() + "```")});
  auto draft = provider(stub).summarize(fixture_request());
  ASSERT_TRUE(draft) << draft.error().message;
  EXPECT_EQ(draft->sections.at(0).body, "B");

  auto seen = stub.requests();
  // Exactly one request must have arrived, and the checks below index the first, so the test stops
  // here otherwise.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Together with the golden file test this fixes the bytes that really go over the wire.
  EXPECT_EQ(seen[0].body, chat_body("gpt-4o-mini", fixture_request()));
}

TEST(OpenAiLlm, MissingKeySendsNothing) {
  teststub::StubServer stub;
  // An unset key and an empty one must be treated alike.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = provider(stub, key).summarize(fixture_request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Falta TALLYROOM_OPENAI_API_KEY para resumir.");
    EXPECT_EQ(r.error().kind, ProviderErrorKind::Permanent);
  }
  // Checked after both attempts: the key is tested before any request goes out.
  EXPECT_EQ(stub.count(), 0u);
}

TEST(OpenAiLlm, RefusedAndMalformedAnswers) {
  // Answers are handed out in the order they are pushed, one for each summarize call, so the calls
  // below must keep this order. It also shows that a 429 is not retried: a retry would use up the
  // second answer and the checks on the refusal would fail.
  teststub::StubServer stub;
  stub.push({.status = 429, .body = "slow down"});
  stub.push(
      {.status = 200, .body = R"({"choices":[{"message":{"content":"{\"sections\":[{\"segment_ids\":[7]}]}"}}]})"});
  // This is one byte over two million. Blanks alone are not JSON either, so the message checked
  // below shows that the size refusal comes before the format one.
  stub.push({.status = 200, .body = std::string(2000001, ' ')});
  stub.push({.status = 200, .body = "<html>"});

  auto llm = provider(stub);
  auto refused = llm.summarize(fixture_request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "O provedor de resumo recusou a chamada.");
  EXPECT_EQ(refused.error().kind, ProviderErrorKind::HttpStatus);
  // A refused call keeps the provider's status next to its kind, unlike the decoding failures,
  // which are Permanent.
  EXPECT_EQ(refused.error().status, 429);

  auto malformed = llm.summarize(fixture_request());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message, "O resumo não veio no formato combinado.");
  EXPECT_EQ(malformed.error().kind, ProviderErrorKind::Permanent);

  auto too_long = llm.summarize(fixture_request());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "A resposta do provedor passou do limite.");

  auto html = llm.summarize(fixture_request());
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message, "O provedor de resumo devolveu um formato inesperado.");
}

TEST(OpenAiLlm, NoServerIsATransportFailure) {
  // Declared outside the block because the number must outlive the stub. The stub is destroyed
  // before the call, so nothing should be listening on that port any more.
  std::uint16_t port;
  {
    teststub::StubServer gone;
    port = gone.port();
  }
  OpenAiLlm llm{"http://127.0.0.1:" + std::to_string(port) + "//", "m", "k", std::chrono::milliseconds(5000),
                outbound::http_client()};
  auto r = llm.summarize(fixture_request());
  ASSERT_FALSE(r);
  // No server answered, so this status is set on the calling side and was not received.
  EXPECT_EQ(r.error().status, 503);
}

// ---- the offline fake ----

// GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
SegmentRef line(int i, std::string speaker, std::string text) {
  return SegmentRef{"s" + std::to_string(i), std::move(speaker), std::move(text), i * 6000, i * 6000 + 5500};
}
#pragma GCC diagnostic pop

// The six lines of the demonstration script, with two people.
SummaryRequest demo_request() {
  SummaryRequest r;
  r.meeting_date = cctz::civil_day(2025, 3, 4);  // a Tuesday
  r.attendees = {"Bruno Lima", "Marina Costa", "Rafael Dias"};
  r.section_headings = {"A", "B", "C"};
  r.transcript = {
      line(0, "Falante 1", "Obrigado por virem. A pauta de hoje é o preço do piloto e a data do beta."),
      line(1, "Falante 2", "Decidimos manter o piloto em quarenta e nove dólares por assento."),
      line(2, "Falante 1", "A Marina vai enviar o deck revisado até sexta."),
      line(3, "Falante 2", "Combinado: o beta abre para os dez primeiros clientes no dia quinze."),
      line(4, "Falante 1", "Ficou em aberto se o plano anual entra no piloto."),
      line(5, "Falante 2", "O Rafael vai levantar os números do plano anual até quarta."),
  };
  return r;
}

TEST(FakeLlm, DealsLinesRoundRobinOverTheHeadings) {
  auto draft = FakeLlm::derive(demo_request());
  ASSERT_EQ(draft.sections.size(), 3u);
  EXPECT_EQ(draft.sections[0].segment_ids, (std::vector<std::string>{"s0", "s3"}));
  EXPECT_EQ(draft.sections[1].segment_ids, (std::vector<std::string>{"s1", "s4"}));
  EXPECT_EQ(draft.sections[2].segment_ids, (std::vector<std::string>{"s2", "s5"}));
  EXPECT_EQ(draft.sections[0].body, demo_request().transcript[0].text + " " + demo_request().transcript[3].text);

  auto one = demo_request();
  one.section_headings = {"Resumo"};
  auto single = FakeLlm::derive(one);
  ASSERT_EQ(single.sections.size(), 1u);
  EXPECT_EQ(single.sections[0].segment_ids.size(), 6u);

  auto many = demo_request();
  many.section_headings = {"1", "2", "3", "4", "5", "6", "7", "8"};
  EXPECT_EQ(FakeLlm::derive(many).sections.size(), 6u);  // headings without lines get no section

  // Without headings the fake still needs somewhere to put the lines and falls back to a single
  // section of its own naming.
  auto none = demo_request();
  none.section_headings.clear();
  EXPECT_EQ(FakeLlm::derive(none).sections.at(0).heading, "Resumo");
}

TEST(FakeLlm, DecisionsAndActionItemsFromTheDemoScript) {
  auto draft = FakeLlm::derive(demo_request());
  ASSERT_EQ(draft.decisions.size(), 2u);
  EXPECT_EQ(draft.decisions[0].segment_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(draft.decisions[1].segment_ids, std::vector<std::string>{"s3"});

  ASSERT_EQ(draft.action_items.size(), 2u);
  EXPECT_EQ(draft.action_items[0].text, "A Marina vai enviar o deck revisado até sexta.");
  // The line says only "Marina"; the assignee is the full name from the attendee list.
  EXPECT_EQ(draft.action_items[0].assignee, "Marina Costa");
  // Due dates are counted from the meeting and not from today. From Tuesday 4 March, "sexta" is
  // three days later, the 7th, and "quarta" is the next day, the 5th.
  EXPECT_EQ(draft.action_items[0].due_date, "2025-03-07");
  EXPECT_EQ(draft.action_items[1].assignee, "Rafael Dias");
  EXPECT_EQ(draft.action_items[1].due_date, "2025-03-05");
  EXPECT_EQ(draft.action_items[1].segment_ids, std::vector<std::string>{"s5"});
}

TEST(FakeLlm, WordRulesAtTheEdges) {
  SummaryRequest r;
  r.meeting_date = cctz::civil_day(2025, 3, 7);  // a Friday
  // The blank name comes first and must be passed over: the first action item still finds Marina
  // Costa.
  r.attendees = {"  ", "Marina Costa"};
  r.transcript = {
      line(0, "F", "A Marina vai fechar na sexta."), line(1, "F", "Eu vou ver segunda ou sexta."),
      line(2, "F", "Marina, vai revisar?"),          line(3, "F", "Eu vou."),
      line(4, "F", "We agreed and she WILL ship"),
  };
  auto draft = FakeLlm::derive(r);
  ASSERT_EQ(draft.action_items.size(), 4u);
  // A weekday equal to the meeting's own day means the next one, never the same day: 7 March plus
  // seven days.
  EXPECT_EQ(draft.action_items[0].due_date, "2025-03-14");  // the Friday a week later
  EXPECT_EQ(draft.action_items[0].assignee, "Marina Costa");
  EXPECT_EQ(draft.action_items[1].due_date, "2025-03-10");  // Monday comes first in the search
  EXPECT_FALSE(draft.action_items[1].assignee);
  EXPECT_FALSE(draft.action_items[2].assignee);  // a name followed by a comma does not match
  EXPECT_EQ(draft.action_items[3].segment_ids, std::vector<std::string>{"s4"});  // "vou." is no commitment
  EXPECT_FALSE(draft.action_items[3].due_date);
  // The last line counts twice, once as a decision and once as an action item, and "WILL" shows
  // that case is ignored.
  ASSERT_EQ(draft.decisions.size(), 1u);
  EXPECT_EQ(draft.decisions[0].text, "We agreed and she WILL ship");
}

TEST(FakeLlm, RegenerationWritesOneSectionOnly) {
  auto r = demo_request();
  // This heading is not among the request's section headings, yet it is used as given.
  r.only_heading = "Preço";
  auto draft = FakeLlm::derive(r);
  ASSERT_EQ(draft.sections.size(), 1u);
  EXPECT_EQ(draft.sections[0].heading, "Preço");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(draft.sections[0].body.rfind("Em resumo: Obrigado por virem.", 0), 0u);
  // The one section cites the whole transcript; the lines are not dealt out as in a full summary.
  EXPECT_EQ(draft.sections[0].segment_ids.size(), 6u);
  EXPECT_TRUE(draft.decisions.empty());
  EXPECT_TRUE(draft.action_items.empty());
}

TEST(FakeLlm, WithoutTranscriptTheRoughNotesMakeTheSection) {
  SummaryRequest r;
  r.meeting_date = cctz::civil_day(2025, 3, 4);
  r.section_headings = {"Contexto", "Outro"};
  // The notes are trimmed before they are cut to 800 characters. Cutting first would spend two of
  // the 800 on the leading blanks and leave 798 letters.
  r.rough_notes = "  " + std::string(1000, 'n') + "\n";
  auto draft = FakeLlm::derive(r);
  ASSERT_EQ(draft.sections.size(), 1u);
  EXPECT_EQ(draft.sections[0].heading, "Contexto");
  EXPECT_EQ(draft.sections[0].body, std::string(800, 'n'));
  EXPECT_TRUE(draft.sections[0].segment_ids.empty());

  // Notes of white space alone count as no notes, so no section with an empty body appears.
  r.rough_notes = " \n\t ";
  auto empty = FakeLlm::derive(r);
  EXPECT_TRUE(empty.sections.empty() && empty.decisions.empty() && empty.action_items.empty());
}

TEST(Llm, DispatchesToTheFake) {
  Llm llm = std::make_shared<FakeLlm>();
  // Unlike derive, which returns a draft directly, summarize returns a result that may hold an
  // error, so it is checked before use.
  auto draft = summarize(llm, demo_request());
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->sections.size(), 3u);
}

}  // namespace
