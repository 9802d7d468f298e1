// The name lookups (src/runtime/lookups.cpp) against a name server of the test's own: what they
// answer for each kind of name, the hosts file before the name servers, a hundred names that never
// answer beside one that does without a thread each, each lookup's limit counted from its own
// query, a person whose lookup ran out of time served at once next time, the ends of a wait (its
// request cancelled, the lookups stopped or closed), queries nobody waits for ended, the bounds of what names that
// never answer hold (the queries under way, the sends and the life of each), and a burst whose answers all come in; the
// pace of the sends, the shares of accounts of one client and of many networks.
#include "runtime/lookups.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/fiber.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"
#include "support/name_server.hpp"
#include "support/support.hpp"

using runtime::Runtime;

namespace {

using namespace std::chrono_literals;
using lookups::LookupError;
using lookups::Lookups;
using testdns::NameServer;

std::string outcome(const std::expected<std::vector<std::string>, LookupError>& r) {
  if (!r) return "error " + std::to_string(static_cast<int>(r.error()));
  std::string out;
  for (const std::string& a : *r) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

const std::string kTimedOut = "error " + std::to_string(static_cast<int>(LookupError::TimedOut));
const std::string kFailed = "error " + std::to_string(static_cast<int>(LookupError::Failed));
const std::string kStopped = "error " + std::to_string(static_cast<int>(LookupError::Stopped));
const std::string kBusy = "error " + std::to_string(static_cast<int>(LookupError::Busy));

// Lookups that ask the test's name server.
struct Asking {
  NameServer dns;
  Lookups lookups;
  explicit Asking(lookups::LookupLimits limits = {}) : lookups(limits) {
    EXPECT_TRUE(lookups.use_servers(dns.servers()));
  }
};

// A lookup of `owner` on a fiber of the runtime, its waits ended early by `cancel` when given, its
// work held also by `holders`.
std::future<std::string> look_up_on_fiber(Runtime& runtime, Lookups& lookups, const std::string& owner,
                                          const std::string& host, std::chrono::milliseconds limit,
                                          std::shared_ptr<fiber::Cancel> cancel = {},
                                          std::vector<std::string> holders = {}) {
  auto out = std::make_shared<std::promise<std::string>>();
  auto future = out->get_future();
  EXPECT_TRUE(runtime.spawn_fiber(
      [&lookups, out, owner, host, limit, holders = std::move(holders)]() mutable {
        fiber::set_owner(owner);
        fiber::set_holders(std::move(holders));
        out->set_value(outcome(lookups.look_up(host, 443, limit)));
      },
      std::move(cancel)));
  return future;
}

// What each kind of name gives: its addresses in the server's order, IPv6 ones too; a name that
// does not exist or has no address fails; an answer too long for UDP comes over TCP; a name of
// the hosts file answers from it without asking the server.
TEST(NameLookups, EachKindOfNameGivesWhatTheServerOrTheHostsFileSays) {
  Asking a;
  a.dns.answer("two.example.test", {"127.0.0.3", "127.0.0.2"});
  a.dns.answer("six.example.test", {"::1"});
  a.dns.answer("empty.example.test", {});
  a.dns.answer("long.example.test", {"127.0.0.4"}, 0ms, NameServer::Transport::Tcp);
  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"two.example.test", "127.0.0.3 127.0.0.2"}, {"six.example.test", "::1"},
      {"missing.example.test", kFailed},           {"empty.example.test", kFailed},
      {"long.example.test", "127.0.0.4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(a.lookups.look_up(c.name, 443, testsupport::kWaitLimit)), c.expected) << c.name;
  const std::string local = outcome(a.lookups.look_up("localhost", 443, testsupport::kWaitLimit));
  EXPECT_NE(local.find("127.0.0.1"), std::string::npos) << local;
  EXPECT_EQ(a.dns.asked("localhost"), 0u) << "a name of the hosts file was asked of the server";
  EXPECT_GE(a.dns.asked("long.example.test"), 2u) << "asked once over UDP, again over TCP";
  EXPECT_EQ(a.lookups.asked(), 0u);
  EXPECT_FALSE(a.lookups.use_servers("not a server")) << "refused";
}

// A hundred people whose names never answer each wait for a lookup, with no thread of their own:
// another person's lookup of a name that answers is answered at once; stopping the lookups ends
// every wait, and the lookups serve again once resumed.
TEST(NameLookups, AHundredNamesThatNeverAnswerHoldUpNoOtherLookup) {
  constexpr int kHanging = 100;
  Runtime runtime;
  Asking a;
  a.dns.never("*.hang.example.test");
  a.dns.answer("feed.example.test", {"127.0.0.5"});
  const int threads_before = testsupport::thread_count();
  std::vector<std::future<std::string>> hanging;
  for (int i = 0; i < kHanging; ++i)
    hanging.push_back(look_up_on_fiber(runtime, a.lookups, fmt::format("hanging-{}", i),
                                       fmt::format("n{}.hang.example.test", i), testsupport::kWaitLimit));
  ASSERT_TRUE(a.dns.wait_asked("*.hang.example.test", kHanging)) << "every hanging name to be asked";
  ASSERT_TRUE(testsupport::eventually([&] { return a.lookups.waiting() == kHanging; }, "every lookup to wait"));
  EXPECT_LT(testsupport::thread_count(), threads_before + 5) << "threads while a hundred lookups wait";

  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "bystander", "feed.example.test", testsupport::kWaitLimit).get(),
            "127.0.0.5");

