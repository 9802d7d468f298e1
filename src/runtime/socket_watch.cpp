#include "runtime/socket_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

using runtime::SocketWatch;

namespace {

// The sockets and the timer of one driver, on the watching thread. A socket is watched through a
// descriptor object that never owns it: released, never closed. Waits still pending when a socket
// is forgotten, or its number given to another, find a different id and do nothing.
class Watched : public std::enable_shared_from_this<Watched> {
 public:
  Watched(boost::asio::io_context& io, SocketWatch::Handlers handlers)
      : io_(io), handlers_(std::move(handlers)), timer_(io) {}

  boost::asio::io_context& io() { return io_; }

  void watch(int fd, int events) {
    if (closed_) return;
    auto& slot = sockets_[fd];
    const Identity identity = identity_of(fd);
    if (slot && slot->identity != identity) {
      // The number was closed and given to a new socket before it was forgotten: the old
      // registration is of a socket that is gone.
      release(*slot);
      slot.reset();
    }
    if (!slot) {
      slot = std::make_unique<Socket>(io_);
      slot->id = ++ids_;
      slot->identity = identity;
      boost::system::error_code ec;
      slot->descriptor.assign(fd, ec);
      if (ec) {
        // Not watchable: its owner hears of it as a failure, on a turn of its own.
        boost::asio::post(io_, [self = shared_from_this(), fd, id = slot->id] {
          if (self->live(fd, id)) self->handlers_.ready(fd, SocketWatch::Failed);
        });
        slot->broken = true;
      }
    }
    slot->wanted = events;
    arm(fd, *slot);
  }

  void forget(int fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    release(*it->second);
    sockets_.erase(it);
  }

  void set_timer(std::optional<std::chrono::milliseconds> after) {
    if (closed_) return;
    ++timer_turn_;
    timer_.cancel();
    if (!after) return;
    timer_.expires_after(*after);
    timer_.async_wait([self = shared_from_this(), turn = timer_turn_](const boost::system::error_code& ec) {
      if (ec || self->closed_ || turn != self->timer_turn_) return;
      self->handlers_.timer();
    });
  }

  // Forgets everything; no handler runs after it.
  void close() {
    closed_ = true;
    for (auto& [fd, socket] : sockets_) release(*socket);
    sockets_.clear();
    timer_.cancel();
    handlers_ = {};
  }

 private:
  // What tells one socket from another that got the same number later.
  using Identity = std::pair<dev_t, ino_t>;
  static Identity identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
  }

  struct Socket {
    explicit Socket(boost::asio::io_context& io) : descriptor(io) {}
    boost::asio::posix::stream_descriptor descriptor;
    Identity identity{0, 0};
    std::uint64_t id = 0;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool broken = false;
  };

  static void release(Socket& s) {
    if (s.broken) return;
    boost::system::error_code ignored;
    s.descriptor.cancel(ignored);
    (void)s.descriptor.release();
  }

  bool live(int fd, std::uint64_t id) const {
    auto it = sockets_.find(fd);
    return !closed_ && it != sockets_.end() && it->second->id == id;
  }

  void arm(int fd, Socket& s) {
    if (s.broken) return;
    using wait = boost::asio::posix::stream_descriptor::wait_type;
    if ((s.wanted & SocketWatch::Readable) && !s.reading) {
      s.reading = true;
      s.descriptor.async_wait(wait::wait_read,
                              [self = shared_from_this(), fd, id = s.id](const boost::system::error_code& ec) {
                                self->on_wait(fd, id, SocketWatch::Readable, ec);
                              });
    }
    if ((s.wanted & SocketWatch::Writable) && !s.writing) {
      s.writing = true;
      s.descriptor.async_wait(wait::wait_write,
                              [self = shared_from_this(), fd, id = s.id](const boost::system::error_code& ec) {
                                self->on_wait(fd, id, SocketWatch::Writable, ec);
                              });
    }
  }

  void on_wait(int fd, std::uint64_t id, int which, const boost::system::error_code& ec) {
    if (!live(fd, id)) return;
    Socket& s = *sockets_[fd];
    (which == SocketWatch::Readable ? s.reading : s.writing) = false;
    if (ec == boost::asio::error::operation_aborted || !(s.wanted & which)) return;
    handlers_.ready(fd, ec ? SocketWatch::Failed : which);
    // The handler may have forgotten the socket, or changed what it waits for; after a failure
    // its owner says again what it wants.
    if (ec || !live(fd, id)) return;
    arm(fd, *sockets_[fd]);
  }

  boost::asio::io_context& io_;
  SocketWatch::Handlers handlers_;
  boost::asio::steady_timer timer_;
  std::uint64_t timer_turn_ = 0;
  std::unordered_map<int, std::unique_ptr<Socket>> sockets_;
  std::uint64_t ids_ = 0;
  bool closed_ = false;
};

class Watcher final : public SocketWatch {
 public:
  Watcher(boost::asio::io_context& io, Handlers handlers)
      : watched_(std::make_shared<Watched>(io, std::move(handlers))) {}
  ~Watcher() override {
    auto watched = watched_;
    auto& io = watched->io();
    if (io.get_executor().running_in_this_thread() || io.stopped()) {
      watched->close();
      return;
    }
    std::promise<void> closed;
    auto done = closed.get_future();
    boost::asio::post(io, [watched, &closed] {
      watched->close();
      closed.set_value();
    });
    done.wait();
  }
  void post(std::move_only_function<void()> fn) override { boost::asio::post(watched_->io(), std::move(fn)); }
  void watch(int fd, int events) override { watched_->watch(fd, events); }
  void forget(int fd) override { watched_->forget(fd); }
  void set_timer(std::optional<std::chrono::milliseconds> after) override { watched_->set_timer(after); }

 private:
  std::shared_ptr<Watched> watched_;
};

}  // namespace

std::unique_ptr<SocketWatch> watch_sockets_on(boost::asio::io_context& io, SocketWatch::Handlers handlers) {
  return std::make_unique<Watcher>(io, std::move(handlers));
}
