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
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "runtime/fiber.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

namespace lookups {

namespace {

// How long a cached answer is given out, and how many names are kept (past that, all go).
constexpr auto kKept = std::chrono::seconds(60);
constexpr std::size_t kKeptNames = 1000;

// The owners whose last turn is remembered, past which those with nothing unsent are forgotten.
constexpr std::size_t kServedKept = 4096;

// The sends of a query, all name servers together, at the least, and the shortest time a try is
// given.
constexpr int kSends = 3;
constexpr int kShortestTry = 250;

// The lookups sent between two reads of the answers that came meanwhile.
constexpr std::size_t kSendsBetweenReads = 32;

// How a query of a resolver asking `servers` name servers ends by `query_time`. The resolver
// sends it to each server in turn, `tries` rounds, and doubles the time of a try after each round:
// so enough rounds for kSends sends, and a first try of what `query_time` leaves for them.
struct Timing {
  int try_ms;
  int tries;
};
Timing timing_for(std::size_t servers, std::chrono::milliseconds query_time) {
  const int n = static_cast<int>(std::clamp<std::size_t>(servers, 1, 64));
  const int tries = std::max(1, (kSends + n - 1) / n);
  const int rounds = (1 << tries) - 1;  // the first try's time over all rounds, for each server
  const auto whole = std::clamp<std::chrono::milliseconds::rep>(query_time.count(), 0, 3'600'000);
  return Timing{std::max(kShortestTry, static_cast<int>(whole) / (n * rounds)), tries};
}

// The name servers a channel asks.
std::size_t servers_of(ares_channel channel) {
  ares_addr_port_node* list = nullptr;
  if (ares_get_servers_ports(channel, &list) != ARES_SUCCESS) return 1;
  std::size_t n = 0;
  for (const ares_addr_port_node* s = list; s; s = s->next) ++n;
  ares_free_data(list);
  return n;
}

// Every socket of the resolver: a UDP one takes as large a receive buffer as the system allows,
// so that a burst of answers waits there rather than being dropped.
int configure_socket(ares_socket_t fd, int type, void*) {
  if (type == SOCK_DGRAM) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  return 0;  // a socket is used whatever it was granted
}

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
    std::string owner;
    // Whom it counts against: its owner first, then the holders of its work (fiber::holders),
    // each once.
    std::vector<std::string> keys;

    bool busy = false;       // refused at the bounds: never asked
    bool sent = false;       // taken out of the unsent ones to be sent: its query is the resolver's
    bool in_unsent = false;  // handed over and not yet sent
    std::list<std::shared_ptr<Asked>>::iterator unsent_at;  // its place there meanwhile
    bool answered = false;
    std::optional<LookupError> error;
    std::vector<std::string> addresses;
  };

  explicit State(LookupLimits limits) : limits(limits), sends(static_cast<double>(limits.per_server_second)) {
    init_library();
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) panic_no_resolver("no descriptor to wake its thread");
    if (const int status = open_channel(""); status != ARES_SUCCESS) panic_no_resolver(ares_strerror(status));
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
  // It is refused, as busy, past the bounds of the lookups under way.
  fiber::Woken wait_for_answer(const std::shared_ptr<Asked>& a, std::chrono::milliseconds limit) {
    return fiber::wait_queued(
        mutex, *a, name_key(a->host, a->port), fiber::WaitEnds{.limit = limit, .cancellable = true},
        [this, &a] {
          using Admission = fiber::Admission<Asked>;
          if (stopped || closing) return Admission::refused();
          // One whose request was cancelled before it joined is refused as such (by its enqueue),
          // not as busy.
          a->busy = !a->withdrawn() && !room_for(a->keys);
          return a->busy ? Admission::refused() : Admission::join(waiting);
        },
        [this, &a] {
          std::list<std::shared_ptr<Asked>>& owners_unsent = unsent[a->owner];
          for (const std::string& key : a->keys) (void)owners[key];
          owners_unsent.push_back(a);  // nothing is counted before the last step that may throw
          a->unsent_at = std::prev(owners_unsent.end());
          a->in_unsent = true;
          for (const std::string& key : a->keys) ++owners[key];
          ++in_resolver;
          signal();
        },
        [this, &a]() noexcept {
          // Withdrawn (its request cancelled, its limit passed) before it was sent: it never is.
          if (a->in_unsent) {
            drop_unsent_locked(*a);
          } else if (a->sent) {
            no_longer_waited_locked();
          }
        });
  }

