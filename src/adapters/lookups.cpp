#include "adapters/lookups.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "fiber.hpp"
#include "waiter.hpp"

namespace adapters {

namespace {

// How long a cached answer is given out, and how many names are kept (past that, all go).
constexpr auto kKept = std::chrono::seconds(60);
constexpr std::size_t kKeptNames = 1000;

std::string name_key(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

}  // namespace

// The lookups' threads and queues, shared with the threads, which outlive the Lookups when they
// are in a lookup as it goes.
//
// Threads are counted thus: each is either working (waiting for a lookup to take up, called to
// one, or in a lookup somebody waits for) or left behind (in a lookup whose waiter went on).
// Working threads are at most `working`; whenever lookups can begin (their key runs none) and no
// thread is waiting or called for each, one is called, or started while the bounds allow. A
// thread called but not yet awake is no longer counted as waiting, so that the next lookup asked
// at once does not count on it too.
struct Lookups::State : std::enable_shared_from_this<Lookups::State> {
  // One lookup and its waiter. Apart from the first fields, set before it is asked, everything is
  // read and written under the mutex.
  struct Asked : fiber::Waiter, std::enable_shared_from_this<Asked> {
    std::string host;
    std::uint16_t port = 0;
    LookupFunction lookup;
    bool cached = false;
    std::string key;

    // Queued (fiber::Waiter) until a thread takes it, which keeps its wake while it looks the name
    // up for a waiter: the waiter that goes on without the answer (its request cancelled, its limit
    // passed, the lookups stopped) leaves it behind, and takes the wake back when it was cancelled.
    bool running = false;
    bool left = false;  // left behind by its waiter while it ran
    bool answered = false;
    bool refused = false;  // never queued: its owner's names hang and the threads are at their bound
    std::optional<fiber::Wake> runner_wake;
    std::optional<std::vector<std::string>> answer;
  };

  State(std::size_t working, std::size_t most)
      : working_most(std::max<std::size_t>(working, 1)), most(std::max(working_most, most)) {}

  // Queues the lookup, or wakes its waiter at once when the lookups are stopped, it left, or its
  // owner's names hang while the threads are at their bound.
  void ask(const std::shared_ptr<Asked>& a, fiber::Wake wake) {
    std::unique_lock lock(mutex);
    if (!stopped && !closing && !a->ended() && threads >= most && left_keys.contains(a->key)) a->refused = true;
    if (stopped || closing || a->refused || !a->begin(queue, a->key, wake)) {
      (void)a->end();  // it never queues: its waiter goes on without the answer
      lock.unlock();
      wake();
      return;
    }
    call_locked(lock);
  }

  // The waiter leaves without the answer, and is woken (its request was cancelled).
  void leave(const std::shared_ptr<Asked>& a) {
    std::unique_lock lock(mutex);
    std::optional<fiber::Wake> wake = a->end();  // still queued: out of its queue
    if (!wake) wake = leave_behind_locked(*a);   // under way: left behind
    if (!wake) return;                           // not asked yet, or answered
    call_locked(lock);
    lock.unlock();
    (*wake)();
  }

  // How the lookup ended for a waiter that goes on after `how`.
  std::expected<std::vector<std::string>, LookupError> result(const std::shared_ptr<Asked>& a, fiber::Woken how) {
    std::unique_lock lock(mutex);
    if (a->answered) {
      if (!a->answer || a->answer->empty()) return std::unexpected(LookupError::Failed);
      return std::move(*a->answer);
    }
    // Its waiter is the one going on: a lookup its limit left queued comes out, one under way is
    // left behind.
    (void)a->end();
    (void)leave_behind_locked(*a);
    call_locked(lock);
    return std::unexpected(how == fiber::Woken::TimedOut || a->refused ? LookupError::TimedOut : LookupError::Stopped);
  }

  std::optional<std::vector<std::string>> kept_answer(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = kept.find(key);
    if (it == kept.end() || std::chrono::steady_clock::now() - it->second.at >= kKept) return std::nullopt;
    return it->second.addresses;
  }

  void stop() {
    std::vector<fiber::Wake> wakes;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      wakes = queue.end_all();
      for (Asked* a : std::vector<Asked*>(running))
        if (auto wake = leave_behind_locked(*a)) wakes.push_back(std::move(*wake));
    }
    for (const auto& w : wakes) w();
  }

  // Stops for good: the waiting threads end, and the others once their lookup returns.
  void close() {
    stop();
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    ready.notify_all();
  }

  void resume() {
    std::lock_guard lock(mutex);
    stopped = false;
  }

  // A lookup under way for a waiter is left behind by it: its thread no longer counts among the
  // working ones, and the wake it kept comes back. Nothing when it is not under way, or was left
  // before.
  // Requires: the mutex is held.
  [[nodiscard]] std::optional<fiber::Wake> leave_behind_locked(Asked& a) {
    if (!a.running || a.left) return std::nullopt;
    a.left = true;
    ++behind;
    ++left_keys[a.key];
    std::erase(running, &a);
    return std::exchange(a.runner_wake, std::nullopt);
  }

