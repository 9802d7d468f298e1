// The socket watch of the transfer threads: a descriptor number closed and given to a new socket
// before it was forgotten is watched as that new socket.
#include "runtime/socket_watch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/wait.hpp"

using runtime::SocketWatch;

namespace {

// A socket closed by its owner before it forgot it, whose number a new socket then got: watching
// that number again watches the new socket, whose readiness comes.
TEST(SocketWatch, ANumberGivenToANewSocketIsWatchedAsThatSocket) {
  runtime::Runtime runtime;
  std::mutex mutex;
  std::vector<std::pair<int, int>> ready;
  auto watch = runtime.watch_sockets(0, {[&](int fd, int events) {
                                           std::lock_guard lock(mutex);
                                           ready.emplace_back(fd, events);
                                         },
                                         [] {}});
  // Runs fn on the watching thread and waits for it.
  auto on_watcher = [&](std::function<void()> fn) {
    std::promise<void> done;
    watch->post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };

  int first[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
  on_watcher([&] { watch->watch(first[0], SocketWatch::Readable); });
  const int number = first[0];
  ::close(first[0]);  // not forgotten first
  ::close(first[1]);

  int second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
  if (second[0] != number && second[1] == number) std::swap(second[0], second[1]);
  ASSERT_EQ(second[0], number) << "the new socket did not get the closed number";
  on_watcher([&] { watch->watch(second[0], SocketWatch::Readable); });
  ASSERT_EQ(::write(second[1], "x", 1), 1);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return std::find(ready.begin(), ready.end(), std::pair<int, int>(number, SocketWatch::Readable)) != ready.end();
      },
      "the new socket to be readable", [&] { return std::to_string(ready.size()) + " readiness calls"; }));
  on_watcher([&] { watch->forget(number); });
  ::close(second[0]);
  ::close(second[1]);
}

}  // namespace
