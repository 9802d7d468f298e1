// The rate limiter: fixed windows per key, one table per kind of key, and what a full table lets
// go of for a new key.
//
// Covers src/core/limiter.cpp.
#include "core/limiter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

using core::Limiter;
using core::Pace;

namespace {

using namespace std::chrono_literals;
using domain::time::Instant;

const Instant kStart = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};
constexpr std::size_t kRoom = Limiter::kMaxKeysPerKind;

struct Call {
  std::chrono::milliseconds at;  // after kStart
  bool allowed;
};

TEST(Limiter, FixedWindows) {
  const struct {
    const char* name;
    std::uint32_t limit;
    std::int64_t window;
    std::vector<Call> calls;
  } cases[] = {
      {"eight calls pass, the ninth is refused, the window restarts 600 s after its first call",
       8,
       600,
       {{0ms, true},
        {1s, true},
        {2s, true},
        {3s, true},
        {4s, true},
        {5s, true},
        {6s, true},
        {7s, true},
        {8s, false},
        {600s, true},
        {601s, true}}},
      {"599.9 s after the start still belongs to the window", 1, 600, {{0ms, true}, {599900ms, false}, {600s, true}}},
      {"refused calls count and never move the window",
       1,
       600,
       {{0ms, true}, {100s, false}, {300s, false}, {599s, false}, {600s, true}, {601s, false}}},
      {"limit 0 refuses every call, the first too", 0, 600, {{0ms, false}, {1s, false}, {700s, false}}},
      {"a window of 0 s starts a new window with every call", 1, 0, {{0ms, true}, {0ms, true}, {1ms, true}}},
      {"a clock that moves backwards keeps counting in the window",
       2,
       600,
       {{0ms, true}, {-100s, true}, {-200s, false}, {-5000s, false}}},
  };
  for (const auto& c : cases) {
    Limiter limiter;
    int n = 0;
    for (const Call& call : c.calls) {
      auto r = limiter.check("key", c.limit, c.window, kStart + call.at);
      EXPECT_EQ(r.has_value(), call.allowed) << c.name << ", call " << n;
      if (!r) {
        EXPECT_EQ(r.error().kind(), base::ErrorKind::TooManyRequests);
        EXPECT_EQ(r.error().display(), "Muitas tentativas. Espere um pouco e tente de novo.");
      }
      ++n;
    }
  }
}

