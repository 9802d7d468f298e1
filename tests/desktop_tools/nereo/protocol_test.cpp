// The live tool's command loop, run as the host runs it: through app.orlim.quorla, with an
// empty environment (no sound server, no display, no session bus).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/tool_process.hpp"

namespace {

using desktop_test::runTool;
using desktop_test::ToolProcess;
using nlohmann::json;

const std::string kTool = "orlim-quorla-nereo";
const json kStopped = {{"type", "stopped"}};
// The error replies in this file carry just these two keys, so they can be compared whole.
json error(const char* code) { return {{"type", "error"}, {"message", code}}; }

// A "stop" command padded with spaces inside the object to exactly `bytes` bytes.
std::string stop_line_of(size_t bytes) {
  std::string head = "{\"action\":\"stop\"";
  // The head is 16 bytes, so 4096 takes 4,079 spaces and the closing brace. `bytes` must be at
  // least 17, or the unsigned subtraction wraps round.
  return head + std::string(bytes - head.size() - 1, ' ') + "}";
}

struct Case {
  const char* name;
  std::string input;
  int status;
  json expected;  // the one reply, or the keys it must hold (for a status object)
};

// The limit of 4096 bytes leaves out the line ending: with "\r\n" the input is 4098 bytes and is
// still read. The end of input closes a line as a newline does, and a line that is too long is
// refused without waiting for its newline.
TEST(NereoProtocol, EveryInputGetsOneLineAndItsStatus) {
  // A locale or engine of the wrong type falls back to its default, but a string with a bad value
  // is refused, and so is a "connect" flag that is not a boolean. Error replies go with exit
  // status 1, the others with 0; input that ends without a command counts as a stop.
  const std::vector<Case> cases = {
      {"line_of_4096_bytes_is_read", stop_line_of(4096) + "\n", 0, kStopped},
      {"line_of_4096_bytes_with_crlf_is_read", stop_line_of(4096) + "\r\n", 0, kStopped},
      {"line_of_4096_bytes_at_end_of_input_is_read", stop_line_of(4096), 0, kStopped},
      {"line_of_4097_bytes_is_refused", stop_line_of(4097) + "\n", 1, error("invalid-command")},
      {"endless_line_is_refused_without_its_end", std::string(1 << 20, ' '), 1, error("invalid-command")},
      {"locale_lowercase_region_refused",
       R"({"action":"stop","locale":"pt-br"})"
       "\n",
       1, error("invalid-locale")},
      {"locale_uppercase_language_refused",
       R"({"action":"stop","locale":"PT-BR"})"
       "\n",
       1, error("invalid-locale")},
      {"locale_underscore_refused",
       R"({"action":"stop","locale":"pt_BR"})"
       "\n",
       1, error("invalid-locale")},
      {"locale_four_letters_refused",
       R"({"action":"stop","locale":"port-BR"})"
       "\n",
       1, error("invalid-locale")},
      {"locale_three_letters_accepted",
       R"({"action":"status","locale":"ast-ES"})"
       "\n",
       0,
       {{"locale", "ast-ES"}, {"engine", "apple"}}},
      {"status_defaults",
       R"({"action":"status"})"
       "\n",
       0,
       {{"locale", "pt-BR"}, {"engine", "apple"}}},
      {"non_string_locale_and_engine_are_defaults",
       R"({"action":"status","locale":7,"engine":false})"
       "\n",
       0,
       {{"locale", "pt-BR"}, {"engine", "apple"}, {"requiresSpeech", true}}},
      {"unknown_engine_refused_even_for_devices",
       R"({"action":"devices","engine":"cloud"})"
       "\n",
       1, error("invalid-command")},
      {"action_compared_with_case",
       R"({"action":"Status"})"
       "\n",
       1, error("invalid-command")},
      {"array_is_not_a_command", "[]\n", 1, error("invalid-command")},
      {"empty_line_is_not_a_command", "\n", 1, error("invalid-command")},
      {"action_missing",
       R"({"locale":"pt-BR"})"
       "\n",
       1, error("invalid-command")},
      {"action_not_a_string",
       R"({"action":1})"
       "\n",
       1, error("invalid-command")},
      {"connect_flag_not_boolean",
       R"({"action":"connect","microphone":"yes"})"
       "\n",
       1, error("invalid-command")},
      {"connect_answers_the_status",
       R"({"action":"connect","engine":"whisper","systemAudio":false})"
       "\n",
       0,
       {{"engine", "whisper"}, {"requiresSpeech", false}, {"localAvailable", true}}},
      {"stop_without_capture",
       R"({"action":"stop"})"
       "\n",
       0, kStopped},
      {"start_has_no_capture_yet",
       R"({"action":"start"})"
       "\n",
       1, error("capture-unavailable")},
      {"end_of_input_without_command", "", 0, kStopped},
      {"end_of_input_after_a_query",
       R"({"action":"devices"})"
       "\n",
       0,
       {{"devices", json::array()}, {"defaultUID", nullptr}}},
      {"query_ends_the_process_before_later_commands",
       R"({"action":"stop"})"
       "\n"
       R"({"action":"status"})"
       "\n",
       0, kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTool(kTool, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    json reply = r.onlyMessage();
    // Replies with a "type" or a device list are fully known and compared whole. For a status
    // object the case gives just the keys it is about.
    if (c.expected.contains("type") || c.expected.contains("devices")) {
      EXPECT_EQ(reply, c.expected);
    } else {
      // Looking up a key in a json string or number throws, so a reply of the wrong kind has to
      // end the test here.
      ASSERT_TRUE(reply.is_object());
      // The number of keys is checked because the loop below would not notice one that was added,
      // or one missing that the case doesn't name.
      EXPECT_EQ(reply.size(), 10u) << reply;
      for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(reply[key], value) << key;
    }
  }
}

TEST(NereoProtocol, ErrorLineIsWrittenAsItsExactBytes) {
  auto r = runTool(kTool, "nonsense\n");
  // The other tests compare parsed values, which hides spacing and key order. Here the raw output
  // counts: no spaces, keys in alphabetical order, and one newline at the end.
  EXPECT_EQ(r.out, "{\"message\":\"invalid-command\",\"type\":\"error\"}\n");
}

TEST(NereoProtocol, TerminationSignalsWithoutCaptureAnswerStopped) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The process started is the host, with the tool's path as its argument. Each signal gets a
    // new one, since the first signal ends it.
    ToolProcess p({desktop_test::hostPath().string(), desktop_test::toolPath(kTool).string()}, {});
    // Without this wait the signal could arrive before the handler is installed, and its default
    // action would kill the process without a reply.
    ASSERT_TRUE(p.waitUntilChildHandles(sig));
    p.signal(sig);
    auto r = p.wait();
    // Status 0 shows an orderly end through the handler, not death by the signal.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.onlyMessage(), kStopped);
  }
}

}  // namespace
