// The caller check: the rule over plain facts, then the built tool under real parents.
#include "caller_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using tools::platform::CallerFacts;
using tools::platform::FileFacts;

// Differs from both 0 and 1001, which the cases use for root and for another user.
constexpr std::uint32_t kUser = 1000;

// The device is the same for every file made here, so two of them count as the same file when
// their inodes match. A case can then change the device or the inode alone.
FileFacts file(std::uint32_t uid, std::uint32_t mode, std::uint64_t inode, bool directory = false) {
  FileFacts f;
  f.present = true;
  f.regular = !directory;
  f.directory = directory;
  f.uid = uid;
  f.mode = mode;
  f.device = 7;
  f.inode = inode;
  return f;
}

// The host beside the tool, everything kept by the user.
CallerFacts trusted() {
  // The starting point that the rule accepts. The parent's executable and the host entry share
  // inode 12, which says that the parent runs the host beside the tool, and both readings of the
  // parent's pid agree.
  CallerFacts f;
  f.parent_pid = 4242;
  f.real_uid = kUser;
  f.self = file(kUser, 0755, 10);
  f.self_directory = file(kUser, 0755, 11, true);
  f.self_in_directory = true;
  f.parent_read = true;
  f.parent_uid = kUser;
  f.parent_executable = file(kUser, 0755, 12);
  f.host_entry = file(kUser, 0755, 12);
  f.parent_pid_again = 4242;
  return f;
}

