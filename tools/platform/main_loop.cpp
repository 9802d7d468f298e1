// The run loop over one Boost.Asio io_context. Asio stays inside this file.
//
// The timers wait in one queue ordered by their due times, behind one Asio timer set to the
// earliest of them; each wake-up fires the earliest due timer only, so timers fire in the order
// of their due times even when the loop comes late to several at once.
#include "main_loop.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <set>
#include <utility>
#include <variant>

namespace tools::platform {

namespace asio = boost::asio;

namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

struct MainLoop::Impl {
  using Time = asio::steady_timer::time_point;
  struct Timer {
    Time due;
    std::chrono::nanoseconds interval{0};  // 0: one-shot
    std::function<void()> fire;
  };
  struct Watch {
    asio::posix::stream_descriptor descriptor;
    std::function<void()> ready;
    ~Watch() { descriptor.release(); }  // the descriptor stays open: it is the caller's
  };
  using Entry = std::variant<std::unique_ptr<Timer>, std::unique_ptr<Watch>>;

  // Handlers find their entry by id: a cancelled entry is gone, and its handler does nothing.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<asio::signal_set> signals;
  std::function<void(int)> on_signal;
  std::map<Id, Entry> entries;
  Id next_id = 1;
  std::set<std::pair<Time, Id>> due;  // the timers by due time (ties: the one set first)
  asio::steady_timer wake{io};
  std::uint64_t wake_generation = 0;  // a wake-up of an earlier setting does nothing

  template <typename T>
  T* find(Id id) {
    auto it = entries.find(id);
    if (it == entries.end()) return nullptr;
    auto* p = std::get_if<std::unique_ptr<T>>(&it->second);
    return p ? p->get() : nullptr;
  }

  // Sets the wake-up to the earliest due timer.
  void arm_wake() {
    const std::uint64_t generation = ++wake_generation;
    if (due.empty()) {
      wake.cancel();
      return;
    }
    wake.expires_at(due.begin()->first);
    wake.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec || generation != wake_generation) return;
      fire_earliest();
    });
  }

  // Fires the earliest timer when it is due, then waits for the next.
  void fire_earliest() {
    if (due.empty()) return;
    auto [when, id] = *due.begin();
    if (when > asio::steady_timer::clock_type::now()) return arm_wake();
    due.erase(due.begin());
    Timer* t = find<Timer>(id);
    auto fire = t->fire;  // the callback may cancel its own timer
    if (t->interval.count() == 0) {
      entries.erase(id);
    } else {
      t->due += t->interval;
      due.emplace(t->due, id);
    }
    arm_wake();
    fire();
  }

  void arm_watch(Id id) {
    find<Watch>(id)->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                           [this, id](const boost::system::error_code& ec) {
                                             Watch* w = ec ? nullptr : find<Watch>(id);
                                             if (!w) return;
                                             auto ready = w->ready;
                                             arm_watch(id);
                                             ready();
                                           });
  }

  void wait_signal() {
    signals->async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;
      wait_signal();
      if (on_signal) on_signal(number);
    });
  }

  Id add_timer(std::chrono::nanoseconds first, std::chrono::nanoseconds interval, std::function<void()> fire) {
    const Time when = asio::steady_timer::clock_type::now() + first;
    Id id = next_id++;
    entries.emplace(id, std::make_unique<Timer>(Timer{when, interval, std::move(fire)}));
    due.emplace(when, id);
    arm_wake();
    return id;
  }

  void remove(Id id) {
    if (Timer* t = find<Timer>(id)) due.erase({t->due, id});
    entries.erase(id);
  }
};

MainLoop::MainLoop() : impl_(std::make_unique<Impl>()) {}

MainLoop::~MainLoop() = default;

void MainLoop::post(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

MainLoop::Id MainLoop::after(std::chrono::nanoseconds delay, std::function<void()> fire) {
  return impl_->add_timer(delay, std::chrono::nanoseconds(0), std::move(fire));
}

MainLoop::Id MainLoop::every(std::chrono::nanoseconds interval, std::function<void()> fire) {
  if (interval.count() <= 0) interval = std::chrono::nanoseconds(1);
  return impl_->add_timer(interval, interval, std::move(fire));
}

void MainLoop::cancel(Id id) { impl_->remove(id); }

void MainLoop::onTerminationSignals(std::function<void(int)> handler) {
  impl_->on_signal = std::move(handler);
  if (!impl_->signals) {
    impl_->signals = std::make_unique<asio::signal_set>(impl_->io, SIGTERM, SIGINT);
    impl_->wait_signal();
  }
  sigset_t set = termination_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

MainLoop::Id MainLoop::watchReadable(int fd, std::function<void()> ready) {
  std::unique_ptr<Impl::Watch> w(new Impl::Watch{asio::posix::stream_descriptor(impl_->io, fd), std::move(ready)});
  Id id = impl_->next_id++;
  impl_->entries.emplace(id, std::move(w));
  impl_->arm_watch(id);
  return id;
}

void MainLoop::run() {
  impl_->io.restart();
  impl_->io.run();
}

void MainLoop::stop() { impl_->io.stop(); }

void holdTerminationSignals() {
  sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

double uptime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tools::platform
