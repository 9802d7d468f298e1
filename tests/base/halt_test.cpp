// One word for busy, stopped and timed out (src/base/halt.hpp): each floor's enum compares equal
// to the word its values mean (src/runtime/fiber.hpp, src/runtime/lanes.hpp,
// src/runtime/lookups.hpp, src/outbound/http.hpp, src/outbound/provider_error.hpp,
// src/providers/calendar/events.hpp), and the translations from one floor's failure to the next
// go through the word (outbound::halted and normalize_http in src/outbound/http.cpp,
// CalendarProblem::of in src/providers/calendar/events.cpp) with the texts people saw before.
#include "base/halt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "outbound/http.hpp"
#include "outbound/provider_error.hpp"
#include "providers/calendar/events.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"
#include "runtime/lookups.hpp"

using base::ErrorKind;
using base::Halt;

namespace {

using lanes::Lane;
using lookups::LookupError;
using outbound::ProviderError;
using outbound::ProviderErrorKind;
using outbound::TransportErrorKind;
using providers::calendar::CalendarProblem;

template <class E>
struct Means {
  E value;
  Halt halt;
};

// Each value compares equal to its own word, and to no other.
template <class E, std::size_t N>
void expect_means(const Means<E> (&cases)[N]) {
  for (const Means<E>& c : cases)
    for (Halt h : {Halt::none, Halt::busy_here, Halt::stopped, Halt::timed_out})
      EXPECT_EQ(c.value == h, c.halt == h) << "value " << static_cast<int>(c.value) << " against " << name_of(h);
}

TEST(Halt, EachFloorsValuesCompareEqualToTheirWord) {
  expect_means<fiber::Woken>({{fiber::Woken::Woke, Halt::none},
                              {fiber::Woken::TimedOut, Halt::timed_out},
                              {fiber::Woken::Cancelled, Halt::stopped}});
  expect_means<Lane::Skipped>({{Lane::Skipped::Dropped, Halt::stopped},
                               {Lane::Skipped::Crowded, Halt::busy_here},
                               {Lane::Skipped::Late, Halt::busy_here},
                               {Lane::Skipped::Displaced, Halt::busy_here}});
  expect_means<LookupError>({{LookupError::TimedOut, Halt::timed_out},
                             {LookupError::Failed, Halt::none},
                             {LookupError::Stopped, Halt::stopped},
                             {LookupError::Busy, Halt::busy_here}});
  expect_means<TransportErrorKind>({{TransportErrorKind::Timeout, Halt::timed_out},
                                    {TransportErrorKind::Status, Halt::none},
                                    {TransportErrorKind::NotConnected, Halt::none},
                                    {TransportErrorKind::Other, Halt::none},
                                    {TransportErrorKind::Stopped, Halt::stopped},
                                    {TransportErrorKind::Busy, Halt::busy_here}});
  // A disk without room is the store's failure here, none of the three.
  expect_means<ProviderError::Local>({{ProviderError::Local::None, Halt::none},
                                      {ProviderError::Local::Stopped, Halt::stopped},
                                      {ProviderError::Local::BusyHere, Halt::busy_here},
                                      {ProviderError::Local::NoRoom, Halt::none}});
  expect_means<CalendarProblem::Kind>({{CalendarProblem::Kind::Provider, Halt::none},
                                       {CalendarProblem::Kind::Stopped, Halt::stopped},
                                       {CalendarProblem::Kind::Busy, Halt::busy_here},
                                       {CalendarProblem::Kind::RefusedForWork, Halt::none}});
  expect_means<ErrorKind>({{ErrorKind::Busy, Halt::busy_here},
                           {ErrorKind::TooManyRequests, Halt::none},
                           {ErrorKind::Internal, Halt::none}});
}

// A transport failure of the three becomes, through its word, the provider error people saw
// before: the server's own sentence and no provider to blame, or the provider's time-out; and a
// calendar's problem of the same word.
TEST(Halt, ATransportFailureReachesPeopleThroughItsWord) {
  struct Case {
    TransportErrorKind transport;
    std::string message;
    ProviderErrorKind kind;
    ProviderError::Local local;
    CalendarProblem::Kind problem;
  };
  const Case cases[] = {
      {TransportErrorKind::Stopped, std::string(outbound::kServerStopping), ProviderErrorKind::Unavailable,
       ProviderError::Local::Stopped, CalendarProblem::Kind::Stopped},
      {TransportErrorKind::Busy, std::string(outbound::kServerBusy), ProviderErrorKind::Unavailable,
       ProviderError::Local::BusyHere, CalendarProblem::Kind::Busy},
      {TransportErrorKind::Timeout, "O provedor estourou o tempo.", ProviderErrorKind::Timeout,
       ProviderError::Local::None, CalendarProblem::Kind::Provider},
      {TransportErrorKind::Other, "O provedor não respondeu.", ProviderErrorKind::Permanent, ProviderError::Local::None,
       CalendarProblem::Kind::Provider},
  };
  for (const Case& c : cases) {
    const ProviderError e = outbound::normalize_http({c.transport, std::nullopt, "detail"});
    EXPECT_EQ(e.message, c.message) << name_of(halt_of(c.transport));
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.local, c.local) << c.message;
    EXPECT_FALSE(e.status) << c.message;
    const CalendarProblem problem = CalendarProblem::of(e);
    EXPECT_EQ(problem.kind, c.problem) << c.message;
    EXPECT_EQ(problem.text, c.message) << "a calendar's problem says the failure's own sentence";
    if (c.transport != Halt::none) {
      // And back down: the transport error of the same word keeps its detail for the logs.
      const outbound::TransportError t = outbound::halted(halt_of(c.transport), "name lookup");
      EXPECT_EQ(t.kind, c.transport) << c.message;
      EXPECT_EQ(t.detail, "name lookup");
    }
  }
}

}  // namespace
