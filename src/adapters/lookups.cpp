#include "adapters/lookups.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fiber.hpp"

namespace adapters {

namespace {

// How long a cached answer is given out, and how many names are kept (past that, all go).
constexpr auto kKept = std::chrono::seconds(60);
constexpr std::size_t kKeptNames = 1000;

// One lookup and its waiter. Apart from the first fields, set before it is asked, everything is
// read and written under the pool's mutex.
struct Asked {
  std::string host;
  std::uint16_t port = 0;
  LookupFunction lookup;
  bool cached = false;
  std::string key;

  std::optional<fiber::Wake> wake;
  bool queued = false;
  bool answered = false;
  bool left = false;  // the waiter went on without the answer: it is dropped
  std::optional<std::vector<std::string>> answer;
};

std::string name_key(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

class Pool {
 public:
  // Queues the lookup, or wakes its waiter at once when the lookups are stopped or it left.
  void ask(const std::shared_ptr<Asked>& a, fiber::Wake wake) {
    bool start_thread = false;
    {
      std::unique_lock lock(mutex_);
      if (stopped_ || a->left) {
        a->left = true;
        lock.unlock();
        wake();
        return;
      }
      a->wake = wake;
      auto& queue = queues_[a->key];
      if (queue.empty()) turns_.push_back(a->key);
      queue.push_back(a);
      a->queued = true;
      waiting_.push_back(a);
      if (idle_ == 0 && threads_ < kLookupThreads) {
        ++threads_;
        start_thread = true;
      }
    }
    if (start_thread) {
      try {
        std::thread([this] { run(); }).detach();
        return;
      } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        --threads_;  // the threads there are take it
      }
    }
    ready_.notify_one();
  }

  // The waiter leaves without the answer; with `wake`, it is woken (its request was cancelled).
  void leave(const std::shared_ptr<Asked>& a, bool wake) {
    std::optional<fiber::Wake> w;
    {
      std::lock_guard lock(mutex_);
      if (a->answered) return;
      drop_locked(a);
      if (wake) w = a->wake;
    }
    if (w) (*w)();
  }

  // How the lookup ended for a waiter that goes on after `how`.
  std::expected<std::vector<std::string>, LookupError> result(const std::shared_ptr<Asked>& a, fiber::Woken how) {
    std::lock_guard lock(mutex_);
    if (a->answered) {
      if (!a->answer || a->answer->empty()) return std::unexpected(LookupError::Failed);
      return std::move(*a->answer);
    }
    drop_locked(a);
    return std::unexpected(how == fiber::Woken::TimedOut ? LookupError::TimedOut : LookupError::Stopped);
  }

  std::optional<std::vector<std::string>> kept(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(key);
    if (it == kept_.end() || std::chrono::steady_clock::now() - it->second.at >= kKept) return std::nullopt;
    return it->second.addresses;
  }

  void stop() {
    std::vector<fiber::Wake> wakes;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      for (auto& a : std::vector<std::shared_ptr<Asked>>(waiting_)) {
        if (a->answered) continue;
        drop_locked(a);
        if (a->wake) wakes.push_back(*a->wake);
      }
    }
    for (const auto& w : wakes) w();
  }

  void resume() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // Takes the lookup out of its queue when it has not begun, and forgets its waiter.
  // Requires: the mutex is held.
  void drop_locked(const std::shared_ptr<Asked>& a) {
    a->left = true;
    std::erase(waiting_, a);
    if (!a->queued) return;
    a->queued = false;
    auto it = queues_.find(a->key);
    if (it == queues_.end()) return;
    std::erase(it->second, a);
    if (it->second.empty()) {
      queues_.erase(it);
      std::erase(turns_, a->key);
    }
  }

  // The first key in turn whose owner has no lookup running. Requires: the mutex is held.
  std::deque<std::string>::iterator next_locked() {
    return std::find_if(turns_.begin(), turns_.end(), [&](const std::string& k) { return !busy_.contains(k); });
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return next_locked() != turns_.end(); });
      --idle_;
      auto turn = next_locked();
      std::string key = std::move(*turn);
      turns_.erase(turn);
      auto it = queues_.find(key);
      std::shared_ptr<Asked> a = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty())
        queues_.erase(it);
      else
        turns_.push_back(key);
      a->queued = false;
      busy_.insert(key);
      lock.unlock();

      std::optional<std::vector<std::string>> answer;
      try {
        answer = a->lookup(a->host, a->port);
      } catch (...) {
        // No answer.
      }

      lock.lock();
      busy_.erase(key);
      a->answered = true;
      a->answer = std::move(answer);
      if (a->cached && a->answer && !a->answer->empty()) {
        if (kept_.size() >= kKeptNames) kept_.clear();
        kept_[name_key(a->host, a->port)] = Kept{std::chrono::steady_clock::now(), *a->answer};
      }
      std::optional<fiber::Wake> wake;
      if (!a->left) wake = a->wake;
      std::erase(waiting_, a);
      lock.unlock();
      if (wake) (*wake)();
      ready_.notify_one();  // the key's next lookup may begin
      lock.lock();
    }
  }

  struct Kept {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> addresses;
  };

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // Each key's lookups that have not begun, and the keys that have some in the order of their turns.
  std::unordered_map<std::string, std::deque<std::shared_ptr<Asked>>> queues_;
  std::deque<std::string> turns_;
  std::unordered_set<std::string> busy_;  // keys with a lookup running
  std::vector<std::shared_ptr<Asked>> waiting_;  // lookups whose waiter waits, begun or not
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::unordered_map<std::string, Kept> kept_;
};

// Never destroyed: its threads may still be in a lookup when the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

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
    if (ai->ai_family == AF_INET)
      bytes = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6)
      bytes = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (bytes && ::inet_ntop(ai->ai_family, bytes, text, sizeof text)) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

std::expected<std::vector<std::string>, LookupError> look_up(const std::string& host, std::uint16_t port,
                                                              std::chrono::milliseconds limit, bool cached,
                                                              const LookupFunction& lookup) {
  if (cached)
    if (auto kept = pool().kept(name_key(host, port))) return std::move(*kept);
  auto a = std::make_shared<Asked>();
  a->host = host;
  a->port = port;
  a->lookup = lookup ? lookup : LookupFunction(system_lookup);
  a->cached = cached;
  a->key = fiber::owner();
  const fiber::Woken how =
      fiber::wait([a](fiber::Wake wake) { pool().ask(a, std::move(wake)); }, limit, [a] { pool().leave(a, true); });
  return pool().result(a, how);
}

void stop_lookups() { pool().stop(); }

void resume_lookups() { pool().resume(); }

std::size_t lookup_threads() { return pool().threads(); }

}  // namespace adapters