// Each case changes the accepted facts in one respect, so a refusal can be put down to that
// change. A new rule needs a case here and, if it reads a new fact, a good value in trusted().
TEST(CallerRule, EachFactCanRefuse) {
  struct Case {
    const char* name;
    std::function<void(CallerFacts&)> change;
    bool expected;
  };
  // The pid cases set both readings, otherwise the mismatch would refuse them and hide the rule
  // meant. 0775 adds the group's write bit and 0757 that of others; 01777 shows that the sticky
  // bit does not excuse it. Files may belong to root, but a parent process running as root is
  // refused for an ordinary user.
  const std::vector<Case> cases = {
      {"host_beside_tool", [](CallerFacts&) {}, true},
      {"installed_by_root",
       [](CallerFacts& f) { f.self.uid = f.self_directory.uid = f.host_entry.uid = f.parent_executable.uid = 0; },
       true},
      {"read_only_for_owner_too", [](CallerFacts& f) { f.self.mode = f.host_entry.mode = 0500; }, true},
      {"parent_is_init", [](CallerFacts& f) { f.parent_pid = f.parent_pid_again = 1; }, false},
      {"no_parent", [](CallerFacts& f) { f.parent_pid = f.parent_pid_again = 0; }, false},
      {"tool_group_writable", [](CallerFacts& f) { f.self.mode = 0775; }, false},
      {"tool_world_writable", [](CallerFacts& f) { f.self.mode = 0757; }, false},
      {"tool_of_another_user", [](CallerFacts& f) { f.self.uid = 1001; }, false},
      {"tool_not_a_regular_file", [](CallerFacts& f) { f.self.regular = false; }, false},
      {"tool_not_read", [](CallerFacts& f) { f.self = {}; }, false},
      {"tool_renamed_away_from_its_directory", [](CallerFacts& f) { f.self_in_directory = false; }, false},
      {"directory_group_writable", [](CallerFacts& f) { f.self_directory.mode = 0775; }, false},
      {"directory_sticky_and_world_writable", [](CallerFacts& f) { f.self_directory.mode = 01777; }, false},
      {"directory_of_another_user", [](CallerFacts& f) { f.self_directory.uid = 1001; }, false},
      {"directory_not_a_directory", [](CallerFacts& f) { f.self_directory.directory = false; }, false},
      {"parent_not_read", [](CallerFacts& f) { f.parent_read = false; }, false},
      {"parent_of_another_user", [](CallerFacts& f) { f.parent_uid = 0; }, false},
      {"parent_runs_a_deleted_file", [](CallerFacts& f) { f.parent_executable_deleted = true; }, false},
      {"parent_runs_another_file", [](CallerFacts& f) { f.parent_executable.inode = 99; }, false},
      {"parent_file_on_another_device", [](CallerFacts& f) { f.parent_executable.device = 8; }, false},
      {"no_host_beside_tool", [](CallerFacts& f) { f.host_entry = {}; }, false},
      {"host_entry_is_a_link", [](CallerFacts& f) { f.host_entry.regular = false; }, false},
      {"host_group_writable", [](CallerFacts& f) { f.host_entry.mode = 0775; }, false},
      {"host_of_another_user", [](CallerFacts& f) { f.host_entry.uid = 1001; }, false},
      {"parent_changed_meanwhile", [](CallerFacts& f) { f.parent_pid_again = 1; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    CallerFacts f = trusted();
    c.change(f);
    EXPECT_EQ(tools::callerRule(f), c.expected) << c.name;
  }
}

// ---- the built tool under real parents ----

const std::string kUntrusted = "{\"message\":\"untrusted-caller\",\"type\":\"error\"}\n";

void copy_program(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Sets the mode outright, so that the copies start without group or world write permission
  // whatever the source or the umask gives.
  fs::permissions(to, fs::perms(0755));
}

// Starts the host with the tool's path as its argument, so the tool's parent is the host. The
// answer and the exit status checked by the callers come back through it.
desktop_test::ToolResult run(const fs::path& host, const fs::path& tool) {
  desktop_test::ToolProcess p({host.string(), tool.string()}, {});
  p.write("{\"action\":\"stop\"}\n");
  p.closeInput();
  return p.wait();
}

void expect_refused(const desktop_test::ToolResult& r) {
  // The refusal has its own exit status as well as its message, and standard error is shown if the
  // check fails.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, kUntrusted);
}

void expect_served(const desktop_test::ToolResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"stopped\"}\n");
}

TEST(CallerCheck, BuiltToolServesOnlyTheHostBesideIt) {
  const fs::path tool = desktop_test::toolPath("orlim-quorla-nereo");
  // The accepted case comes first: without it the refusals below could come from a tool that
  // refuses everyone.
  expect_served(run(desktop_test::hostPath(), tool));

  // Started directly: the parent is this test program.
  desktop_test::ToolProcess direct({tool.string()}, {});
  direct.write("{\"action\":\"stop\"}\n");
  direct.closeInput();
  expect_refused(direct.wait());

  // Started by a shell.
  desktop_test::ToolProcess shell({"/bin/sh", "-c", tool.string() + "; exit $?"}, {{"PATH", "/usr/bin:/bin"}});
  // No request is sent, so the refusal cannot depend on reading one. The "; exit $?" keeps the
  // shell alive as the parent; with the tool as its last command a shell may replace itself with
  // it.
  shell.closeInput();
  expect_refused(shell.wait());
}

// The copies have the same bytes as the built programs, so what decides is the place, name and
// mode of the files. Each change of mode is undone before the next, leaving one cause for each
// refusal.
TEST(CallerCheck, CopiesAreJudgedByWhereTheyLie) {
  desktop_test::TempDir dir;
  const fs::path tool = dir.path() / "orlim-quorla-nereo";
  const fs::path host = dir.path() / "app.orlim.quorla";
  copy_program(desktop_test::toolPath("orlim-quorla-nereo"), tool);
  copy_program(desktop_test::hostPath(), host);

  // Tool and host copied together to a fresh directory.
  expect_served(run(host, tool));

  // The host copied elsewhere, driving the tool of the build.
  expect_refused(run(host, desktop_test::toolPath("orlim-quorla-nereo")));

  // A copy of the host under another name beside the tool.
  const fs::path renamed = dir.path() / "app.orlim.quorla.helper";
  // Host and tool share a directory here and the right host is still present, but the parent runs
  // another file than that entry.
  copy_program(desktop_test::hostPath(), renamed);
  expect_refused(run(renamed, tool));

  // A group-writable host.
  fs::permissions(host, fs::perms(0775));
  expect_refused(run(host, tool));
  fs::permissions(host, fs::perms(0755));

  // A group-writable tool directory.
  fs::permissions(dir.path(), fs::perms(0775));
  // The files themselves are back to 0755; write permission on the directory is enough, since it
  // lets others replace what lies in it.
  expect_refused(run(host, tool));
  fs::permissions(dir.path(), fs::perms(0755));

  // A world-writable tool.
  fs::permissions(tool, fs::perms(0757));
  expect_refused(run(host, tool));
  fs::permissions(tool, fs::perms(0755));

  // Served again once the modes are restored, which shows that the refusals came from the modes
  // and not from lasting damage to the copies.
  expect_served(run(host, tool));
}

}  // namespace
