// Turns by key (src/base/turns.hpp): the order keys are served in when some never run out, some
// ask one piece at a time and some come late, whatever their pieces' sizes; the place kept for a
// key served, taken when it comes back in time and dropped when not; an item taken out from among
// its key's, a key held out of turn and let go, and a key moved to other turns with its items.
#include "base/turns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

struct Item {
  std::string key;
  int piece_ms = 0;
  int queued_at = 0;
  base::TurnsPlace<Item> place;
};
using Queue = base::Turns<Item, &Item::place>;

// Who asks: from `from_ms` on, `pieces` pieces of `piece_ms` each, all at once, or one at a time
// (the next one asked once the last has been served, as a caller that waits for each does).
struct Asker {
  std::string key;
  int piece_ms;
  int pieces;
  bool one_at_a_time;
  int from_ms = 0;
};

struct Served {
  std::string order;                   // the keys served, in order
  std::map<std::string, int> longest;  // the longest a key's piece waited, in ms
};

// One thread serves the pieces in turn, on a clock of its own. A piece ends at the moment the
// thread takes the next one: the caller it wakes asks again just after.
Served serve(const std::vector<Asker>& askers) {
  Queue queue;
  std::deque<Item> items;
  std::map<std::string, int> left;
  std::vector<bool> came(askers.size(), false);
  int total = 0;
  for (const Asker& a : askers) total += a.pieces;
  auto ask = [&](const Asker& a, int now) {
    Item& item = items.emplace_back();
    item.key = a.key;
    item.piece_ms = a.piece_ms;
    item.queued_at = now;
    queue.push(a.key, item);
    --left[a.key];
  };
  Served out;
  int now = 0;
  const Asker* returning = nullptr;
  for (int served = 0; served < total;) {
    for (std::size_t i = 0; i < askers.size(); ++i) {
      if (came[i] || askers[i].from_ms > now) continue;
      came[i] = true;
      left[askers[i].key] = askers[i].pieces;
      for (int n = askers[i].one_at_a_time ? 1 : askers[i].pieces; n > 0; --n) ask(askers[i], askers[i].from_ms);
    }
    Item* item = queue.take();
    if (returning) ask(*returning, now);
    returning = nullptr;
    if (!item) item = queue.take();
    if (!item) {
      int next = now + 1;
      for (std::size_t i = 0; i < askers.size(); ++i)
        if (!came[i]) next = std::min(next, askers[i].from_ms);
      now = std::max(next, now + 1);
      continue;
    }
    out.order += (out.order.empty() ? "" : " ") + item->key;
    out.longest[item->key] = std::max(out.longest[item->key], now - item->queued_at);
    now += item->piece_ms;
    ++served;
    for (const Asker& a : askers)
      if (a.key == item->key && a.one_at_a_time && left[a.key] > 0) returning = &a;
  }
  return out;
}