  a.lookups.stop();
  for (auto& h : hanging) EXPECT_EQ(h.get(), kStopped);
  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "bystander", "feed.example.test", testsupport::kWaitLimit).get(),
            kStopped)
      << "asked while stopped";
  a.lookups.resume();
  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "bystander", "feed.example.test", testsupport::kWaitLimit).get(),
            "127.0.0.5");
}

// One person's lookups all go at once, each given up on its own limit after its own query: six
// names that answer after a second each are all answered within a limit of three, which one after
// the other would pass by the fourth.
TEST(NameLookups, APersonsLookupsEachHaveTheirWholeLimit) {
  constexpr int kNames = 6;
  Runtime runtime;
  Asking a;
  a.dns.answer("*.slow.example.test", {"127.0.0.6"}, 1s);
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kNames; ++i)
    answers.push_back(look_up_on_fiber(runtime, a.lookups, "ana", fmt::format("n{}.slow.example.test", i), 3s));
  for (auto& answer : answers) EXPECT_EQ(answer.get(), "127.0.0.6");
}

// Ana's lookup of a name that never answers outlives its limit while other people's lookups run;
// her next lookup, of a name that answers at once, is answered, as are theirs once their names
// answer.
TEST(NameLookups, ALookupAfterOneThatRanOutOfTimeIsServed) {
  Runtime runtime;
  Asking a;
  a.dns.never("never.example.test");
  a.dns.answer("held.example.test", {"127.0.0.7"}, 2s);
  a.dns.answer("quick.example.test", {"127.0.0.8"});
  auto bia = look_up_on_fiber(runtime, a.lookups, "bia", "held.example.test", testsupport::kWaitLimit);
  auto cid = look_up_on_fiber(runtime, a.lookups, "cid", "held.example.test", testsupport::kWaitLimit);
  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "ana", "never.example.test", 1s).get(), kTimedOut);
  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "ana", "quick.example.test", testsupport::kWaitLimit).get(),
            "127.0.0.8");
  EXPECT_EQ(bia.get(), "127.0.0.7");
  EXPECT_EQ(cid.get(), "127.0.0.7");
}