  // A sent query's waiter has its answer or has gone. When it was the last one waited for, what
  // is still under way is for nobody: the resolver's thread ends it. Requires: the mutex is held.
  void no_longer_waited_locked() {
    if (--sent_waited > 0) return;
    cancel_unwaited = true;
    signal();
  }

  // The most lookups under way of any of `keys`. Requires: the mutex is held.
  std::size_t most_of(const std::vector<std::string>& keys) const {
    std::size_t most = 0;
    for (const std::string& key : keys) {
      auto it = owners.find(key);
      if (it != owners.end()) most = std::max(most, it->second);
    }
    return most;
  }

  // Whether a lookup counted against `keys` may be sent now: each of them below its own bound,
  // all below the bound of all, and below the last quarter of the places, which only lookups whose
  // keys each have fewer than a quarter of their own bound under way take. Requires: the mutex is
  // held.
  bool room_for(const std::vector<std::string>& keys) const {
    const std::size_t in_all = std::max<std::size_t>(1, limits.in_all);
    const std::size_t own_bound = std::max<std::size_t>(1, limits.per_owner);
    const std::size_t own = most_of(keys);
    if (own >= own_bound || in_resolver >= in_all) return false;
    return in_resolver < in_all - in_all / 4 || own < std::max<std::size_t>(1, own_bound / 4);
  }

  // A lookup handed over has ended in the resolver, or was never sent: it leaves the counts.
  // Requires: the mutex is held.
  void ended_locked(const Asked& a) {
    --in_resolver;
    for (const std::string& key : a.keys) {
      auto it = owners.find(key);
      if (it != owners.end() && --it->second == 0) owners.erase(it);
    }
  }

  // A lookup not yet sent leaves the unsent ones and the counts. Requires: the mutex is held;
  // `a` is unsent.
  void drop_unsent_locked(Asked& a) {
    a.in_unsent = false;
    auto it = unsent.find(a.owner);
    it->second.erase(a.unsent_at);
    if (it->second.empty()) unsent.erase(it);
    ended_locked(a);
  }

  // Takes the lookups that the pace lets go now out of the unsent ones, in turn: each time the
  // first unsent lookup of the owner whose lookups' keys have the fewest under way, so that
  // someone who asks for one name goes before those who ask for many, and among owners alike the
  // one served the longest ago. Requires: the mutex is held.
  std::vector<std::shared_ptr<Asked>> take_paced_locked(std::chrono::steady_clock::time_point now) {
    const double rate = static_cast<double>(std::max<std::size_t>(1, limits.per_server_second));
    const double elapsed = std::chrono::duration<double>(now - refilled).count();
    refilled = now;
    sends = std::min(rate, sends + elapsed * rate);
    std::vector<std::shared_ptr<Asked>> out;
    while (sends >= 1.0 && !unsent.empty()) {
      auto next = unsent.end();
      std::size_t fewest = 0;
      std::uint64_t served_at = 0;
      for (auto it = unsent.begin(); it != unsent.end(); ++it) {
        const std::size_t under_way = most_of(it->second.front()->keys);
        auto served = last_served.find(it->first);
        const std::uint64_t at = served == last_served.end() ? 0 : served->second;
        if (next == unsent.end() || under_way < fewest || (under_way == fewest && at < served_at)) {
          next = it;
          fewest = under_way;
          served_at = at;
        }
      }
      std::shared_ptr<Asked> a = std::move(next->second.front());
      next->second.pop_front();
      last_served[next->first] = ++serves;
      if (next->second.empty()) unsent.erase(next);
      a->in_unsent = false;
      a->sent = true;
      ++sent_waited;
      sends -= 1.0;
      out.push_back(std::move(a));
    }
    // Owners served long ago and with nothing unsent are as good as never served.
    if (last_served.size() > kServedKept) {
      for (auto it = last_served.begin(); it != last_served.end();)
        it = unsent.contains(it->first) ? std::next(it) : last_served.erase(it);
    }
    return out;
  }