TEST(Turns, KeysAreServedRoundAfterRoundWhateverTheirPiecesAndHowTheyAsk) {
  struct Case {
    const char* why;
    std::vector<Asker> askers;
    std::string order;
    std::map<std::string, int> longest;  // only the keys named
  };
  const std::vector<Case> cases = {
      {"a key that never runs out and one that asks one short piece at a time take turns: the short "
       "one waits for the long piece under way only, never for two",
       {{"a", 100, 4, false}, {"b", 1, 3, true}},
       "a b a b a b a",
       {{"b", 100}}},
      {"the same with the one-at-a-time key first",
       {{"b", 1, 3, true}, {"a", 100, 4, false}},
       "b a b a b a a",
       {{"b", 100}}},
      {"three keys that never run out give one piece a round each",
       {{"a", 10, 3, false}, {"b", 10, 3, false}, {"c", 10, 3, false}},
       "a b c a b c a b c",
       {}},
      {"a piece's size buys no turn: a key of 1 ms pieces and one of 100 ms alternate",
       {{"a", 100, 3, false}, {"b", 1, 3, false}},
       "a b a b a b",
       {}},
      {"a key that comes new waits behind every key in turn, those served before it came included",
       {{"a", 100, 2, false}, {"b", 100, 2, false}, {"c", 100, 2, false}, {"d", 100, 1, false, 50}},
       "a b c a d b c",
       {{"d", 350}}},
      {"a key that asks for more while its first piece runs, and one that comes after it: the first "
       "key's next piece goes first, then the other's, then the first key's rest",
       {{"busy", 100, 1, false}, {"busy", 100, 5, false, 1}, {"other", 100, 1, false, 2}},
       "busy busy other busy busy busy busy",
       {}},
      {"two keys asking one piece at a time beside one that never runs out",
       {{"a", 10, 4, false}, {"b", 1, 2, true}, {"c", 1, 2, true}},
       "a b c a b c a a",
       {{"b", 11}, {"c", 11}}},
      {"a key alone is served piece after piece", {{"a", 5, 3, true}}, "a a a", {{"a", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Served got = serve(c.askers);
    EXPECT_EQ(got.order, c.order);
    for (const auto& [key, ms] : c.longest) EXPECT_EQ(got.longest.at(key), ms) << key << "'s longest wait";
  }
}

std::string drain(Queue& queue) {
  std::string out;
  while (Item* item = queue.take()) out += (out.empty() ? "" : " ") + item->key;
  return out;
}

// A key served keeps a place at the back: it takes it when it comes back before the turns come
// round to it, and loses it when they do.
TEST(Turns, AKeyServedKeepsItsPlaceUntilTheTurnsComeRoundToIt) {
  std::deque<Item> items;
  auto push = [&](Queue& queue, std::string key) {
    Item& i = items.emplace_back();
    i.key = std::move(key);
    queue.push(i.key, i);
  };
  auto take = [](Queue& queue, int n) {
    std::string out;
    for (; n > 0; --n)
      if (Item* item = queue.take()) out += (out.empty() ? "" : " ") + item->key;
    return out;
  };
  {
    Queue queue;
    for (const char* key : {"x", "y", "y", "z", "z"}) push(queue, key);
    EXPECT_EQ(take(queue, 1), "x");
    push(queue, "x");
    EXPECT_EQ(take(queue, 5), "y z x y z") << "x came back before its place came round";
  }
  {
    Queue queue;
    for (const char* key : {"x", "y", "y", "z", "z"}) push(queue, key);
    EXPECT_EQ(take(queue, 4), "x y z y");
    push(queue, "x");
    EXPECT_EQ(take(queue, 3), "z x") << "x came back after its place had come round: it goes last";
  }
}

// An item taken out from the middle of its key's, the key that empties so and leaves the turns,
// a key held out of turn whose items wait until it is let go, and a key moved to other turns with
// its items, which are then taken out there.
TEST(Turns, ItemsComeOutFromWhereverTheyWaitAndKeysAreHeldAndMoved) {
  std::deque<Item> items;
  auto item = [&](std::string key) -> Item& {
    Item& i = items.emplace_back();
    i.key = std::move(key);
    return i;
  };

  Queue queue;
  Item& a1 = item("a");
  Item& a2 = item("a");
  Item& a3 = item("a");
  Item& b1 = item("b");
  for (Item* i : {&a1, &a2, &a3, &b1}) queue.push(i->key, *i);
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.count("a"), 3u);
  EXPECT_EQ(queue.keys_in_turn(), 2u);
  Queue::erase(a2);
  EXPECT_FALSE(a2.place.queued());
  EXPECT_EQ(queue.count("a"), 2u);
  Queue::erase(b1);
  EXPECT_EQ(queue.keys_in_turn(), 1u) << "b had nothing left";
  EXPECT_EQ(queue.count("b"), 0u);
  EXPECT_EQ(queue.next(), &a1);
  EXPECT_EQ(queue.take(), &a1);
  EXPECT_EQ(queue.take(), &a3);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.take(), nullptr);

  // Held: "a" keeps its items out of turn, even new ones; "b" is served meanwhile.
  Item& a4 = item("a");
  Item& a5 = item("a");
  Item& b2 = item("b");
  queue.push("a", a4);
  queue.hold("a");
  queue.push("a", a5);
  queue.push("b", b2);
  EXPECT_TRUE(queue.held("a"));
  EXPECT_EQ(queue.keys_in_turn(), 1u);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.take(), &b2);
  EXPECT_EQ(queue.take(), nullptr) << "only a held key has items";
  queue.release("a");
  EXPECT_EQ(drain(queue), "a a");
  queue.hold("c");
  queue.release("c");
  EXPECT_FALSE(queue.held("c")) << "a key held with nothing is forgotten once let go";

  // Moved: "m" takes its two items and its hold to other turns; one is erased there.
  Queue other;
  Item& m1 = item("m");
  Item& m2 = item("m");
  Item& n1 = item("n");
  queue.push("m", m1);
  queue.push("m", m2);
  queue.push("n", n1);
  queue.move("m", other);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(other.size(), 2u);
  EXPECT_EQ(other.count("m"), 2u);
  Queue::erase(m1);
  EXPECT_EQ(other.size(), 1u) << "erased from the turns the key moved to";
  EXPECT_EQ(drain(other), "m");
  EXPECT_EQ(drain(queue), "n");
  Item& h1 = item("h");
  queue.push("h", h1);
  queue.hold("h");
  queue.move("h", other);
  EXPECT_TRUE(other.held("h"));
  EXPECT_EQ(other.take(), nullptr);
  other.release("h");
  EXPECT_EQ(drain(other), "h");

  // Cleared: every item's place is emptied, held keys forgotten.
  Item& x1 = item("x");
  Item& y1 = item("y");
  queue.push("x", x1);
  queue.push("y", y1);
  queue.hold("y");
  queue.clear();
  EXPECT_FALSE(x1.place.queued());
  EXPECT_FALSE(y1.place.queued());
  EXPECT_FALSE(queue.held("y"));
  EXPECT_TRUE(queue.empty());
}

}  // namespace