// A lone lookup whose limit passes ends TimedOut (or Busy, when the limit passed before it was
// sent), never Stopped, though its query, waited for by nobody then, is ended at once: the query's
// end for nobody is not the waiter's answer (tried many times, as the two race).
TEST(NameLookups, ALoneLookupGivenUpEndsTimedOutNotStopped) {
  Runtime runtime;
  Asking a;
  a.dns.never("never.example.test");
  std::map<std::string, int> seen;
  for (int i = 0; i < 60; ++i) ++seen[look_up_on_fiber(runtime, a.lookups, "ana", "never.example.test", 5ms).get()];
  EXPECT_EQ(seen.count(kStopped), 0u) << testing::PrintToString(seen);
  EXPECT_GT(seen[kTimedOut], 0) << testing::PrintToString(seen);
}

// A lookup ends as Stopped when its request is cancelled while it waits, and every lookup does
// once the lookups are closed; a cached answer is given again without asking the server.
TEST(NameLookups, AWaitEndsWhenItsRequestIsCancelledOrTheLookupsClose) {
  Runtime runtime;
  Asking a;
  a.dns.never("never.example.test");
  a.dns.answer("feed.example.test", {"127.0.0.9"});

  auto cancel = std::make_shared<fiber::Cancel>();
  auto left = look_up_on_fiber(runtime, a.lookups, "ana", "never.example.test", testsupport::kWaitLimit, cancel);
  ASSERT_TRUE(a.dns.wait_asked("never.example.test", 1));
  cancel->cancel();
  EXPECT_EQ(left.get(), kStopped);

  EXPECT_EQ(outcome(a.lookups.look_up("feed.example.test", 443, testsupport::kWaitLimit, true)), "127.0.0.9");
  const std::size_t asked = a.dns.asked("feed.example.test");
  EXPECT_EQ(outcome(a.lookups.look_up("feed.example.test", 443, testsupport::kWaitLimit, true)), "127.0.0.9");
  EXPECT_EQ(a.dns.asked("feed.example.test"), asked) << "a cached answer asked again";

  auto waiting = look_up_on_fiber(runtime, a.lookups, "bia", "never.example.test", testsupport::kWaitLimit);
  ASSERT_TRUE(testsupport::eventually([&] { return a.lookups.waiting() == 1; }, "the lookup to wait"));
  a.lookups.close();
  EXPECT_EQ(waiting.get(), kStopped);
  EXPECT_EQ(outcome(a.lookups.look_up("quick.example.test", 443, testsupport::kWaitLimit)), kStopped);
  EXPECT_EQ(a.lookups.asked(), 0u) << "the resolver's queries ended with it";
}

// Queries that nobody waits for any more end at once, not by their own time, and leave their
// places: Ana leaves a page whose names never answer while Bia waits for a slow name, which
// Ana's leaving does not end; once Bia has her answer, Ana's queries end and Ana has her whole
// share again. Ana's next page, left too, ends its queries as she leaves.
TEST(NameLookups, QueriesNobodyWaitsForEndAndLeaveTheirPlaces) {
  constexpr std::size_t kPerOwner = 4;
  Runtime runtime;
  // The queries' own time is far past the test's: only their waiters' going ends them.
  Asking a(lookups::LookupLimits{.in_all = 64, .per_owner = kPerOwner, .query_time = 10 * testsupport::kWaitLimit});
  a.dns.never("*.hang.example.test");
  a.dns.answer("held.example.test", {"127.0.0.7"}, 1s);
  a.dns.answer("feed.example.test", {"127.0.0.5"});
  auto name = [](int page, std::size_t i) { return fmt::format("n{}.p{}.hang.example.test", i, page); };
  // Ana's page of kPerOwner names that never answer, all sent; her leaving it.
  auto page_sent = [&](int page) {
    auto cancel = std::make_shared<fiber::Cancel>();
    std::vector<std::future<std::string>> asked;
    for (std::size_t i = 0; i < kPerOwner; ++i)
      asked.push_back(look_up_on_fiber(runtime, a.lookups, "ana", name(page, i), testsupport::kWaitLimit, cancel));
    for (std::size_t i = 0; i < kPerOwner; ++i) EXPECT_TRUE(a.dns.wait_asked(name(page, i), 1)) << name(page, i);
    return std::make_pair(cancel, std::move(asked));
  };
  auto under_way = [&] { return fmt::format("{} under way", a.lookups.asked()); };

  auto [leave, first] = page_sent(1);
  auto bia = look_up_on_fiber(runtime, a.lookups, "bia", "held.example.test", testsupport::kWaitLimit);
  ASSERT_TRUE(a.dns.wait_asked("held.example.test", 1));
  leave->cancel();
  for (auto& f : first) EXPECT_EQ(f.get(), kStopped);
  EXPECT_EQ(bia.get(), "127.0.0.7") << "Bia's query ended as Ana left";
  ASSERT_TRUE(testsupport::eventually([&] { return a.lookups.asked() == 0; }, "Ana's queries to end", under_way));
  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "ana", "feed.example.test", testsupport::kWaitLimit).get(),
            "127.0.0.5")
      << "Ana's share after her page was left";

  auto [leave_again, second] = page_sent(2);
  leave_again->cancel();
  for (auto& f : second) EXPECT_EQ(f.get(), kStopped);
  ASSERT_TRUE(testsupport::eventually([&] { return a.lookups.asked() == 0; }, "the queries of the page left to end",
                                      under_way));
}

