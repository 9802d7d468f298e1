// Shares of what is scarce (src/runtime/shares.cpp): which piece gives way for a newcomer, how the
// branches take turns, the lightest first, and a reservation that fails part way.
#include "runtime/shares.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "support/failing_allocations.hpp"

namespace {

// A path written "a/b/k": its levels, then its key.
struct Path {
  std::vector<std::string> levels;
  std::string key;
};
Path path_of(std::string_view text) {
  Path p;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      p.key = std::string(text.substr(start));
      return p;
    }
    p.levels.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

struct Piece : shares::Place {
  std::string name;
};

// Named pieces in a Shares, each at its path; they leave at the end.
class Held {
 public:
  ~Held() {
    for (Piece& p : pieces_)
      if (p.joined()) shares_.leave(p);
  }
  Piece& add(std::string name, std::string_view at, bool movable = true) {
    Piece& p = pieces_.emplace_back();
    p.name = std::move(name);
    const Path path = path_of(at);
    shares_.reserve(p, path.levels, path.key);
    shares_.join(p, movable);
    return p;
  }
  // The name of the piece that gives way for a newcomer at `at`; empty when none does.
  std::string giving_way(std::string_view at, std::size_t within = 0) const {
    const Path path = path_of(at);
    const shares::Place* p = shares_.giving_way(path.levels, path.key, within);
    return p ? static_cast<const Piece*>(p)->name : "";
  }
  shares::Shares& shares() { return shares_; }

 private:
  shares::Shares shares_;
  std::deque<Piece> pieces_;
};

TEST(Shares, TheNewestOfTheHeaviestBranchBesideTheNewcomersGivesWay) {
  struct Piece {
    const char* name;
    const char* at;
    bool movable = true;
  };
  struct Case {
    const char* why;
    std::vector<Piece> held;
    const char* newcomer;
    std::size_t within;
    const char* gives_way;  // empty: nobody
  } cases[] = {
      {"a network spread over many addresses gives way to a newcomer from another",
       {{"a1", "A/x1/k"}, {"a2", "A/x2/k"}, {"a3", "A/x3/k"}},
       "B/y/k",
       0,
       "a3"},
      {"branches of one piece each: nobody's only piece goes",
       {{"a1", "A/x/k"}, {"b1", "B/y/k"}, {"c1", "C/z/k"}},
       "D/w/k",
       0,
       ""},
      {"a branch holding one more than the newcomer's keeps its pieces",
       {{"a1", "A/x/k"}, {"a2", "A/x/k"}, {"b1", "B/y/k"}},
       "B/z/k",
       0,
       ""},
      {"a branch holding two more gives way",
       {{"a1", "A/x/k"}, {"a2", "A/x/k"}, {"a3", "A/x/k"}, {"b1", "B/y/k"}},
       "B/z/k",
       0,
       "a3"},
      {"within the newcomer's own heavy network, a heavier sibling of hers gives way",
       {{"x1", "A/x/k1"}, {"x2", "A/x/k2"}, {"x3", "A/x/k3"}, {"b1", "B/y/k"}},
       "A/y/k",
       0,
       "x3"},
      {"a newcomer whose own branch is the heaviest at every level takes no one's place",
       {{"x1", "A/x/k"}, {"x2", "A/x/k"}, {"x3", "A/x/k"}, {"b1", "B/y/k"}},
       "A/x/k",
       0,
       ""},
      {"within the heaviest branch, the newest of its heaviest: the crowd's, not a neighbour's",
       {{"c1", "A/x/crowd"},
        {"c2", "A/x/crowd"},
        {"c3", "A/x/crowd"},
        {"c4", "A/x/crowd"},
        {"h1", "A/x/h1"},
        {"h2", "A/x/h2"},
        {"h3", "A/x/h3"}},
       "B/y/k",
       0,
       "c4"},
      {"pieces that may not move count for their branch but never go",
       {{"w1", "A/x/k", false},
        {"w2", "A/x/k", false},
        {"w3", "A/x/k", false},
        {"w4", "A/x/k", false},
        {"b1", "B/y/k"},
        {"b2", "B/y/k"}},
       "C/z/k",
       0,
       "b2"},
      {"one that may not move stands aside for its key's other",
       {{"b1", "B/y/k"}, {"b2", "B/y/k", false}},
       "C/z/k",
       0,
       "b1"},
      {"with no bound of the levels: the heavier class gives way",
       {{"r1", "remote/A/k"},
        {"r2", "remote/A/k"},
        {"r3", "remote/A/k"},
        {"l1", "local/L/k"},
        {"l2", "local/L/k"},
        {"l3", "local/L/k"},
        {"l4", "local/L/k"},
        {"l5", "local/L/k"}},
       "remote/B/k",
       0,
       "l5"},
      {"within its first level: only the newcomer's class gives way",
       {{"r1", "remote/A/k"},
        {"r2", "remote/A/k"},
        {"r3", "remote/A/k"},
        {"l1", "local/L/k"},
        {"l2", "local/L/k"},
        {"l3", "local/L/k"},
        {"l4", "local/L/k"},
        {"l5", "local/L/k"}},
       "remote/B/k",
       1,
       "r3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Held held;
    for (const Piece& p : c.held) held.add(p.name, p.at, p.movable);
    EXPECT_EQ(held.giving_way(c.newcomer, c.within), c.gives_way);
  }
}

// A piece that becomes movable again is its key's newest movable one, whatever the order they came.
TEST(Shares, APieceMovableAgainIsItsKeysNewest) {
  Held held;
  Piece& first = held.add("p1", "A/x/k");
  held.add("p2", "A/x/k");
  held.add("p3", "A/x/k");
  EXPECT_EQ(held.giving_way("B/y/k"), "p3");
  held.shares().set_movable(first, false);
  held.shares().set_movable(first, true);
  EXPECT_EQ(held.giving_way("B/y/k"), "p1");
}

// The turns: one piece of each branch at the widest level per round, within it one of each of its
// branches, each key's in the order they came; the lightest first, as another Shares counts them,
// the first in turn among equals.
TEST(Shares, BranchesTakeTurnsAndTheLightestGoesFirst) {
  Held waiting;
  for (const auto& [name, at] : std::vector<std::pair<std::string, std::string>>{{"n1", "net/sub1/n1"},
                                                                                 {"n2", "net/sub1/n2"},
                                                                                 {"n3", "net/sub2/n3"},
                                                                                 {"solo", "solo/solo"},
                                                                                 {"p1", "proxy/p1"},
                                                                                 {"p2", "proxy/p2"}})
    waiting.add(name, at);
  std::vector<std::string> order;
  while (shares::Place* next = waiting.shares().next()) {
    order.push_back(static_cast<Piece*>(next)->name);
    waiting.shares().leave(*next, true);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"n1", "solo", "p1", "n3", "p2", "n2"}));

