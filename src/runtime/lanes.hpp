// Lanes: threads of their own for work that holds a processor for long (hashing a password,
// reading a calendar's text), so that the blocking pool, which takes every page's steps, always
// has a thread for a page however much of that work is asked for at once.
//
// A lane has fewer threads than the machine has processors. Work waiting for one of them is
// served by key (the client, the owner) in turn: one piece of the first key's, then one of the
// next key's, and so on, so a key that asks for a great deal delays itself, not the other keys.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "fiber.hpp"

namespace lanes {

class Lane {
 public:
  // Starts `threads` threads (at least one).
  explicit Lane(std::size_t threads);
  // Lets the work under way finish and drops what still waits (its callers are never woken:
  // only for lanes that live as long as their callers).
  ~Lane();
  Lane(const Lane&) = delete;

  // Runs fn on one of the lane's threads, in its key's turn, and returns what it returned once it
  // has run; an exception that leaves fn is thrown here. A fiber waits without holding a thread;
  // outside a fiber the calling thread blocks.
  // Requires: no HeldLock on the calling thread (fiber.hpp).
  template <class F>
  std::invoke_result_t<F&> run(std::string_view key, F&& fn) {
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

  // As `run`, unless the calling fiber's request is cancelled (fiber::Cancel) before fn has
  // started: fn is then dropped without running, and nothing comes back (false, for a function
  // that returns nothing). Work already under way is waited for.
  template <class F>
  auto run_or_drop(std::string_view key, F&& fn)
      -> std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::optional<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      bool ran = wait_or_drop(key, [&] {
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      if (failure) std::rethrow_exception(failure);
      return ran;
    } else {
      std::optional<R> out;
      wait_or_drop(key, [&] {
        try {
          out.emplace(fn());
        } catch (...) {
          failure = std::current_exception();
        }
      });
      if (failure) std::rethrow_exception(failure);
      return out;
    }
  }

  std::size_t threads() const;
  // Pieces of work waiting for a thread (not those under way).
  std::size_t waiting() const;

 private:
  void wait(std::string_view key, std::function<void()> work);
  // False when the work was dropped.
  bool wait_or_drop(std::string_view key, std::function<void()> work);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Threads for a lane of this machine: half of its processors, at least one.
std::size_t half_of_processors();

// The process's lanes, made on first use and never destroyed (their callers may run until the
// process exits): password hashing, and reading calendars' texts.
Lane& hashing();
Lane& reading();

}  // namespace lanes