// People's lookups of names that never answer, more than the bounds allow: each person holds no
// more than her own bound under way, the lookups past it ending at once as busy, never asked;
// another person's lookup of a name that answers at once is answered at once meanwhile, while one
// of a person whose bound is reached is busy too. As more people come, all of them together hold
// no more than the room of all, past which, every lookup under way sent already (none may give
// way), every lookup is busy. (The queries last longer than the test, so that none ends meanwhile
// however slow the machine.)
TEST(NameLookups, NamesThatNeverAnswerHoldNoMoreThanTheirBoundAndLeaveOthersAnswered) {
  constexpr std::size_t kInAll = 64;
  constexpr std::size_t kPerOwner = 16;
  constexpr std::size_t kEach = 24;
  Runtime runtime;
  Asking a(lookups::LookupLimits{.in_all = kInAll, .per_owner = kPerOwner, .query_time = testsupport::kWaitLimit});
  a.dns.never("*.hang.example.test");
  a.dns.answer("feed.example.test", {"127.0.0.5"});
  auto name = [](std::size_t o, std::size_t i) { return fmt::format("n{}.p{}.hang.example.test", i, o); };
  std::vector<std::vector<std::future<std::string>>> hanging;
  auto ended = [&] {
    std::size_t n = 0;
    for (auto& owner : hanging)
      for (auto& f : owner) n += !f.valid() || f.wait_for(0s) == std::future_status::ready;
    return n;
  };
  // `owners` more people each look up kEach names at once; each of their lookups is then under
  // way or has ended (busy): the busy ones of each.
  auto crowd_comes = [&](std::size_t owners) {
    const std::size_t first = hanging.size();
    for (std::size_t o = first; o < first + owners; ++o) {
      hanging.emplace_back();
      for (std::size_t i = 0; i < kEach; ++i)
        hanging[o].push_back(look_up_on_fiber(runtime, a.lookups, fiber::person_key(fmt::format("crowd-{}", o)),
                                              name(o, i), testsupport::kWaitLimit));
    }
    EXPECT_TRUE(testsupport::eventually(
        [&] { return ended() + a.lookups.asked() == hanging.size() * kEach; }, "every lookup to be under way or busy",
        [&] { return fmt::format("{} ended, {} under way", ended(), a.lookups.asked()); }));
    std::vector<std::size_t> busy;
    for (std::size_t o = first; o < hanging.size(); ++o) {
      busy.push_back(0);
      for (std::size_t i = 0; i < kEach; ++i)
        if (hanging[o][i].wait_for(0s) == std::future_status::ready) {
          EXPECT_EQ(hanging[o][i].get(), kBusy) << "a hanging name ended otherwise";
          EXPECT_EQ(a.dns.asked(name(o, i)), 0u) << "a busy lookup was asked";
          ++busy.back();
        }
    }
    return busy;
  };

  for (std::size_t busy : crowd_comes(3)) EXPECT_EQ(busy, kEach - kPerOwner) << "a person past her share";
  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "bystander", "feed.example.test", testsupport::kWaitLimit).get(),
            "127.0.0.5");
  EXPECT_EQ(
      look_up_on_fiber(runtime, a.lookups, fiber::person_key("crowd-0"), "feed.example.test", testsupport::kWaitLimit)
          .get(),
      kBusy)
      << "a person whose share is full";

  (void)crowd_comes(7);
  EXPECT_EQ(a.lookups.asked(), kInAll);
  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "latecomer", "feed.example.test", testsupport::kWaitLimit).get(),
            kBusy)
      << "past the bound of all";

  a.lookups.stop();
  for (auto& owner : hanging)
    for (auto& f : owner) {
      if (f.valid()) {
        EXPECT_EQ(f.get(), kStopped);
      }
    }
}

