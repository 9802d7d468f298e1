// The lookup threads (src/adapters/lookups.cpp): owners whose names never answer hold no thread
// that another owner's lookup needs, a lookup asked while the only idle thread has been called for
// another owner's is not left behind it, and at their bound the threads refuse the owners whose
// lookups hang.
#include "adapters/lookups.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fiber.hpp"
#include "runtime.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using adapters::LookupError;
using adapters::Lookups;

// A name that answers once the test lets it, and says when it has begun.
struct HeldName {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> begun = 0;

  adapters::LookupFunction function() {
    return [this, released = released](const std::string&, std::uint16_t) -> std::optional<std::vector<std::string>> {
      ++begun;
      released.wait();
      return std::vector<std::string>{"127.0.0.2"};
    };
  }
};

adapters::LookupFunction answering() {
  return [](const std::string&, std::uint16_t) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
}

// A lookup of `owner` from a thread of its own, as a waiting request does it.
std::expected<std::vector<std::string>, LookupError> look_up_as(Lookups& lookups, const std::string& owner,
                                                                std::chrono::milliseconds limit,
                                                                const adapters::LookupFunction& function) {
  fiber::set_owner(owner);
  auto out = lookups.look_up("name.example", 443, limit, false, function);
  fiber::set_owner("");
  return out;
}

// A lookup of `owner` on a fiber whose request is cancelled once the lookup has begun: the lookup
// is left behind, still running.
void leave_behind(Runtime& runtime, Lookups& lookups, const std::string& owner, HeldName& name) {
  auto cancel = std::make_shared<fiber::Cancel>();
  const int begun = name.begun;
  std::promise<std::expected<std::vector<std::string>, LookupError>> out;
  ASSERT_TRUE(runtime.spawn_fiber(
      [&] {
        fiber::set_owner(owner);
        out.set_value(lookups.look_up("name.example", 443, testsupport::kWaitLimit, false, name.function()));
      },
      cancel));
  ASSERT_TRUE(testsupport::eventually([&] { return name.begun > begun; }, owner + "'s lookup to begin"));
  cancel->cancel();
  auto left = out.get_future().get();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), LookupError::Stopped);
}

std::string outcome(const std::expected<std::vector<std::string>, LookupError>& r) {
  if (r) return r->empty() ? "no address" : r->front();
  return "error " + std::to_string(static_cast<int>(r.error()));
}

// Owners whose names never answer each leave a lookup behind when their time is up: another
// owner's lookup still answers at once, beside 8 of them (as many as the threads that serve
// waiting lookups) and beside 16; once the names answer, the threads come back to their bound.
TEST(NameLookups, AnOwnersLookupAnswersBesideOwnersWhoseNamesHang) {
  for (const int hanging : {8, 16}) {
    SCOPED_TRACE(std::to_string(hanging) + " owners whose names hang");
    Runtime runtime;
    Lookups lookups;
    HeldName never;
    for (int i = 0; i < hanging; ++i) leave_behind(runtime, lookups, "hanging-" + std::to_string(i), never);
    EXPECT_EQ(lookups.left_behind(), static_cast<std::size_t>(hanging));

    EXPECT_EQ(outcome(look_up_as(lookups, "bystander", testsupport::kWaitLimit, answering())), "127.0.0.1");

    never.release.set_value();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return lookups.left_behind() == 0 && lookups.threads() <= adapters::kLookupThreads; },
        "the threads left behind to end or come back",
        [&] {
          return std::to_string(lookups.threads()) + " threads, " + std::to_string(lookups.left_behind()) + " behind";
        }));
  }
}

// A thread that waits for work and has been called to another owner's slow lookup, but is not
// awake yet, is not counted on for a fast lookup asked right after: that one gets a thread of its
// own and answers while the slow one is still under way. Each round starts from one idle thread.
TEST(NameLookups, AFastLookupNeverWaitsBehindAnotherOwnersSlowOne) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Lookups lookups;
    ASSERT_EQ(outcome(look_up_as(lookups, "warm", testsupport::kWaitLimit, answering())), "127.0.0.1");
    ASSERT_TRUE(testsupport::eventually([&] { return lookups.idle() == 1; }, "the one thread to wait for work"));

    HeldName slow;
    std::latch go(2);
    std::string fast;
    {
      std::jthread ana([&] {
        go.arrive_and_wait();
        (void)look_up_as(lookups, "ana", testsupport::kWaitLimit, slow.function());
      });
      std::jthread bia([&] {
        go.arrive_and_wait();
        fast = outcome(look_up_as(lookups, "bia", testsupport::kWaitLimit, answering()));
        slow.release.set_value();  // only now may Ana's name answer
      });
    }
    ASSERT_EQ(fast, "127.0.0.1");
  }
}

// With every thread they may have started in lookups left behind, the lookups refuse at once an
// owner whose lookup was left behind and still runs (her names hang), while another owner's waits
// for a thread in turn and answers once one comes back.
TEST(NameLookups, AtTheirBoundAnOwnerWhoseNamesHangIsRefused) {
  Runtime runtime;
  Lookups lookups(1, 2);
  HeldName never;
  for (const char* owner : {"ana", "cid"}) leave_behind(runtime, lookups, owner, never);
  ASSERT_EQ(lookups.threads(), 2u);
  ASSERT_EQ(lookups.left_behind(), 2u);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(look_up_as(lookups, "ana", testsupport::kWaitLimit, answering())),
            "error " + std::to_string(static_cast<int>(LookupError::TimedOut)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, testsupport::kWaitLimit) << "refused at once";

  auto bia = std::async(std::launch::async,
                        [&] { return outcome(look_up_as(lookups, "bia", testsupport::kWaitLimit, answering())); });
  EXPECT_EQ(bia.wait_for(0s), std::future_status::timeout) << "no thread to be had yet";
  never.release.set_value();
  EXPECT_EQ(bia.get(), "127.0.0.1");
}

}  // namespace
