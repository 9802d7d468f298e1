// The keychain tool against a real secret store (gnome-keyring on a private session bus), run
// through the host stand-in; secret-tool looks at what was stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/tool_process.hpp"

namespace {

using desktop_test::Environment;
using desktop_test::Keyring;
using desktop_test::runQuietly;
using desktop_test::runTool;
using desktop_test::SessionBus;
using desktop_test::toolPath;
using desktop_test::ToolProcess;
using nlohmann::json;

// Runs the keychain tool as a separate process and compares its exit status, output and error text
// exactly. The fixture starts a bus, then a keyring on it, and passes the bus address to the tool
// in the environment. Commands are JSON built by command and set, and run plays a list of steps in
// order, so a step sees what earlier ones stored. Afterwards stored asks another client for the
// secret, so the tool is not the sole witness of its writes. Status 0 means done, 44 that the item
// is missing, and 1 a refusal or failure.
const std::string kTool = "orlim-quorla-keychain";
const std::string kService = "app.orlim.quorla.llm.openai";
const std::string kRejected = "keychain-command-rejected\n";

// The extra keys are merged last, so they add to the fixed ones or replace those of the same name.
std::string command(const std::string& op, const std::string& service = kService, json extra = json::object()) {
  json c = {{"op", op}, {"service", service}, {"account", "api-key"}};
  c.update(extra);
  return c.dump();
}
// The secret goes through the JSON writer, which escapes quotes and line breaks; the tool has to
// undo that to store the exact bytes.
std::string set(const std::string& secret, const std::string& service = kService) {
  return command("set", service, {{"secret", secret}});
}

// Both texts are compared whole, so an empty out or err states that the tool must stay silent
// there.
struct Step {
  const char* name;
  std::string input;
  int status;
  std::string out;
  std::string err;
};

std::string stored(const Keyring& keyring, const std::string& service) {
  std::string out;
  int status = runQuietly({"secret-tool", "lookup", "service", service, "account", "api-key"},
                          keyring.clientEnvironment(), &out);
  return status == 0 ? out : "<none>";
}

// GoogleTest builds a new fixture object for each test, so each starts with its own bus and
// keyring and no stored items from another test.
class KeychainTool : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The bus is checked first because the
  // keyring is built on it.
  void SetUp() override {
    ASSERT_EQ(bus.error(), "");
    ASSERT_EQ(keyring.error(), "");
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  }
  void run(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      auto r = runTool(kTool, s.input, env);
      EXPECT_EQ(r.status, s.status);
      EXPECT_EQ(r.out, s.out);
      EXPECT_EQ(r.err, s.err);
    }
  }
  SessionBus bus;
  // Must stay declared after bus: members are built in this order and destroyed in reverse, so the
  // keyring has its bus for its whole life.
  Keyring keyring{bus};
  Environment env;
};

// One continuous story, so the steps can't be reordered: the three "missing" steps need an empty
// store, and each read expects the latest accepted write. The two services show that items are
// kept apart.
TEST_F(KeychainTool, CommandsInOrder) {
  const std::string eight_two_byte = "\xc3\xa7\xc3\xa3\xc3\xa9\xc3\xb5\xc3\xa7\xc3\xa3\xc3\xa9\xc3\xb5";  // 16 bytes
  // The description is compact JSON with sorted keys and does not contain the secret.
  const std::string described =
      R"({"accessible":"WhenUnlockedThisDeviceOnly","account":"api-key","service":"app.orlim.quorla.llm.openai","synchronizable":false})";
  const std::string anthropic = "app.orlim.quorla.llm.anthropic";
  // Secrets of 8 to 4096 bytes are accepted; 7 and 4097 are refused. A read adds no line break:
  // the one after the second secret was stored with it. Unknown keys are ignored, but a
  // keychainPath that is not empty refuses the command. Deleting a missing item succeeds, while
  // reading it gives 44.
  run({
      {"get_missing_is_44_and_silent", command("get"), 44, "", ""},
      {"describe_missing_is_44_and_silent", command("describe"), 44, "", ""},
      {"delete_missing_is_done", command("delete"), 0, "", ""},
      {"set_stores", set("sk-first-secret"), 0, "", ""},
      {"get_returns_the_bytes", command("get"), 0, "sk-first-secret", ""},
      {"second_set_replaces", set("sk-second \"secret\"\n"), 0, "", ""},
      {"get_returns_the_second_exactly", command("get"), 0, "sk-second \"secret\"\n", ""},
      {"describe", command("describe"), 0, described, ""},
      {"seven_bytes_refused", set("1234567", anthropic), 1, "", kRejected},
      {"eight_bytes_stored", set("12345678", anthropic), 0, "", ""},
      {"eight_bytes_read", command("get", anthropic), 0, "12345678", ""},
      {"4097_bytes_refused", set(std::string(4097, 'k'), anthropic), 1, "", kRejected},
      {"4096_bytes_stored", set(std::string(4096, 'k'), anthropic), 0, "", ""},
      {"4096_bytes_read", command("get", anthropic), 0, std::string(4096, 'k'), ""},
      {"two_byte_characters_count_as_bytes", set(eight_two_byte, anthropic), 0, "", ""},
      {"two_byte_characters_read", command("get", anthropic), 0, eight_two_byte, ""},
      {"null_secret_is_no_secret", command("set", anthropic, {{"secret", nullptr}}), 1, "", kRejected},
      {"extra_key_ignored_and_app_path_unused",
       command("set", anthropic, {{"secret", "sk-with-extras"}, {"appPath", "/opt/Quorla"}, {"colour", 7}}), 0, "", ""},
      {"empty_keychain_path_is_the_default_store", command("get", anthropic, {{"keychainPath", ""}}), 0,
       "sk-with-extras", ""},
      {"keychain_path_cannot_be_opened", command("get", anthropic, {{"keychainPath", "/tmp/login.keychain"}}), 1, "",
       kRejected},
      {"delete", command("delete", anthropic), 0, "", ""},
      {"deleted_is_missing", command("get", anthropic), 44, "", ""},
  });
  EXPECT_EQ(stored(keyring, kService), "sk-second \"secret\"\n");
  EXPECT_EQ(stored(keyring, anthropic), "<none>");
}

