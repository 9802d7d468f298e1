// One word for busy, stopped and timed out (src/base/halt.hpp): each floor's enum compares equal
// to the word its values mean (src/runtime/fiber.hpp, src/runtime/lanes.hpp,
// src/runtime/lookups.hpp, src/outbound/http.hpp, src/outbound/provider_error.hpp,
// src/providers/calendar/events.hpp) and, where a floor makes its failure of another's, comes back
// from it; the translations from one floor's failure to the next go through the word
// (outbound::halted and normalize_http in src/outbound/http.cpp, the guarded fetch's and the
// transfers' failed lookups in src/outbound/guarded_fetch.cpp and src/outbound/transfers.cpp,
// CalendarProblem::of in src/providers/calendar/events.cpp) with the texts people saw before.
#include "base/halt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <optional>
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

constexpr Halt kWords[] = {Halt::busy_here, Halt::stopped, Halt::timed_out};

template <class E>
struct Means {
  E value;
  std::optional<Halt> halt;  // none: the value is none of the three
};

std::string said(std::optional<Halt> halt) { return halt ? std::string(name_of(*halt)) : "none of the three"; }

// Each value is its own word, or none, and compares equal to that word and to no other.
template <class E, std::size_t N>
void expect_means(const Means<E> (&cases)[N]) {
  for (const Means<E>& c : cases) {
    EXPECT_EQ(std::optional<Halt>(halt_of(c.value)), c.halt) << "value " << static_cast<int>(c.value);
    for (Halt h : kWords)
      EXPECT_EQ(c.value == h, c.halt == h) << "value " << static_cast<int>(c.value) << " against " << name_of(h);
  }
}

// Each word turns back into the value given, which is that word again or, where the enum has no
// value of its own for it, none of the three: never another word.
template <class E>
void expect_back(E (*back)(Halt), const std::array<E, std::size(kWords)>& values) {
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    const Halt h = kWords[i];
    EXPECT_EQ(back(h), values[i]) << name_of(h);
    const std::optional<Halt> again = halt_of(back(h));
    EXPECT_TRUE(!again || *again == h) << name_of(h) << " came back as " << said(again);
  }
}

TEST(Halt, EachFloorsValuesCompareEqualToTheirWordAndComeBackFromIt) {
  expect_means<fiber::Woken>({{fiber::Woken::Woke, std::nullopt},
                              {fiber::Woken::TimedOut, Halt::timed_out},
                              {fiber::Woken::Cancelled, Halt::stopped}});
  expect_means<Lane::Skipped>({{Lane::Skipped::Dropped, Halt::stopped},
                               {Lane::Skipped::Crowded, Halt::busy_here},
                               {Lane::Skipped::Late, Halt::busy_here},
                               {Lane::Skipped::Displaced, Halt::busy_here}});
  expect_means<LookupError>({{LookupError::TimedOut, Halt::timed_out},
                             {LookupError::Failed, std::nullopt},
                             {LookupError::Stopped, Halt::stopped},
                             {LookupError::Busy, Halt::busy_here}});
  expect_means<TransportErrorKind>({{TransportErrorKind::Timeout, Halt::timed_out},
                                    {TransportErrorKind::Status, std::nullopt},
                                    {TransportErrorKind::NotConnected, std::nullopt},
                                    {TransportErrorKind::Other, std::nullopt},
                                    {TransportErrorKind::Stopped, Halt::stopped},
                                    {TransportErrorKind::Busy, Halt::busy_here}});
  expect_back(outbound::transport_kind_of,
              {TransportErrorKind::Busy, TransportErrorKind::Stopped, TransportErrorKind::Timeout});
  // A disk without room is the store's failure here, none of the three.
  expect_means<ProviderError::Local>({{ProviderError::Local::None, std::nullopt},
                                      {ProviderError::Local::Stopped, Halt::stopped},
                                      {ProviderError::Local::BusyHere, Halt::busy_here},
                                      {ProviderError::Local::NoRoom, std::nullopt},
                                      {ProviderError::Local::TimedOut, Halt::timed_out}});
  expect_back(outbound::local_of,
              {ProviderError::Local::BusyHere, ProviderError::Local::Stopped, ProviderError::Local::TimedOut});
  using Kind = CalendarProblem::Kind;
  expect_means<Kind>({{Kind::Provider, std::nullopt},
                      {Kind::Stopped, Halt::stopped},
                      {Kind::Busy, Halt::busy_here},
                      {Kind::RefusedForWork, std::nullopt},
                      {Kind::NoBridge, std::nullopt},
                      {Kind::NoCredentials, std::nullopt},
                      {Kind::NoAddress, std::nullopt},
                      {Kind::Unopened, std::nullopt},
                      {Kind::NotReadHere, std::nullopt}});
  // A source that kept the read waiting past its limit failed as a source does.
  expect_back(CalendarProblem::kind_of, {Kind::Busy, Kind::Stopped, Kind::Provider});
  expect_means<ErrorKind>({{ErrorKind::Invalid, std::nullopt},
                           {ErrorKind::NotFound, std::nullopt},
                           {ErrorKind::Unauthenticated, std::nullopt},
                           {ErrorKind::SessionExpired, std::nullopt},
                           {ErrorKind::Forbidden, std::nullopt},
                           {ErrorKind::Conflict, std::nullopt},
                           {ErrorKind::TooManyRequests, std::nullopt},
                           {ErrorKind::Internal, std::nullopt},
                           {ErrorKind::Busy, Halt::busy_here}});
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
       ProviderError::Local::TimedOut, CalendarProblem::Kind::Provider},
      {TransportErrorKind::Other, "O provedor não respondeu.", ProviderErrorKind::Permanent, ProviderError::Local::None,
       CalendarProblem::Kind::Provider},
  };
  for (const Case& c : cases) {
    const ProviderError e = outbound::normalize_http({c.transport, std::nullopt, "detail"});
    EXPECT_EQ(e.message, c.message) << said(halt_of(c.transport));
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.local, c.local) << c.message;
    EXPECT_FALSE(e.status) << c.message;
    const CalendarProblem problem = CalendarProblem::of(e);
    EXPECT_EQ(problem.kind, c.problem) << c.message;
    EXPECT_EQ(problem.text, c.message) << "a calendar's problem says the failure's own sentence";
    EXPECT_EQ(std::optional<Halt>(halt_of(e.local)), halt_of(c.transport)) << "the provider error says the same word";
    if (const std::optional<Halt> halt = halt_of(c.transport)) {
      // And back down: the transport error of the same word keeps its detail for the logs.
      const outbound::TransportError t = outbound::halted(*halt, "name lookup");
      EXPECT_EQ(t.kind, c.transport) << c.message;
      EXPECT_EQ(t.detail, "name lookup");
    }
  }
}

}  // namespace