// A name that never answers is asked three times in all, the query ending soon after its waiter's
// limit, not a minute and more later: what such names hold is over once their waiters have gone.
TEST(NameLookups, AQueryThatNeverAnswersIsSentThreeTimesAndEnds) {
  Asking a;
  a.dns.never("never.example.test");
  EXPECT_EQ(outcome(a.lookups.look_up("never.example.test", 443, 1s)), kTimedOut);
  ASSERT_TRUE(testsupport::eventually([&] { return a.lookups.asked() == 0; }, "the query to end",
                                      [&] { return fmt::format("{} asked", a.dns.asked("never.example.test")); }));
  // Each address family's query.
  EXPECT_LE(a.dns.asked("never.example.test"), 2u * 3u);
}

// The datagrams the kernel dropped for want of room in this process's UDP sockets, but for the
// one bound to `port_left_out`.
std::size_t udp_drops_here(std::uint16_t port_left_out) {
  std::set<std::string> ours;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  std::size_t drops = 0;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs, pointer;
      std::size_t dropped = 0;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >> refs >>
          pointer >> dropped;
      const std::uint16_t port = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      if (ours.contains(inode) && port != port_left_out) drops += dropped;
    }
  }
  return drops;
}

// Five hundred lookups of names that answer at once, asked all at once: every one is answered
// within the 5 s that the guarded fetch gives a lookup, and the kernel dropped none of their
// answers at the lookups' socket. (A query is sent once in that time, so that none is answered
// only by asking again; and a query that never ends keeps the socket open to be counted.)
TEST(NameLookups, ABurstOfLookupsIsAllAnsweredWithNoAnswerDropped) {
  constexpr int kBurst = 500;
  Runtime runtime;
  Asking a(lookups::LookupLimits{.query_time = testsupport::kWaitLimit});
  a.dns.never("held.example.test");
  a.dns.answer("*.burst.example.test", {"127.0.0.10"});
  fiber::Gate go;
  std::vector<std::future<std::string>> burst;
  for (int i = 0; i < kBurst; ++i) {
    auto out = std::make_shared<std::promise<std::string>>();
    burst.push_back(out->get_future());
    ASSERT_TRUE(runtime.spawn_fiber([&a, &go, out, i] {
      fiber::set_owner(fmt::format("person-{}", i));
      go.wait();
      out->set_value(outcome(a.lookups.look_up(fmt::format("n{}.burst.example.test", i), 443, 5s)));
    }));
  }
  ASSERT_TRUE(testsupport::eventually([&] { return go.waiting() == kBurst; }, "the burst to be ready"));
  auto held = look_up_on_fiber(runtime, a.lookups, "held", "held.example.test", testsupport::kWaitLimit);
  ASSERT_TRUE(a.dns.wait_asked("held.example.test", 1));
  go.open();
  int answered = 0;
  for (auto& f : burst) answered += f.get() == "127.0.0.10";
  EXPECT_EQ(answered, kBurst);
  EXPECT_EQ(udp_drops_here(a.dns.port()), 0u) << "answers dropped at the lookups' socket";
  a.lookups.stop();
  EXPECT_EQ(held.get(), kStopped);
}

