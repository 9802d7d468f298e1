// Who holds the server's connections: the caps set from the descriptor limit, each address's
// share, loopback's last quarter, and which idle connection a newcomer pushes out.
//
// Covers src/web/crowd.cpp.
#include "web/crowd.hpp"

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
    std::size_t connections, per_client, remote, refusals;
  } cases[] = {
      {64, 0, 32, 8, 24, 4},         // half of a very small limit stays for everything else
      {160, 0, 96, 24, 72, 8},       // at least 64 stay
      {1024, 0, 768, 192, 576, 32},  // a quarter stays
      {20000, 0, 15000, 3750, 11250, 64},
      {std::numeric_limits<std::uint64_t>::max(), 0, 786432, 196608, 589824, 64},  // as 2^20
      // What is held at start (the database, the event loops) comes off the connections only.
      {160, 62, 34, 8, 26, 8},
      {1024, 62, 706, 176, 530, 32},
      // Held past what the reserve leaves: one connection still, so that the server answers.
      {160, 96, 1, 1, 1, 8},
      {160, 500, 1, 1, 1, 8},
  };
  for (const auto& c : cases) {
    const Crowd::Caps caps = Crowd::caps_for(c.limit, c.held);
    EXPECT_EQ(caps.connections, c.connections) << c.limit << " held " << c.held;
    EXPECT_EQ(caps.per_client, c.per_client) << c.limit << " held " << c.held;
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

// One step of a story: a connection comes (from `from`), takes up a request, idles again, or
// closes; a coming connection is admitted or refused, and lets go of the idle ones listed.
struct Step {
  enum Op { Come, Busy, Idle, Leave } op;
  Crowd::Id id;
  const char* from = "";  // "local" is loopback; any other text is an address of its own
  bool admitted = true;
  std::vector<Crowd::Id> let_go = {};
};

TEST(Crowd, NewcomersAndTheIdleConnectionsTheyPushOut) {
  using enum Step::Op;
  // Four connections in all, two of one address other than loopback, three of them all.
  const Crowd::Caps caps{.descriptors = 0, .connections = 4, .per_client = 2, .remote = 3, .refusals = 1};
  const struct {
    const char* name;
    std::vector<Step> steps;
  } stories[] = {
      {"at the cap a newcomer takes the place of the oldest idle connection",
       {{Come, 1, "local"}, {Come, 2, "local"}, {Come, 3, "local"}, {Come, 4, "local"}, {Come, 5, "local", true, {1}}}},
      {"a connection that carries a request is never let go: with all busy the newcomer is refused",
       {{Come, 1, "local"},
        {Come, 2, "local"},
        {Come, 3, "local"},
        {Come, 4, "local"},
        {Busy, 1},
        {Busy, 2},
        {Busy, 3},
        {Busy, 4},
        {Come, 5, "local", false},
        {Leave, 2},
        {Come, 6, "local"}}},
      {"the idle order is when each last became idle, so a connection between requests is young",
       {{Come, 1, "local"},
        {Come, 2, "local"},
        {Come, 3, "local"},
        {Come, 4, "local"},
        {Busy, 1},
        {Idle, 1},
        {Come, 5, "local", true, {2}},
        {Come, 6, "local", true, {3}}}},
      {"an address over its share lets go of its own oldest idle connection, not an older one of others",
       {{Come, 1, "local"}, {Come, 2, "10.0.0.1"}, {Come, 3, "10.0.0.1"}, {Come, 4, "10.0.0.1", true, {2}}}},
      {"an address over its share whose connections are busy is refused, though others have room",
       {{Come, 1, "10.0.0.1"},
        {Come, 2, "10.0.0.1"},
        {Busy, 1},
        {Busy, 2},
        {Come, 3, "10.0.0.1", false},
        {Come, 4, "10.0.0.2"}}},
      {"addresses other than loopback never take the last quarter, which stays for local clients",
       {{Come, 1, "10.0.0.1"},
        {Come, 2, "10.0.0.2"},
        {Come, 3, "10.0.0.3"},
        {Busy, 1},
        {Busy, 2},
        {Busy, 3},
        {Come, 4, "10.0.0.4", false},
        {Come, 5, "local"},
        {Come, 6, "10.0.0.4", false}}},
      {"a local newcomer at the cap may push out another address's idle connection",
       {{Come, 1, "10.0.0.1"},
        {Come, 2, "local"},
        {Come, 3, "local"},
        {Come, 4, "local"},
        {Busy, 2},
        {Come, 5, "local", true, {1}}}},
  };
  for (const auto& story : stories) {
    SCOPED_TRACE(story.name);
    Crowd crowd(caps);
    for (const Step& s : story.steps) {
      switch (s.op) {
        case Come: {
          const auto a = crowd.admit(s.id, Crowd::Peer{s.from, std::string_view(s.from) == "local"});
          EXPECT_EQ(a.admitted, s.admitted) << "connection " << s.id;
          EXPECT_EQ(a.close, s.let_go) << "connection " << s.id;
          break;
        }
        case Busy: EXPECT_TRUE(crowd.busy(s.id)) << s.id; break;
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
  Crowd crowd(Crowd::Caps{.descriptors = 0, .connections = 1, .per_client = 1, .remote = 1, .refusals = 1});
  ASSERT_TRUE(crowd.admit(1, {"local", true}).admitted);
  ASSERT_EQ(crowd.admit(2, {"local", true}).close, std::vector<Crowd::Id>{1});
  EXPECT_FALSE(crowd.busy(1));
  EXPECT_FALSE(crowd.idle(1));
  crowd.leave(1);
  EXPECT_EQ(crowd.held(), 1u);
  EXPECT_TRUE(crowd.busy(2));
  EXPECT_FALSE(crowd.admit(3, {"local", true}).admitted);
}

}  // namespace
