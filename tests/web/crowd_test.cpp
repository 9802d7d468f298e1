// Who holds the server's connections: the caps set from the descriptor limit, loopback's last
// quarter, and whose connection a newcomer takes the place of, by where each comes from.
//
// Covers src/web/crowd.cpp.
#include "web/crowd.hpp"

#include "domain/address.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using server::Crowd;

TEST(Crowd, CapsFollowTheDescriptorLimitAndWhatIsHeld) {
  const struct {
    std::uint64_t limit, held;
    std::size_t connections, remote, refusals;
  } cases[] = {
      {64, 0, 32, 24, 4},       // half of a very small limit stays for everything else
      {160, 0, 96, 72, 8},      // at least 64 stay
      {1024, 0, 768, 576, 32},  // a quarter stays
      {20000, 0, 15000, 11250, 64},
      {std::numeric_limits<std::uint64_t>::max(), 0, 786432, 589824, 64},  // as 2^20
      // What is held at start (the database, the event loops) comes off the connections only.
      {160, 62, 34, 26, 8},
      {1024, 62, 706, 530, 32},
      // Held past what the reserve leaves: one connection still, so that the server answers.
      {160, 96, 1, 1, 8},
      {160, 500, 1, 1, 8},
  };
  for (const auto& c : cases) {
    const Crowd::Caps caps = Crowd::caps_for(c.limit, c.held);
    EXPECT_EQ(caps.connections, c.connections) << c.limit << " held " << c.held;
    EXPECT_EQ(caps.remote, c.remote) << c.limit << " held " << c.held;
    EXPECT_EQ(caps.refusals, c.refusals) << c.limit << " held " << c.held;
    EXPECT_EQ(caps.held, c.held);
  }
}

// The connections of the transfers to remote servers take half of the reserve the server's own
// connections leave of the descriptors besides what was held, so that the refusals, the files and
// the lookups keep the rest; the total stays within the limit.
TEST(Crowd, TransfersTakeHalfOfTheReserve) {
  for (const std::uint64_t held : {0ull, 40ull})
    for (const std::uint64_t limit : {160ull, 1024ull, 20000ull}) {
      const Crowd::Caps caps = Crowd::caps_for(limit, held);
      EXPECT_EQ(caps.transfers, (limit - held - caps.connections) / 2) << limit;
      EXPECT_LE(held + caps.connections + caps.transfers + caps.refusals, limit) << limit;
    }
}

// What the process holds is counted: a descriptor opened is one more.
TEST(Crowd, DescriptorsHeldAreCounted) {
  const std::uint64_t before = Crowd::descriptors_held();
  ASSERT_GT(before, 2u);  // standard input, output and error at least
  const int extra = ::dup(0);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(Crowd::descriptors_held(), before + 1);
  ::close(extra);
  EXPECT_EQ(Crowd::descriptors_held(), before);
}

// The peer at `address`, as the acceptor tells the crowd of it.
Crowd::Peer peer(std::string_view address) {
  const auto a = domain::address::parse(address);
  return Crowd::Peer{domain::address::share_path(*a), domain::address::is_loopback(*a)};
}

// One step of a story: a connection comes (from `from`), a request begins to come on it, comes
// whole, or it waits for its next; or it closes. A coming connection is admitted or refused, and
// takes the place of the one listed.
struct Step {
  enum Op { Come, Read, Whole, Idle, Leave } op;
  Crowd::Id id;
  const char* from = "";
  bool admitted = true;
  std::vector<Crowd::Id> let_go = {};
};

