#include "runtime/lookups.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "runtime/fiber.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

namespace adapters {

namespace {

// How long a cached answer is given out, and how many names are kept (past that, all go).
constexpr auto kKept = std::chrono::seconds(60);
constexpr std::size_t kKeptNames = 1000;

std::string name_key(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

[[noreturn]] void panic_no_resolver(const char* what) {
  std::fprintf(stderr, "name resolver: %s\n", what);
  std::abort();
}

// The resolver's library, set up once for the process.
void init_library() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) panic_no_resolver(ares_strerror(status));
}

// The addresses of a resolver answer as text, in its order.
std::vector<std::string> addresses_of(const ares_addrinfo* answer) {
  std::vector<std::string> out;
  char text[INET6_ADDRSTRLEN];
  for (const ares_addrinfo_node* n = answer ? answer->nodes : nullptr; n; n = n->ai_next) {
    const void* bytes = nullptr;
    if (n->ai_family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    else if (n->ai_family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    if (bytes && ::inet_ntop(n->ai_family, bytes, text, sizeof text)) out.emplace_back(text);
  }
  return out;
}

}  // namespace

// The channel, owned by the resolver's thread (c-ares wants one thread for a channel), and what
// callers hand it under the mutex: lookups to ask, and tasks to run there.
struct Lookups::State {
  // One lookup, which waits (fiber::Waiter) until its answer comes, when it is taken out of the
  // waiting ones; it is withdrawn when its waiter goes on without it (the answer is then dropped).
  // It is shared with the query, which may outlive the wait. The first fields are set before it is
  // asked; the rest is read and written under the mutex.
  struct Asked : fiber::Waiter {
    std::string host;
    std::uint16_t port = 0;
    bool cached = false;

    bool answered = false;
    std::optional<LookupError> error;
    std::vector<std::string> addresses;
  };

  State() {
    init_library();
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) panic_no_resolver("no descriptor to wake its thread");
    ares_options options{};
    options.sock_state_cb = &State::on_socket;
    options.sock_state_cb_data = this;
    options.lookups = const_cast<char*>("fb");  // the hosts file, then the name servers
    const int status = ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
    if (status != ARES_SUCCESS) panic_no_resolver(ares_strerror(status));
    thread = std::thread([this] { loop(); });
    name_thread(thread, "lookup");
  }

  ~State() {
    finish();
    ::close(wake_fd);
  }

  // ---- from the callers' threads ----

  // The wait of `a` for its answer, given up after `limit`; under the mutex, it is handed to the
  // resolver's thread when it joins the waiting ones, or refused when the lookups are stopped.
  fiber::Woken wait_for_answer(const std::shared_ptr<Asked>& a, std::chrono::milliseconds limit) {
    return fiber::wait_queued(
        mutex, *a, name_key(a->host, a->port), fiber::WaitEnds{.limit = limit, .cancellable = true},
        [this]() -> fiber::WaitQueue<Asked>* { return stopped || closing ? nullptr : &waiting; },
        [this, &a] {
          incoming.push_back(a);
          ++in_resolver;
          signal();
        });
  }

  // How the lookup ended for a waiter that goes on after `how`: an answer that came is its own,
  // even when it came as its limit passed; otherwise the query goes on alone, its answer dropped.
  std::expected<std::vector<std::string>, LookupError> result(const std::shared_ptr<Asked>& a, fiber::Woken how) {
    std::lock_guard lock(mutex);
    if (a->answered) {
      if (a->error) return std::unexpected(*a->error);
      return std::move(a->addresses);
    }
    return std::unexpected(how == fiber::Woken::TimedOut ? LookupError::TimedOut : LookupError::Stopped);
  }

  std::optional<std::vector<std::string>> kept_answer(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = kept.find(key);
    if (it == kept.end() || std::chrono::steady_clock::now() - it->second.at >= kKept) return std::nullopt;
    return it->second.addresses;
  }

  // Runs `task` on the resolver's thread and returns once it has run; false when the thread has
  // ended.
  bool run_there(std::function<void()> task) {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mutex);
      if (closing) return false;
      tasks.push_back([&] {
        task();
        std::lock_guard done_lock(done_mutex);
        done = true;
        done_cv.notify_one();
      });
      signal();
    }
    std::unique_lock done_lock(done_mutex);
    done_cv.wait(done_lock, [&] { return done; });
    return true;
  }

  void stop() {
    std::vector<fiber::Wake> wakes;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      wakes = waiting.withdraw_all();
    }
    for (const auto& w : wakes) w();
  }

  void resume() {
    std::lock_guard lock(mutex);
    stopped = false;
  }

  // Ends the waits, then the thread, which ends the resolver's queries as it goes.
  void finish() {
    stop();
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      closing = true;
      signal();
    }
    thread.join();
  }

  // Wakes the resolver's thread. Requires: the mutex is held.
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // ---- on the resolver's thread ----

  static void on_socket(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<State*>(data);
    if (!readable && !writable) {
      self->sockets.erase(fd);
      return;
    }
    self->sockets[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  }

  // What a query's callback is given.
  struct Sent {
    State* state;
    std::shared_ptr<Asked> asked;
  };

  static void on_answer(void* arg, int status, int, ares_addrinfo* answer) {
    std::unique_ptr<Sent> sent(static_cast<Sent*>(arg));
    State* self = sent->state;
    const std::shared_ptr<Asked>& a = sent->asked;
    std::vector<std::string> addresses = status == ARES_SUCCESS ? addresses_of(answer) : std::vector<std::string>{};
    if (answer) ares_freeaddrinfo(answer);
    std::optional<LookupError> error;
    switch (status) {
      case ARES_SUCCESS:
        if (addresses.empty()) error = LookupError::Failed;
        break;
      case ARES_ETIMEOUT: error = LookupError::TimedOut; break;
      case ARES_ECANCELLED:
      case ARES_EDESTRUCTION: error = LookupError::Stopped; break;
      default: error = LookupError::Failed; break;
    }
    std::optional<fiber::Wake> wake;
    {
      std::lock_guard lock(self->mutex);
      --self->in_resolver;
      a->answered = true;
      a->error = error;
      if (a->cached && !error) {
        if (self->kept.size() >= kKeptNames) self->kept.clear();
        self->kept[name_key(a->host, a->port)] = Kept{std::chrono::steady_clock::now(), addresses};
      }
      a->addresses = std::move(addresses);
      if (a->queued()) wake = self->waiting.take(*a).wake;
    }
    if (wake) (*wake)();
  }

  void send(const std::shared_ptr<Asked>& a) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NOSORT;  // the resolver's order: the first address is the one used
    const std::string service = std::to_string(a->port);
    // The answer may come at once (the hosts file), inside this call.
    ares_getaddrinfo(channel, a->host.c_str(), service.c_str(), &hints, &State::on_answer, new Sent{this, a});
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<std::shared_ptr<Asked>> to_send;
      std::vector<std::function<void()>> to_run;
      {
        std::lock_guard lock(mutex);
        if (closing) break;
        to_send.swap(incoming);
        to_run.swap(tasks);
      }
      for (auto& task : to_run) task();
      for (const auto& a : to_send) send(a);

      fds.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      for (const auto& [fd, events] : sockets) fds.push_back({fd, events, 0});
      timeval most{60, 0};
      timeval tv{};
      const timeval* next = ares_timeout(channel, &most, &tv);
      const int wait_ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
      if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) panic_no_resolver("poll failed");

      if (fds[0].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        const short ev = fds[i].revents;
        if (!ev) continue;
        const bool in = ev & (POLLIN | POLLERR | POLLHUP);
        const bool out = ev & (POLLOUT | POLLERR | POLLHUP);
        ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
      }
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the queries whose time is up
    }
    // Every query still under way ends here (as Stopped), its waiter gone already or woken by
    // the stop that came before.
    std::vector<std::function<void()>> to_run;
    {
      std::lock_guard lock(mutex);
      to_run.swap(tasks);
      in_resolver -= incoming.size();
      incoming.clear();
    }
    for (auto& task : to_run) task();
    ares_destroy(channel);
    channel = nullptr;
  }

  struct Kept {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> addresses;
  };

  ares_channel channel = nullptr;
  int wake_fd = -1;
  std::thread thread;
  std::unordered_map<ares_socket_t, short> sockets;  // the resolver's, on its thread only

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Asked>> incoming;  // handed over, not yet sent
  std::vector<std::function<void()>> tasks;      // to run on the resolver's thread
  fiber::WaitQueue<Asked> waiting;               // lookups whose waiter waits, by name
  std::size_t in_resolver = 0;                   // handed over and not yet answered
  bool stopped = false;
  bool closing = false;
  std::unordered_map<std::string, Kept> kept;
};

Lookups::Lookups() : state_(std::make_shared<State>()) {}

Lookups::~Lookups() { close(); }

void Lookups::close() { state_->finish(); }

bool Lookups::use_servers(std::string_view servers) {
  int status = ARES_EBADSTR;
  const std::string text(servers);
  if (!state_->run_there([&] { status = ares_set_servers_ports_csv(state_->channel, text.c_str()); })) return false;
  return status == ARES_SUCCESS;
}

std::expected<std::vector<std::string>, LookupError> Lookups::look_up(const std::string& host, std::uint16_t port,
                                                                      std::chrono::milliseconds limit, bool cached) {
  if (cached)
    if (auto kept = state_->kept_answer(name_key(host, port))) return std::move(*kept);
  auto a = std::make_shared<State::Asked>();
  a->host = host;
  a->port = port;
  a->cached = cached;
  std::shared_ptr<State> state = state_;  // outlives the wait, should the lookups go meanwhile
  const fiber::Woken how = state->wait_for_answer(a, limit);
  return state->result(a, how);
}

void Lookups::stop() { state_->stop(); }

void Lookups::resume() { state_->resume(); }

std::size_t Lookups::asked() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_resolver;
}

std::size_t Lookups::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace adapters