// Lookups go out at the pace a name server takes: a crowd's thirty names that never answer, at two
// lookups a second, are sent a few at a time; a bystander who asks meanwhile is sent before the
// crowd's that wait and answered, while most of the crowd's still wait unsent. A crowd's lookup
// whose caller leaves before it is sent is never sent, and one whose limit passes first ends as
// Busy (nothing was asked of the name), never as the name's time-out.
TEST(NameLookups, ThePaceSendsABystanderFirstAndNeverWhatNobodyWaitsFor) {
  constexpr std::size_t kCrowd = 30;
  constexpr std::size_t kLeaving = 10;
  Runtime runtime;
  Asking a(lookups::LookupLimits{.query_time = testsupport::kWaitLimit, .per_server_second = 2});
  a.dns.never("*.hang.example.test");
  a.dns.answer("feed.example.test", {"127.0.0.5"});
  auto name = [](std::size_t i) { return fmt::format("n{}.hang.example.test", i); };
  std::vector<std::shared_ptr<fiber::Cancel>> cancels;
  std::vector<std::future<std::string>> crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    cancels.push_back(std::make_shared<fiber::Cancel>());
    crowd.push_back(look_up_on_fiber(runtime, a.lookups, "crowd", name(i), testsupport::kWaitLimit, cancels.back()));
  }
  ASSERT_TRUE(a.dns.wait_asked("*.hang.example.test", 2)) << "the crowd's first lookups to be sent";

  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "bystander", "feed.example.test", testsupport::kWaitLimit).get(),
            "127.0.0.5");
  std::size_t unsent = 0;
  for (std::size_t i = 0; i < kCrowd; ++i) unsent += a.dns.asked(name(i)) == 0;
  EXPECT_GE(unsent, kCrowd / 2) << "the crowd's lookups sent before the bystander's";

  // The last ones of the crowd leave before their turn.
  for (std::size_t i = kCrowd - kLeaving; i < kCrowd; ++i) cancels[i]->cancel();
  for (std::size_t i = kCrowd - kLeaving; i < kCrowd; ++i) EXPECT_EQ(crowd[i].get(), kStopped);
  ASSERT_TRUE(testsupport::eventually([&] { return a.lookups.asked() == kCrowd - kLeaving; },
                                      "the lookups of those who left to leave the count",
                                      [&] { return fmt::format("{} under way", a.lookups.asked()); }));
  ASSERT_TRUE(a.dns.wait_asked("*.hang.example.test", 2 * (kCrowd - kLeaving))) << "the others to be sent";
  for (std::size_t i = kCrowd - kLeaving; i < kCrowd; ++i)
    EXPECT_EQ(a.dns.asked(name(i)), 0u) << name(i) << " was sent after its caller had gone";

  // More than the pace lets go in its limit: held back, then Busy.
  std::vector<std::future<std::string>> late;
  for (std::size_t i = 0; i < kCrowd; ++i)
    late.push_back(look_up_on_fiber(runtime, a.lookups, "late", fmt::format("l{}.hang.example.test", i), 500ms));
  std::size_t busy = 0;
  for (auto& f : late) {
    const std::string got = f.get();
    EXPECT_TRUE(got == kBusy || got == kTimedOut) << got;
    busy += got == kBusy;
  }
  EXPECT_GT(busy, 0u) << "lookups held back past their limit";
  a.lookups.stop();
  for (std::size_t i = 0; i < kCrowd - kLeaving; ++i) EXPECT_EQ(crowd[i].get(), kStopped);
}