  // How long until the pace lets the next unsent lookup go; none when none waits. Requires: the
  // mutex is held.
  std::optional<std::chrono::milliseconds> until_next_send_locked() const {
    if (unsent.empty()) return std::nullopt;
    if (sends >= 1.0) return std::chrono::milliseconds(0);
    const double rate = static_cast<double>(std::max<std::size_t>(1, limits.per_server_second));
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil((1.0 - sends) * 1000.0 / rate)));
  }

  // How the lookup ended for a waiter that goes on after `how`: an answer that came is its own,
  // even when it came as its limit passed; otherwise the query goes on alone, its answer dropped.
  // One whose limit passed before the pace let it be sent is Busy: nothing was asked.
  std::expected<std::vector<std::string>, LookupError> result(const std::shared_ptr<Asked>& a, fiber::Woken how) {
    std::lock_guard lock(mutex);
    if (a->busy) return std::unexpected(LookupError::Busy);
    if (a->answered) {
      if (a->error) return std::unexpected(*a->error);
      return std::move(a->addresses);
    }
    if (how != fiber::Woken::TimedOut) return std::unexpected(LookupError::Stopped);
    return std::unexpected(a->sent ? LookupError::TimedOut : LookupError::Busy);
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
      drop_all_unsent_locked();
      sent_waited = 0;
      if (in_resolver > 0) {
        cancel_unwaited = true;
        signal();
      }
    }
    for (const auto& w : wakes) w();
  }

  // Every lookup not yet sent leaves the unsent ones and the counts, never asked. Requires: the
  // mutex is held.
  void drop_all_unsent_locked() {
    for (auto& [owner, list] : unsent)
      for (const auto& a : list) {
        a->in_unsent = false;
        ended_locked(*a);
      }
    unsent.clear();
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
      self->ended_locked(*a);
      // A query ended for nobody (its waiter gone, its limit passed or its request cancelled) is
      // no answer: that waiter tells how its own wait ended.
      const bool for_nobody = error == LookupError::Stopped && !a->queued();
      a->answered = !for_nobody;
      a->error = error;
      if (a->cached && !error) {
        if (self->kept.size() >= kKeptNames) self->kept.clear();
        self->kept[name_key(a->host, a->port)] = Kept{std::chrono::steady_clock::now(), addresses};
      }
      a->addresses = std::move(addresses);
      if (a->queued()) {
        wake = self->waiting.take(*a).wake;
        self->no_longer_waited_locked();
      }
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

  // A new channel asking `servers` ("address[:port]" by commas; the system's configuration when
  // empty), whose queries end by the limits' query time, in place of the one before (whose queries end as
  // Stopped). A resolver's error, and nothing changed, when the servers do not read. On the
  // resolver's thread, or before it starts.
  int open_channel(const std::string& servers) {
    ares_options options{};
    options.sock_state_cb = &State::on_socket;
    options.sock_state_cb_data = this;
    options.lookups = const_cast<char*>("fb");  // the hosts file, then the name servers
    const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS;
    auto open = [&](int with, ares_channel& out) {
      int status = ares_init_options(&out, &options, mask | with);
      if (status == ARES_SUCCESS && !servers.empty()) status = ares_set_servers_ports_csv(out, servers.c_str());
      if (status != ARES_SUCCESS && out) {
        ares_destroy(out);
        out = nullptr;
      }
      return status;
    };
    // A query's time-out is the channel's from its start: a first one to count its servers.
    ares_channel counted = nullptr;
    if (const int status = open(0, counted); status != ARES_SUCCESS) return status;
    const Timing timing = timing_for(servers_of(counted), limits.query_time);
    ares_destroy(counted);
    options.timeout = timing.try_ms;
    options.tries = timing.tries;
    ares_channel fresh = nullptr;
    if (const int status = open(ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES, fresh); status != ARES_SUCCESS) return status;
    ares_set_socket_configure_callback(fresh, &configure_socket, nullptr);
    if (channel) ares_destroy(channel);
    channel = fresh;
    first_try = std::chrono::milliseconds(timing.try_ms);
    return ARES_SUCCESS;
  }

  // Waits up to `wait_ms` for the wake descriptor or one of the resolver's sockets, and has the
  // resolver read and write what is ready. What it reads may send again (a truncated answer asks
  // again over TCP, a failed server passes the query on).
  void serve_sockets(int wait_ms) {
    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    for (const auto& [fd, events] : sockets) fds.push_back({fd, events, 0});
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
      try_ends_by(std::chrono::steady_clock::now() + first_try);
    }
  }

  // A try may have begun: it ends no sooner than the first try's time from now.
  void try_ends_by(std::chrono::steady_clock::time_point at) { next_try_end = std::min(next_try_end, at); }

  void loop() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
      std::vector<std::shared_ptr<Asked>> to_send;
      std::vector<std::function<void()>> to_run;
      std::optional<std::chrono::milliseconds> until_send;
      bool cancel = false;
      {
        std::lock_guard lock(mutex);
        if (closing) break;
        // Looked at before this round's sends are counted: they go after the cancel.
        cancel = std::exchange(cancel_unwaited, false) && sent_waited == 0;
        to_send = take_paced_locked(Clock::now());
        until_send = until_next_send_locked();
        to_run.swap(tasks);
      }
      for (auto& task : to_run) task();
      // The queries under way are all for nobody: each ends now (as Stopped, its answer dropped)
      // rather than by its own time, with its place in the counts.
      if (cancel) ares_cancel(channel);
      // A burst is sent a few dozen lookups at a time, the answers that came meanwhile read
      // between them: all sent first, the answers of the first would wait in the socket, and
      // past its buffer be dropped.
      for (std::size_t i = 0; i < to_send.size(); ++i) {
        send(to_send[i]);
        if ((i + 1) % kSendsBetweenReads == 0 && i + 1 < to_send.size()) serve_sockets(0);
      }
      if (!to_send.empty()) try_ends_by(Clock::now() + first_try);

      // The end of the next try, asked of the resolver (which walks every query) only once the
      // instant kept has come; until then a try begun since ends no sooner than the first try's
      // time from its start.
      Clock::time_point now = Clock::now();
      if (now >= next_try_end) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the tries whose time is up
        timeval most{60, 0};
        timeval tv{};
        const timeval* next = ares_timeout(channel, &most, &tv);
        now = Clock::now();
        next_try_end = now + std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_try_end - now);
      if (until_send) wait = std::min(wait, *until_send);
      serve_sockets(static_cast<int>(wait.count()));
    }
    // Every query still under way ends here (as Stopped), its waiter gone already or woken by
    // the stop that came before.
    std::vector<std::function<void()>> to_run;
    {
      std::lock_guard lock(mutex);
      to_run.swap(tasks);
      drop_all_unsent_locked();
    }
    for (auto& task : to_run) task();
    ares_destroy(channel);
    channel = nullptr;
  }

  struct Kept {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> addresses;
  };

  const LookupLimits limits;
  ares_channel channel = nullptr;
  int wake_fd = -1;
  std::thread thread;
  // On the resolver's thread only: its sockets, the time of a query's first try, and when the
  // next try may end at the soonest.
  std::unordered_map<ares_socket_t, short> sockets;
  std::chrono::milliseconds first_try{kShortestTry};
  std::chrono::steady_clock::time_point next_try_end{};
  std::vector<pollfd> fds;

  mutable std::mutex mutex;
  // Handed over, not yet sent: by owner, each owner's in the order they came.
  std::unordered_map<std::string, std::list<std::shared_ptr<Asked>>> unsent;
  std::vector<std::function<void()>> tasks;             // to run on the resolver's thread
  fiber::WaitQueue<Asked> waiting;                      // lookups whose waiter waits, by name
  std::size_t in_resolver = 0;                          // handed over and not yet answered
  std::size_t sent_waited = 0;                          // of those, sent and still waited for
  bool cancel_unwaited = false;                         // the last waiter of a sent one has gone
  std::unordered_map<std::string, std::size_t> owners;  // of those, each key's that has some
  // The pace: the sends it allows now (up to a second's), as of `refilled`; and when each owner
  // last had one of hers sent, counted in sends.
  double sends = 0;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
  std::unordered_map<std::string, std::uint64_t> last_served;
  std::uint64_t serves = 0;
  bool stopped = false;
  bool closing = false;
  std::unordered_map<std::string, Kept> kept;
};

Lookups::Lookups(LookupLimits limits) : state_(std::make_shared<State>(limits)) {}

Lookups::~Lookups() { close(); }

void Lookups::close() { state_->finish(); }

bool Lookups::use_servers(std::string_view servers) {
  int status = ARES_EBADSTR;
  const std::string text(servers);
  const bool ran = state_->run_there([&] {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->in_resolver > 0) return;  // queries under way: they would end as Stopped
    }
    if (!text.empty()) status = state_->open_channel(text);
  });
  return ran && status == ARES_SUCCESS;
}

std::expected<std::vector<std::string>, LookupError> Lookups::look_up(const std::string& host, std::uint16_t port,
                                                                      std::chrono::milliseconds limit, bool cached) {
  if (cached)
    if (auto kept = state_->kept_answer(name_key(host, port))) return std::move(*kept);
  auto a = std::make_shared<State::Asked>();
  a->host = host;
  a->port = port;
  a->cached = cached;
  a->owner = fiber::owner();
  a->keys.push_back(a->owner);
  for (const std::string& holder : fiber::holders())
    if (std::ranges::find(a->keys, holder) == a->keys.end()) a->keys.push_back(holder);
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

}  // namespace lookups