  // What is under way already: the crowd's network holds three, the bystander none.
  Held under_way;
  for (int i = 0; i < 3; ++i) under_way.add(fmt::format("u{}", i), "crowd/c");
  Held asking;
  asking.add("c1", "crowd/c");
  asking.add("c2", "crowd/c");
  asking.add("other1", "other/o");
  asking.add("by1", "bystander/b");
  asking.add("other2", "other/o");
  order.clear();
  while (shares::Place* next = asking.shares().next_lightest(under_way.shares())) {
    order.push_back(static_cast<Piece*>(next)->name);
    asking.shares().leave(*next, true);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"other1", "by1", "other2", "c1", "c2"}))
      << "the branches holding nothing under way take turns first, then the crowd's";
}

// A piece's round: the turns in which its key comes round once while the others keep asking, one
// of each branch beside its own at every level of its path, as the turns above take them.
TEST(Shares, ARoundCountsTheBranchesBesideAPieceAtEveryLevel) {
  Held waiting;
  // Three networks; in "net", two sub-networks, in "sub1" two keys; a key's second piece waits
  // for its first and adds no branch.
  const struct {
    std::string_view at;
    std::size_t round;
  } pieces[] = {
      {"net/sub1/n1", 3 * 2 * 2}, {"net/sub1/n2", 3 * 2 * 2}, {"net/sub2/n3", 3 * 2 * 1}, {"solo/solo", 3 * 1},
      {"proxy/p1", 3 * 2},        {"proxy/p1", 3 * 2},        {"proxy/p2", 3 * 2},
  };
  std::vector<Piece*> joined;
  for (const auto& p : pieces) joined.push_back(&waiting.add(std::string(p.at), p.at));
  for (std::size_t i = 0; i < joined.size(); ++i)
    EXPECT_EQ(waiting.shares().round_of(*joined[i]), pieces[i].round) << pieces[i].at << " (piece " << i << ")";
}

// A reservation whose allocations fail at any point throws std::bad_alloc and leaves the shares as
// they were: the same pieces, branches and choices, and a reservation of the same path afterwards
// works.
TEST(Shares, AReservationThatFailsPartWayLeavesTheSharesAsTheyWere) {
  Held held;
  held.add("a1", "A/x/k");
  held.add("a2", "A/x/k");
  held.add("a3", "A/y/k");
  const Path fresh = path_of("A/z1/z2/z3/newcomer");
  bool failed_somewhere = false;
  for (std::size_t at = 0;; ++at) {
    SCOPED_TRACE(fmt::format("allocation {} fails", at));
    Piece p;
    bool threw = false;
    {
      testsupport::FailingAllocations failing(at);
      try {
        held.shares().reserve(p, fresh.levels, fresh.key);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (!threw) {
      EXPECT_TRUE(p.reserved());
      held.shares().join(p, true);
      EXPECT_EQ(held.shares().size(), 4u);
      EXPECT_EQ(held.shares().holding(fresh.levels, fresh.key), 1u);
      held.shares().leave(p);
      break;
    }
    failed_somewhere = true;
    EXPECT_FALSE(p.reserved());
    EXPECT_EQ(held.shares().size(), 3u);
    EXPECT_EQ(held.shares().holders(), 1u);
    EXPECT_EQ(held.shares().holding(fresh.levels, fresh.key), 0u);
    EXPECT_EQ(held.giving_way("B/w/k"), "a2");
    EXPECT_EQ(held.giving_way("A/z1/k"), "a2");
  }
  EXPECT_TRUE(failed_somewhere);
}

}  // namespace