TEST(Limiter, KeysCountApart) {
  Limiter limiter;
  EXPECT_TRUE(limiter.check("login:ana@example.com", 1, 600, kStart));
  EXPECT_FALSE(limiter.check("login:ana@example.com", 1, 600, kStart));
  EXPECT_TRUE(limiter.check("login-client:local", 1, 600, kStart));
  EXPECT_TRUE(limiter.check("LOGIN:ana@example.com", 1, 600, kStart)) << "keys are case-sensitive";
  // Long keys are told apart by their whole text, the last character too.
  const std::string address(60'000, 'a');
  EXPECT_TRUE(limiter.check("login:" + address + "1", 1, 600, kStart));
  EXPECT_TRUE(limiter.check("login:" + address + "2", 1, 600, kStart));
  EXPECT_FALSE(limiter.check("login:" + address + "1", 1, 600, kStart));
  // More kinds than have tables of their own: the others share one and still count apart.
  for (std::size_t i = 0; i < 2 * Limiter::kMaxKinds; ++i) {
    const std::string key = fmt::format("kind{}:same", i);
    EXPECT_TRUE(limiter.check(key, 1, 600, kStart)) << key;
    EXPECT_FALSE(limiter.check(key, 1, 600, kStart)) << key;
  }
}

TEST(Limiter, PrunesOnlyEntriesAnHourOldOnceItHoldsMoreThan10000Keys) {
  Limiter limiter;
  for (int i = 0; i < 10001; ++i) ASSERT_TRUE(limiter.check(fmt::format("k{}", i), 5, 60, kStart));
  EXPECT_EQ(limiter.size(), 10001u);
  EXPECT_TRUE(limiter.check("later", 5, 60, kStart + 10min));
  EXPECT_EQ(limiter.size(), 10002u) << "windows long over but younger than an hour stay";
  EXPECT_TRUE(limiter.check("k0", 5, 60, kStart + 3599s));
  EXPECT_EQ(limiter.size(), 10002u) << "3599 s is not an hour";
  EXPECT_TRUE(limiter.check("last", 5, 60, kStart + 3600s));
  // The 10000 untouched keys went; "later" (50 min old), "k0" (restarted at 3599 s) and "last" stay.
  EXPECT_EQ(limiter.size(), 3u);
}

// A table of one kind filled to the brim (some keys first, then one call each of other keys),
// then new keys of the same kind: which windows make room for them, and which stay counting.
TEST(Limiter, AFullTableLetsGoOfWindowsOverFirstThenThoseWithCallsLeftAndNeverOfOneThatRefuses) {
  struct Held {
    std::string key;
    int calls;  // at kStart, before the table fills
  };
  struct Next {
    std::string key;
    std::vector<bool> allowed;  // its calls after the new keys, at their instant
  };
  const struct {
    const char* name;
    std::uint32_t limit;
    std::vector<Held> held;
    std::chrono::seconds fill_at, new_at;
    std::size_t new_keys, new_allowed;
    std::size_t newest_held;  // of the new keys, the last ones that the table still counts
    std::vector<Next> next;
  } cases[] = {
      {"new keys take the places of windows that counted one call: two calls, or none left, stay",
       3,
       {{"k:twice", 2}, {"k:spent", 3}, {"k:refused", 4}},
       1s,
       100s,
       kRoom + kRoom / 2,
       kRoom + kRoom / 2,
       kRoom - 3,
       {{"k:twice", {true, false}}, {"k:spent", {false}}, {"k:refused", {false}}}},
      {"every window refuses until it ends: all stay, and the new keys are refused and not kept",
       1,
       {{"k:first", 2}},
       1s,
       599s,
       1000,
       0,
       0,
       {{"k:first", {false}}}},
      {"a window whose time is over goes even when it refused; then a new key finds no room",
       1,
       {{"k:first", 2}},
       300s,
       600s,
       2,
       1,
       0,
       {{"k:first", {false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limiter limiter;
    for (const Held& h : c.held)
      for (int i = 0; i < h.calls; ++i) (void)limiter.check(h.key, c.limit, 600, kStart);
    for (std::size_t i = 0; limiter.size() < kRoom && i < kRoom; ++i)
      ASSERT_TRUE(limiter.check(fmt::format("k:filler{}", i), c.limit, 600, kStart + c.fill_at));
    ASSERT_EQ(limiter.size(), kRoom);

    std::size_t allowed = 0;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < c.new_keys; ++i) {
      if (limiter.check(fmt::format("k:new{}", i), c.limit, 600, kStart + c.new_at)) ++allowed;
      largest = std::max(largest, limiter.size());
    }
    EXPECT_EQ(allowed, c.new_allowed);
    EXPECT_EQ(largest, kRoom);
    // Each of them counted one call and is found again among all the places let go and taken.
    for (std::size_t i = c.new_keys - c.newest_held; i < c.new_keys; ++i) {
      const std::string key = fmt::format("k:new{}", i);
      for (std::uint32_t call = 2; call <= c.limit + 1; ++call)
        ASSERT_EQ(limiter.check(key, c.limit, 600, kStart + c.new_at).has_value(), call <= c.limit)
            << key << ", call " << call;
    }
    for (const Next& n : c.next)
      for (std::size_t i = 0; i < n.allowed.size(); ++i)
        EXPECT_EQ(limiter.check(n.key, c.limit, 600, kStart + c.new_at).has_value(), n.allowed[i])
            << n.key << ", call " << i;
  }
}

// A table filled to the brim with windows that refuse calls, then one new key: the kinds keyed by
// what a client chooses let go of the refusing window nearest its end (the oldest) for it; the
// others keep every window and refuse the newcomer.
TEST(Limiter, AFullTableOfRefusingWindowsLetsANewClientInAndKeepsTheEmailLockout) {
  const struct {
    const char* kind;
    bool newcomer_allowed;
  } cases[] = {
      {"login-client:", true},
      {"signup:", true},
      {"login:", false},
      {"search:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Limiter limiter;
    // Each window refuses from its second call on; they began one millisecond apart.
    for (std::size_t i = 0; i < kRoom; ++i) {
      const std::string key = fmt::format("{}{}", c.kind, i);
      const Instant at = kStart + i * 1ms;
      ASSERT_TRUE(limiter.check(key, 1, 600, at));
      ASSERT_FALSE(limiter.check(key, 1, 600, at));
    }
    const Instant later = kStart + 300s;
    EXPECT_EQ(limiter.check(fmt::format("{}new", c.kind), 1, 600, later).has_value(), c.newcomer_allowed);
    EXPECT_EQ(limiter.size(), kRoom);
    if (c.newcomer_allowed) {
      EXPECT_FALSE(limiter.check(fmt::format("{}new", c.kind), 1, 600, later)) << "it counts";
    }
    EXPECT_FALSE(limiter.check(fmt::format("{}1", c.kind), 1, 600, later)) << "the second oldest was kept";
    EXPECT_EQ(limiter.check(fmt::format("{}0", c.kind), 1, 600, later).has_value(), c.newcomer_allowed)
        << "the oldest starts again only where it was let go";
  }
}

// A login table full of e-mails whose windows refuse calls, and a person's e-mail that has
// counted seven wrong guesses: a junk e-mail after each of her next guesses finds no room (every
// window still counts), her window is never let go, and her ninth guess of the ten minutes is
// refused like every later one; 600 s after her first guess a new window begins.
TEST(Limiter, InterleavedJunkEmailsNeverLetGoOfACountingLoginWindow) {
  Limiter limiter;
  const std::string victim = "login:ana@example.com";
  for (int guess = 1; guess <= 7; ++guess) ASSERT_TRUE(limiter.check(victim, 8, 600, kStart)) << guess;
  for (std::size_t i = 0; limiter.size() < kRoom; ++i) {
    const std::string junk = fmt::format("login:junk{}@example.com", i);
    for (int call = 0; call < 9; ++call) (void)limiter.check(junk, 8, 600, kStart + 1s);
  }
  std::vector<int> allowed;
  for (int guess = 8; guess <= 30; ++guess) {
    EXPECT_FALSE(limiter.check(fmt::format("login:new{}@example.com", guess), 8, 600, kStart + 2s))
        << "a junk e-mail finds no room";
    if (limiter.check(victim, 8, 600, kStart + 2s)) allowed.push_back(guess);
  }
  EXPECT_EQ(allowed, std::vector<int>{8});
  EXPECT_EQ(limiter.size(), kRoom);
  EXPECT_TRUE(limiter.refuses(victim, 8, 600, kStart + 599s));
  EXPECT_TRUE(limiter.check(victim, 8, 600, kStart + 600s)) << "a new window";
  EXPECT_FALSE(limiter.refuses(victim, 8, 600, kStart + 600s));
}

// Password checks of logins at the pace the login keeps, each with an e-mail never seen before,
// for three windows' length (three times the table's room, and a burst at the start): each is
// counted (a newcomer's e-mail always finds a window whose time is over), the table never holds
// more than its room, and no span shorter than a window holds more calls than the room.
TEST(Limiter, LoginChecksAtTheirPaceNeverFillTheTable) {
  constexpr std::size_t kBurst = kRoom / 10;
  Pace pace(kRoom, 600s, kBurst);
  Limiter limiter;
  const Pace::Clock::time_point t0{};
  std::vector<Pace::Clock::time_point> went;
  for (std::size_t i = 0; i < 3 * kRoom; ++i) {
    // Each call asks as soon as the one before it went.
    const Pace::Clock::time_point go = pace.take(went.empty() ? t0 : went.back());
    went.push_back(go);
    const Instant at = kStart + std::chrono::duration_cast<std::chrono::milliseconds>(go - t0);
    ASSERT_TRUE(limiter.check(fmt::format("login:new{}@example.com", i), 8, 600, at)) << "e-mail " << i;
    ASSERT_LE(limiter.size(), kRoom);
  }
  EXPECT_EQ(std::count(went.begin(), went.end(), t0), static_cast<long>(kBurst)) << "the burst goes at once";
  for (std::size_t first = 0, last = 0; last < went.size(); ++last) {
    while (went[last] - went[first] >= 600s) ++first;
    ASSERT_LE(last - first + 1, kRoom) << "calls within 600 s, up to call " << last;
  }
}

// Clients rotating their address flood the sign-up windows, one new key a millisecond: the
// login windows, an e-mail locked out and one that counted three tries, go on counting.
TEST(Limiter, AFloodOfSignupKeysLeavesTheLoginWindowsAlone) {
  Limiter limiter;
  for (int i = 0; i < 9; ++i) (void)limiter.check("login:ana@example.com", 8, 600, kStart);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.check("login:bia@example.com", 8, 600, kStart));
  const std::size_t flood = 3 * kRoom;
  for (std::size_t i = 0; i < flood; ++i) {
    const std::string key = fmt::format("signup:10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    ASSERT_TRUE(limiter.check(key, 10, 3600, kStart + i * 1ms)) << key;
  }
  const Instant after = kStart + flood * 1ms;
  EXPECT_FALSE(limiter.check("login:ana@example.com", 8, 600, after)) << "still locked out";
  for (int i = 4; i <= 8; ++i) EXPECT_TRUE(limiter.check("login:bia@example.com", 8, 600, after)) << i;
  EXPECT_FALSE(limiter.check("login:bia@example.com", 8, 600, after)) << "the ninth try of the window";
  EXPECT_EQ(limiter.size(), kRoom + 2);
}

// Addresses of 60,000 characters (what the login form lets through) leave the limiter no larger
// than short ones would: a key is kept as a digest, never as typed (that would be 120 MB here).
TEST(Limiter, LongKeysTakeNoMoreRoomThanShortOnes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "reads glibc's count of the heap, which the sanitizer's allocator bypasses";
#endif
  const std::string address(60'000, 'a');
  auto growth = [](auto&& key_of) {
    Limiter limiter;
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 2000; ++i) (void)limiter.check(key_of(i), 8, 600, kStart);
    return static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(before);
  };
  const long long short_keys = growth([](int i) { return fmt::format("login:{}@example.com", i); });
  const long long long_keys = growth([&](int i) { return fmt::format("login:{}{}", i, address); });
  EXPECT_LT(long_keys, short_keys + 64 * 1024) << "short keys: " << short_keys << " bytes";
}

}  // namespace