// The commands that are refused include one that would write, so the final lookup checks that
// nothing reached the store.
TEST_F(KeychainTool, MalformedCommandsAreRejectedUntouched) {
  std::string padded = command("get");
  // The spaces go before the closing brace, so the JSON stays valid and length is the sole reason
  // for refusal: n bytes plus 8193 - n spaces make 8193.
  padded.insert(padded.size() - 1, std::string(8193 - padded.size(), ' '));
  std::string exact = command("get");
  // One byte shorter, the same command is carried out. Its answer is 44 because nothing is stored,
  // which shows that it was parsed and looked up.
  exact.insert(exact.size() - 1, std::string(8192 - exact.size(), ' '));
  run({
      {"8193_bytes", padded, 1, "", kRejected},
      {"8192_bytes_read", exact, 44, "", ""},
      {"endless_input", std::string(1 << 20, ' '), 1, "", kRejected},
      {"account_in_other_case", R"({"op":"get","service":"app.orlim.quorla.llm.openai","account":"API-KEY"})", 1, "",
       kRejected},
      {"unknown_service", command("get", "app.orlim.quorla.llm.other"), 1, "", kRejected},
      {"unknown_op", command("list"), 1, "", kRejected},
      {"op_in_other_case", command("GET"), 1, "", kRejected},
      {"service_of_wrong_type", R"({"op":"get","service":7,"account":"api-key"})", 1, "", kRejected},
      {"secret_of_wrong_type", command("set", kService, {{"secret", 12345678}}), 1, "", kRejected},
      {"missing_account", R"({"op":"get","service":"app.orlim.quorla.llm.openai"})", 1, "", kRejected},
      {"not_an_object", "[]", 1, "", kRejected},
      {"not_json", "op=get", 1, "", kRejected},
  });
  EXPECT_EQ(stored(keyring, kService), "<none>");
}

// These are well-formed commands that work through the host; only the way the tool is started
// differs. They get the same line as malformed ones.
TEST_F(KeychainTool, UntrustedCallerReadsAndWritesNothing) {
  // Without a stored secret the read would have nothing to reveal and the delete nothing to lose,
  // so the test stops if this fails.
  ASSERT_EQ(runTool(kTool, set("sk-stored-before"), env).status, 0);
  for (const std::string& input : {command("get"), set("sk-overwritten!"), command("delete"), command("describe")}) {
    SCOPED_TRACE(input);
    ToolProcess direct({toolPath(kTool).string()}, env);  // started by the test, not by the host
    direct.write(input);
    direct.closeInput();
    auto r = direct.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRejected);
  }
  EXPECT_EQ(stored(keyring, kService), "sk-stored-before");
}

TEST_F(KeychainTool, LockedCollectionFailsWithoutPrompt) {
  ASSERT_EQ(runTool(kTool, set("sk-before-lock"), env).status, 0);
  // With --print-reply, dbus-send waits for the answer, so the lock request has been handled
  // before the steps begin.
  ASSERT_EQ(runQuietly({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                        "array:objpath:/org/freedesktop/secrets/collection/login"},
                       keyring.clientEnvironment()),
            0);
  // The commands are valid, so each error line names the operation that failed. Reading gives 1
  // and not 44: a locked item is not reported as missing.
  run({
      {"set", set("sk-while-locked"), 1, "", "keychain-write-failed\n"},
      {"get", command("get"), 1, "", "keychain-read-failed\n"},
      {"describe", command("describe"), 1, "", "keychain-read-failed\n"},
      {"delete", command("delete"), 1, "", "keychain-delete-failed\n"},
  });
}

TEST(KeychainToolWithoutStore, EachOperationFailsWithItsLine) {
  SessionBus bus;  // a bus on which no secret store runs
  ASSERT_EQ(bus.error(), "");
  // Two ways to have no store: no bus address in the environment at all, and a working bus on
  // which nobody offers the service.
  for (const Environment& env : {Environment{}, Environment{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}}) {
    // Delete fails here although deleting a missing item succeeds when a store answers, so an
    // unreachable store is not taken for an empty one.
    for (const auto& [input, line] :
         std::vector<std::pair<std::string, std::string>>{{set("sk-nowhere-to-go"), "keychain-write-failed\n"},
                                                          {command("get"), "keychain-read-failed\n"},
                                                          {command("describe"), "keychain-read-failed\n"},
                                                          {command("delete"), "keychain-delete-failed\n"}}) {
      SCOPED_TRACE(input);
      auto r = runTool(kTool, input, env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, line);
    }
  }
}

}  // namespace
