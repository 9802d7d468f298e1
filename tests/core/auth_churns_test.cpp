// Logins beside churns of one-login holders, in process, the hashing lane held by the test: a new
// person's login and a NAT colleague's (her colleague's login waiting already) wait for their
// turns rather than being told the server is busy, never while a network holds more logins than
// theirs, and a returning person goes ahead of them all.
//
// Covers src/core/auth.cpp (the login's turn), src/runtime/lanes.cpp and src/runtime/shares.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "routes/helpers.hpp"
#include "runtime/context.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "support/account_rows.hpp"
#include "support/held_lane.hpp"
#include "support/login_caller.hpp"
#include "support/support.hpp"

namespace {

using base::ErrorKind;
using runtime::Context;
using testsupport::From;
using testsupport::kPassword;
using testsupport::TestApp;

// What a login came to: signed in, or the kind of its failure.
std::optional<ErrorKind> outcome(const base::Result<auth::SignedIn>& r) {
  return r ? std::nullopt : std::optional(r.error().kind());
}

// Churns of holders of one login each, as many as a churn keeps waiting at once, while the lane is
// held: from 1,100 /48s of one /32 and from 1,000 /24s of four /16s in a small room (that of a
// server at a small descriptor limit), whose networks hold more than the newcomers' and give way;
// from 1,100 /32s in the whole room, each a network of its own. Beside them, a colleague behind a
// NAT logs in, then a second colleague from the same address, then a new person from elsewhere:
// each waits for her turn (none is told the server is busy); and a returning person with her
// device cookie is checked first once the lane goes on, then the others within a few turns where
// the churn's networks are few.
TEST(LoginChurns, NewPeopleAndNatColleaguesWaitTheirTurnsAndTheReturningGoAhead) {
  struct Case {
    const char* why;
    std::size_t holders;
    std::string (*address)(std::size_t);
    std::size_t small_room;  // 0: the whole room
    bool few_networks;       // the churn's networks are few: the newcomers' turns come soon
  } cases[] = {
      {"1,100 /48s of one /32, a small room", 1100,
       [](std::size_t i) { return fmt::format("2001:db8:{:x}::1", i + 1); }, 64, true},
      {"1,000 /24s of four /16s, a small room", 1000,
       [](std::size_t i) { return fmt::format("10.{}.{}.1", 100 + i / 250, i % 250); }, 64, true},
      {"1,100 /32s, the whole room", 1100, [](std::size_t i) { return fmt::format("2001:{:x}::1", i + 1); }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestApp app({}, Context::With::NoRuntime, Context::Sizes{.lane_threads = 1});
    ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
    auto earlier = auth::login(app->accounts(), "ana@example.com", kPassword, From("192.0.2.1").caller());
    ASSERT_TRUE(earlier);
    const std::string ana_id = app->conn()->query_one("SELECT id FROM users")->text(0);
    if (c.small_room) app->context.hold_hashing_within(4 * c.small_room);
    lanes::Lane& lane = app->context.hashing();
    std::atomic<std::size_t> churn_answered = 0;
    std::size_t newcomers = 0;
    std::promise<base::Result<auth::SignedIn>> colleague, nat_colleague, newcomer, returning;
    runtime::Runtime runtime;  // its fibers end before what they touch goes
    testsupport::HeldLane held(lane);
    ASSERT_TRUE(held.held());
    for (std::size_t i = 0; i < c.holders; ++i)
      ASSERT_TRUE(runtime.spawn_fiber([&, i] {
        const From from(c.address(i));
        (void)auth::login(app->accounts(), fmt::format("junk{}@example.com", i), "not it", from.caller());
        ++churn_answered;
      }));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return lane.waiting() + churn_answered == c.holders; }, "the churn to wait or be answered",
        [&] { return fmt::format("{} waiting, {} answered", lane.waiting(), churn_answered.load()); }));

    // Each newcomer waits, or takes the place of a churn's login, which is answered.
    auto arrives = [&](std::promise<base::Result<auth::SignedIn>>& into, std::string email, std::string password,
                       From from) {
      ++newcomers;
      EXPECT_TRUE(runtime.spawn_fiber([&, email = std::move(email), password = std::move(password), from] {
        into.set_value(auth::login(app->accounts(), email, password, from.caller()));
      }));
      return testsupport::eventually(
          [&] { return lane.waiting() + churn_answered == c.holders + newcomers; }, "the newcomer to wait",
          [&] { return fmt::format("{} waiting, {} answered", lane.waiting(), churn_answered.load()); });
    };
    ASSERT_TRUE(arrives(colleague, "colega@example.com", "not it", From("198.51.100.7")));
    ASSERT_TRUE(arrives(nat_colleague, "outra@example.com", "not it", From("198.51.100.7")));
    ASSERT_TRUE(arrives(newcomer, "new@example.com", "not it", From("203.0.113.77")));
    ASSERT_TRUE(arrives(returning, "ana@example.com", kPassword, From("192.0.2.1", earlier->device)));

    testsupport::LaneSteps steps(lane);
    held.release();
    const auto ana = returning.get_future().get();
    EXPECT_TRUE(ana) << ana.error().display();
    EXPECT_EQ(steps.place_of(ana_id), std::optional<std::size_t>(0)) << "checks started before hers";
    if (c.few_networks) {
      for (auto* p : {&colleague, &nat_colleague, &newcomer})
        EXPECT_EQ(outcome(p->get_future().get()), ErrorKind::Invalid) << "her password was checked";
    } else {
      // Each network holds one login: a newcomer's turn comes once every one of them has had its
      // own, which the test does not wait for. Hers waits still, never told the server is busy.
      auto waiting = newcomer.get_future();
      EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    lane.drop_waiting();
  }
}

}  // namespace
