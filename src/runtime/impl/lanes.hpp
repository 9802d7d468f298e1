// The bodies of the templates of runtime/lanes.hpp, whose contracts are there: that header
// includes this one at its end, and nothing else does.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lanes {

// The work runs on one of the lane's threads while the caller waits. An exception leaving it there
// would end the process, so it is carried across in `failure` and thrown again on the caller's
// side. Capturing locals by reference holds because this wait has no limit and no cancel: it
// returns only once the work has run.
template <class F>
std::invoke_result_t<F&> Lane::run(std::string_view key, F&& fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    wait(key, [&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    // Filled in place by the work, so R needs no default constructor, only a move.
    std::optional<R> out;
    wait(key, [&] {
      try {
        out.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

template <class F>
auto Lane::run_or_drop(std::string_view key, F&& fn)
    -> std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::optional<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return run_in_turn(Turn{.key = key},
                       [&] {
                         fn();
                         return true;
                       })
        .has_value();
  } else {
    auto out = run_in_turn(Turn{.key = key}, std::forward<F>(fn));
    // Why the piece was skipped is lost here; run_in_turn tells it.
    return out ? std::optional<R>(std::move(*out)) : std::nullopt;
  }
}

template <class F>
std::expected<std::invoke_result_t<F&>, Lane::Skipped> Lane::run_in_turn(std::string_view key, std::size_t most_waiting,
                                                                         F&& fn) {
  return run_in_turn(Turn{.key = key, .most_of_key = most_waiting}, std::forward<F>(fn));
}

template <class F>
std::expected<std::invoke_result_t<F&>, Lane::Skipped> Lane::run_in_turn(const Turn& turn, F&& fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "work that returns nothing goes through run_or_drop");
  std::exception_ptr failure;
  std::optional<R> out;
  const Outcome how = wait_or_drop(turn, [&] {
    try {
      out.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Comes before the outcomes: work that threw still counts as Ran, with `out` empty.
  if (failure) std::rethrow_exception(failure);
  if (how == Outcome::Crowded) return std::unexpected(Skipped::Crowded);
  if (how == Outcome::Dropped) return std::unexpected(Skipped::Dropped);
  if (how == Outcome::Late) return std::unexpected(Skipped::Late);
  if (how == Outcome::Displaced) return std::unexpected(Skipped::Displaced);
  // Only Ran without a failure gets here, so `out` holds a value.
  return std::move(*out);
}

}  // namespace lanes