// Accounts that speak from one client, or from one network, each hold their own share: none of
// their lookups is refused while the room has places, whatever the others of the client hold;
// only a person's own bound refuses hers.
TEST(NameLookups, AccountsOfOneClientAreRefusedNothingWhileThereIsRoom) {
  constexpr std::size_t kPerOwner = 8;
  constexpr std::size_t kAccounts = 4;
  constexpr std::size_t kEach = 6;
  const struct {
    const char* name;
    bool one_client;
  } cases[] = {{"one client", true}, {"a client each", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime;
    Asking a(lookups::LookupLimits{.in_all = 1000, .per_owner = kPerOwner, .query_time = testsupport::kWaitLimit});
    a.dns.never("*.hang.example.test");
    a.dns.answer("feed.example.test", {"127.0.0.5"});
    std::vector<std::future<std::string>> hanging;
    for (std::size_t o = 0; o < kAccounts; ++o) {
      const std::vector<std::string> path = {"203.0.0.0/16", "203.0.113.0/24",
                                             c.one_client ? "203.0.113.7" : fmt::format("203.0.113.{}", o)};
      for (std::size_t i = 0; i < kEach; ++i)
        hanging.push_back(look_up_on_fiber(runtime, a.lookups, fiber::person_key(fmt::format("account-{}", o)),
                                           fmt::format("n{}.a{}.hang.example.test", i, o), testsupport::kWaitLimit, {},
                                           path));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return a.lookups.asked() == hanging.size(); },
                                        "every lookup to be under way",
                                        [&] {
                                          std::size_t ended = 0;
                                          for (auto& f : hanging) ended += f.wait_for(0s) == std::future_status::ready;
                                          return fmt::format("{} under way, {} ended", a.lookups.asked(), ended);
                                        }));
    EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "another", "feed.example.test", testsupport::kWaitLimit, {},
                               {"198.51.0.0/16", "198.51.100.0/24", "198.51.100.1"})
                  .get(),
              "127.0.0.5");
    a.lookups.stop();
  }
}

// Eight hundred accounts, each on a network of its own, whose lookups of names that never answer
// fill the room of the lookups under way while the pace holds most of them back (two queries a
// second): a bystander's lookup of a name that answers at once takes the place of one of theirs
// not yet sent (from a network holding more than one), and goes before all of them, her network
// holding the least under way: it is answered.
TEST(NameLookups, EightHundredNetworksFillingTheRoomLeaveABystanderAnswered) {
  constexpr std::size_t kNetworks = 800;
  constexpr std::size_t kEach = 3;
  constexpr std::size_t kRoom = 2000;
  Runtime runtime;
  Asking a(lookups::LookupLimits{.in_all = kRoom, .query_time = testsupport::kWaitLimit, .per_server_second = 2});
  a.dns.never("*.hang.example.test");
  a.dns.answer("feed.example.test", {"127.0.0.5"});
  std::vector<std::future<std::string>> crowd;
  for (std::size_t n = 0; n < kNetworks; ++n) {
    const std::vector<std::string> path = {fmt::format("10.{}.0.0/16", n), fmt::format("10.{}.7.0/24", n),
                                           fmt::format("10.{}.7.7", n)};
    for (std::size_t i = 0; i < kEach; ++i)
      crowd.push_back(look_up_on_fiber(runtime, a.lookups, fiber::person_key(fmt::format("account-{}", n)),
                                       fmt::format("n{}.a{}.hang.example.test", i, n), testsupport::kWaitLimit, {},
                                       path));
  }
  auto ended = [&] {
    std::size_t n = 0;
    for (auto& f : crowd) n += f.wait_for(0s) == std::future_status::ready;
    return n;
  };
  ASSERT_TRUE(testsupport::eventually(
      [&] { return a.lookups.asked() + ended() == crowd.size(); }, "every lookup to be under way or busy",
      [&] { return fmt::format("{} under way, {} ended", a.lookups.asked(), ended()); }));
  ASSERT_EQ(a.lookups.asked(), kRoom) << "the room is full";
  EXPECT_EQ(look_up_on_fiber(runtime, a.lookups, "bystander", "feed.example.test", testsupport::kWaitLimit, {},
                             {"198.51.0.0/16", "198.51.100.0/24", "198.51.100.1"})
                .get(),
            "127.0.0.5");
  a.lookups.stop();
}

}  // namespace