  // Calls a thread for each lookup that may begin and has none coming: a waiting one, else a new
  // one while the working threads and all the threads are within their bounds.
  // Requires: the mutex is held, by `lock`; it is held again on return.
  void call_locked(std::unique_lock<std::mutex>& lock) {
    if (stopped || closing) return;
    // The lookups that may begin now: one of each key in turn, whose owner runs none.
    const std::size_t ready_now = queue.keys_in_turn();
    std::size_t notify = 0;
    std::size_t start = 0;
    while (ready_now > called + starting) {
      if (idle > 0) {
        --idle;
        ++called;
        ++notify;
      } else if (threads - behind < working_most && threads < most) {
        ++threads;
        ++starting;
        ++start;
      } else {
        break;
      }
    }
    if (notify == 0 && start == 0) return;
    lock.unlock();
    for (std::size_t i = 0; i < notify; ++i) ready.notify_one();
    std::size_t failed = 0;
    for (std::size_t i = 0; i < start; ++i) {
      try {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
      } catch (const std::system_error&) {
        ++failed;  // the threads there are take its lookup
      }
    }
    lock.lock();
    threads -= failed;
    starting -= failed;
  }

  void run() {
    std::unique_lock lock(mutex);
    --starting;
    for (;;) {
      // The first key in turn; a key whose lookup runs is held out of turn until it returns.
      auto taken = queue.take();
      if (!taken) {
        if (closing) break;
        ++idle;
        ready.wait(lock, [&] { return called > 0 || closing; });
        if (called > 0) {
          --called;  // whoever called took this thread off the idle ones
        } else {
          --idle;
          break;
        }
        continue;
      }
      const std::shared_ptr<Asked> a = taken->item.shared_from_this();
      const std::string key = a->key;
      queue.hold(key);
      a->running = true;
      a->runner_wake = std::move(taken->wake);
      running.push_back(a.get());
      lock.unlock();

      std::optional<std::vector<std::string>> answer;
      try {
        answer = a->lookup(a->host, a->port);
      } catch (...) {
        // No answer.
      }

      lock.lock();
      queue.release(key);
      a->running = false;
      a->answered = true;
      a->answer = std::move(answer);
      if (a->cached && a->answer && !a->answer->empty()) {
        if (kept.size() >= kKeptNames) kept.clear();
        kept[name_key(a->host, a->port)] = Kept{std::chrono::steady_clock::now(), *a->answer};
      }
      std::optional<fiber::Wake> wake;
      if (a->left) {
        // Left behind: this thread comes back among the working ones, or ends when they are full.
        --behind;
        if (auto k = left_keys.find(key); k != left_keys.end() && --k->second == 0) left_keys.erase(k);
        if (threads - behind > working_most) break;
      } else {
        wake = std::exchange(a->runner_wake, std::nullopt);
        std::erase(running, a.get());
      }
      if (wake) {
        lock.unlock();
        (*wake)();
        lock.lock();
      }
      // The key's next lookup may begin now: this thread looks for one in turn.
    }
    --threads;
  }

  struct Kept {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> addresses;
  };

  const std::size_t working_most;
  const std::size_t most;

  mutable std::mutex mutex;
  std::condition_variable ready;
  // Each key's lookups that have not begun, in turn; a key whose lookup runs, left behind or not,
  // is held out of turn.
  fiber::WaitQueue<Asked> queue;
  std::unordered_map<std::string, std::size_t> left_keys;  // keys with a lookup left behind running
  std::vector<Asked*> running;                             // lookups under way for their waiters
  std::size_t threads = 0;                                 // alive, or being started
  std::size_t idle = 0;                                    // waiting for a lookup, not called
  std::size_t called = 0;                                  // waiting ones called, not yet awake
  std::size_t starting = 0;                                // started, not yet running
  std::size_t behind = 0;                                  // in a lookup left behind
  bool stopped = false;
  bool closing = false;
  std::unordered_map<std::string, Kept> kept;
};

std::optional<std::vector<std::string>> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return std::nullopt;
  std::vector<std::string> out;
  char text[INET6_ADDRSTRLEN];
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const void* bytes = nullptr;
    if (ai->ai_family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (bytes && ::inet_ntop(ai->ai_family, bytes, text, sizeof text)) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

Lookups::Lookups(std::size_t working, std::size_t most) : state_(std::make_shared<State>(working, most)) {}

Lookups::~Lookups() { close(); }

void Lookups::close() { state_->close(); }

std::expected<std::vector<std::string>, LookupError> Lookups::look_up(const std::string& host, std::uint16_t port,
                                                                      std::chrono::milliseconds limit, bool cached,
                                                                      const LookupFunction& lookup) {
  if (cached)
    if (auto kept = state_->kept_answer(name_key(host, port))) return std::move(*kept);
  auto a = std::make_shared<State::Asked>();
  a->host = host;
  a->port = port;
  a->lookup = lookup ? lookup : LookupFunction(system_lookup);
  a->cached = cached;
  a->key = fiber::owner();
  std::shared_ptr<State> state = state_;
  const fiber::Woken how = fiber::wait([state, a](fiber::Wake wake) { state->ask(a, std::move(wake)); }, limit,
                                       [state, a] { state->leave(a); });
  return state->result(a, how);
}

void Lookups::stop() { state_->stop(); }

void Lookups::resume() { state_->resume(); }

std::size_t Lookups::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t Lookups::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

std::size_t Lookups::left_behind() const {
  std::lock_guard lock(state_->mutex);
  return state_->behind;
}

}  // namespace adapters