TEST(Crowd, NewcomersAndTheConnectionsWhosePlacesTheyTake) {
  using enum Step::Op;
  // Four connections in all, three of them of addresses other than loopback.
  const Crowd::Caps caps{.descriptors = 0, .connections = 4, .remote = 3, .refusals = 1};
  const struct {
    const char* name;
    std::vector<Step> steps;
  } stories[] = {
      {"a newcomer from another network takes the place of the newest connection of one holding two more",
       {{Come, 1, "10.0.0.1"}, {Come, 2, "10.0.0.1"}, {Come, 3, "10.0.0.1"}, {Come, 4, "10.1.0.1", true, {3}}}},
      {"a request that has come whole keeps its place; one still coming gives way",
       {{Come, 1, "10.0.0.1"},
        {Come, 2, "10.0.0.1"},
        {Come, 3, "10.0.0.1"},
        {Whole, 3},
        {Read, 2},
        {Come, 4, "10.1.0.1", true, {2}}}},
      {"another address of the same /24 stands apart at the addresses' level",
       {{Come, 1, "10.0.0.1"}, {Come, 2, "10.0.0.1"}, {Come, 3, "10.0.0.1"}, {Come, 4, "10.0.0.2", true, {3}}}},
      {"a branch's only connection keeps its place: with one each, the newcomer is refused",
       {{Come, 1, "10.0.0.1"}, {Come, 2, "10.1.0.1"}, {Come, 3, "10.2.0.1"}, {Come, 4, "10.3.0.1", false}}},
      {"a newcomer of the heaviest address takes the place of its own oldest idle connection",
       {{Come, 1, "10.0.0.1"}, {Come, 2, "10.0.0.1"}, {Come, 3, "10.0.0.1"}, {Come, 4, "10.0.0.1", true, {1}}}},
      {"and is refused when none of its own is idle, even one still coming",
       {{Come, 1, "10.0.0.1"},
        {Come, 2, "10.0.0.1"},
        {Come, 3, "10.0.0.1"},
        {Read, 1},
        {Read, 2},
        {Whole, 3},
        {Come, 4, "10.0.0.1", false}}},
      {"an address's idle order is when each last became idle",
       {{Come, 1, "10.0.0.1"},
        {Come, 2, "10.0.0.1"},
        {Come, 3, "10.0.0.1"},
        {Read, 1},
        {Idle, 1},
        {Come, 4, "10.0.0.1", true, {2}}}},
      {"addresses other than loopback never take the last quarter, which stays for local clients",
       {{Come, 1, "10.0.0.1"},
        {Come, 2, "10.1.0.1"},
        {Come, 3, "10.2.0.1"},
        {Come, 4, "10.3.0.1", false},
        {Come, 5, "127.0.0.1"},
        {Come, 6, "10.3.0.1", false}}},
      {"a local newcomer at the cap takes the place of a remote network's holding two more",
       {{Come, 1, "10.0.0.1"},
        {Come, 2, "10.0.0.1"},
        {Come, 3, "10.1.0.1"},
        {Whole, 3},
        {Come, 4, "127.0.0.1"},
        {Whole, 4},
        {Come, 5, "127.0.0.2", true, {2}}}},
      {"a connection that closes leaves its place",
       {{Come, 1, "10.0.0.1"},
        {Come, 2, "10.1.0.1"},
        {Come, 3, "10.2.0.1"},
        {Come, 4, "10.3.0.1", false},
        {Leave, 2},
        {Come, 5, "10.3.0.1"}}},
  };
  for (const auto& story : stories) {
    SCOPED_TRACE(story.name);
    Crowd crowd(caps);
    for (const Step& s : story.steps) {
      switch (s.op) {
        case Come: {
          const auto a = crowd.admit(s.id, peer(s.from));
          EXPECT_EQ(a.admitted, s.admitted) << "connection " << s.id;
          EXPECT_EQ(a.close, s.let_go) << "connection " << s.id;
          break;
        }
        case Read: EXPECT_TRUE(crowd.reading(s.id)) << s.id; break;
        case Whole: EXPECT_TRUE(crowd.whole(s.id)) << s.id; break;
        case Idle: EXPECT_TRUE(crowd.idle(s.id)) << s.id; break;
        case Leave: crowd.leave(s.id); break;
      }
    }
    EXPECT_LE(crowd.held(), caps.connections);
  }
}

// A connection let go no longer counts: it is told so when it idles or takes up a request, and
// its close changes nothing for the others.
TEST(Crowd, AConnectionLetGoNoLongerCounts) {
  Crowd crowd(Crowd::Caps{.descriptors = 0, .connections = 1, .remote = 1, .refusals = 1});
  ASSERT_TRUE(crowd.admit(1, peer("127.0.0.1")).admitted);
  ASSERT_EQ(crowd.admit(2, peer("127.0.0.1")).close, std::vector<Crowd::Id>{1});
  EXPECT_FALSE(crowd.reading(1));
  EXPECT_FALSE(crowd.whole(1));
  EXPECT_FALSE(crowd.idle(1));
  crowd.leave(1);
  EXPECT_EQ(crowd.held(), 1u);
  EXPECT_TRUE(crowd.whole(2));
  EXPECT_FALSE(crowd.admit(3, peer("127.0.0.1")).admitted);
}

}  // namespace
