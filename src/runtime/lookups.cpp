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
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "runtime/fiber.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shares.hpp"
#include "runtime/waiter.hpp"

namespace lookups {

namespace {

// How long a cached answer is given out, and how many names are kept (past that, all go).
constexpr auto kKept = std::chrono::seconds(60);
constexpr std::size_t kKeptNames = 1000;

// The sends of a query, all name servers together, at the least, and the shortest time a try is
// given.
constexpr int kSends = 3;
constexpr int kShortestTry = 250;

// The queries a try of a lookup sends: A and AAAA.
constexpr double kQueriesPerTry = 2;

// The lookups sent between two reads of the answers that came meanwhile.
constexpr std::size_t kSendsBetweenReads = 32;

// The tries of a lookup against `servers` name servers, within `query_time`: enough rounds for
// kSends sends, each round asking every server in turn and given twice the time of the one before,
// the first `try_ms` a server. A try is a query of its own that keeps listening until the lookup's
// time is up (an answer that comes late to an earlier try is still its answer), so the query of
// round r is given, for each server, what is left of `query_time` once round r begins.
struct Timing {
  int try_ms;
  int tries;
  int servers;
  // When round r begins, from the lookup's first send (while no pace holds it back).
  std::chrono::milliseconds round_start(int r) const {
    return std::chrono::milliseconds(servers * try_ms * ((1 << r) - 1));
  }
  // How long the query of round r waits for each server.
  int query_ms(int r, std::chrono::milliseconds query_time) const {
    const auto left = query_time - round_start(r);
    return std::max(kShortestTry, static_cast<int>(left.count()) / servers);
  }
};
Timing timing_for(std::size_t servers, std::chrono::milliseconds query_time) {
  const int n = static_cast<int>(std::clamp<std::size_t>(servers, 1, 64));
  const int tries = std::max(1, (kSends + n - 1) / n);
  const int rounds = (1 << tries) - 1;  // the first try's time over all rounds, for each server
  const auto whole = std::clamp<std::chrono::milliseconds::rep>(query_time.count(), 0, 3'600'000);
  return Timing{std::max(kShortestTry, static_cast<int>(whole) / (n * rounds)), tries, n};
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

// The channels, owned by the resolver's thread (c-ares wants one thread for a channel), and what
// callers hand it under the mutex: lookups to ask, and tasks to run there.
struct Lookups::State {
  // One lookup, which waits (fiber::Waiter) until its answer comes, when it is taken out of the
  // waiting ones; it is withdrawn when its waiter goes on without it (the answer is then dropped).
  // It is shared with its query, which may outlive the wait, and keeps itself while it waits for
  // the pace or for its waiter to be woken (`self`). The first fields are set before it is asked;
  // the rest is read and written under the mutex.
  struct Asked;
  // Its places: among the lookups under way, and among those waiting for the pace.
  struct UnderWay : shares::Place {
    Asked* asked = nullptr;
  };
  struct InTurn : shares::Place {
    Asked* asked = nullptr;
  };
  struct Asked : fiber::Waiter {
    std::string host;
    std::uint16_t port = 0;
    bool cached = false;
    std::string owner;
    bool person = false;            // its owner is a person (fiber::is_person): her own bound counts it
    std::vector<std::string> path;  // where its work stands (fiber::holders), above its owner

    UnderWay under_way;                                            // from the moment it joins to its end
    InTurn in_turn;                                                // while it waits for the pace
    shares::Shares* turns = nullptr;                               // which turns: the first tries' or the retries'
    std::pair<const std::string, std::size_t>* counted = nullptr;  // its person's count
    Asked* displacing = nullptr;                                   // the one that gives way for it, once it joins
    std::shared_ptr<Asked> self;                                   // kept while it waits for the pace or a wake
    std::optional<fiber::Wake> wake_later;                         // let go for a newcomer: its waiter's wake
    Asked* next_to_wake = nullptr;

    bool busy = false;       // refused at the bounds, or let go for a newcomer: never asked
    bool sent = false;       // one of its tries was sent
    int tries = 0;           // its tries sent
    int queries = 0;         // its tries' queries the resolver still has (each listens to the end)
    bool retry_due = false;  // its next try is due at a time the resolver's thread keeps
    bool answered = false;
    std::optional<LookupError> error;
    std::vector<std::string> addresses;
  };

  // A channel's sockets tell the thread which channel they are of.
  struct ChannelOf {
    State* state = nullptr;
    std::size_t index = 0;
  };

  explicit State(LookupLimits limits)
      : limits(limits), sends(std::max(static_cast<double>(limits.per_server_second), kQueriesPerTry)) {
    init_library();
    waiting.hold("");  // every lookup waits under one key, so that joining allocates nothing
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) panic_no_resolver("no descriptor to wake its thread");
    if (const int status = open_channels(""); status != ARES_SUCCESS) panic_no_resolver(ares_strerror(status));
    thread = std::thread([this] { loop(); });
    name_thread(thread, "lookup");
  }

  ~State() {
    finish();
    ::close(wake_fd);
  }

  // ---- from the callers' threads ----

  // The wait of `a` for its answer, given up after `limit`; under the mutex, it is handed to the
  // resolver's thread when it joins the waiting ones, or refused when the lookups are stopped. It
  // is refused, as busy, when its person has as many under way as she may, or when the lookups
  // under way fill their room and none of those not yet sent gives way for it.
  fiber::Woken wait_for_answer(const std::shared_ptr<Asked>& a, std::chrono::milliseconds limit) {
    return fiber::wait_queued(
        mutex, *a, "", fiber::WaitEnds{.limit = limit, .cancellable = true},
        [this, &a] {
          using Admission = fiber::Admission<Asked>;
          // One whose request was cancelled before it joined is refused as such, not as busy.
          if (stopped || closing || a->withdrawn()) return Admission::refused();
          Asked* way = nullptr;
          if (a->person) {
            auto it = persons.find(a->owner);
            a->busy = it != persons.end() && it->second >= std::max<std::size_t>(1, limits.per_owner);
          }
          if (!a->busy && under_way.size() >= std::max<std::size_t>(1, limits.in_all)) {
            shares::Place* place = under_way.giving_way(a->path, a->owner);
            way = place ? static_cast<UnderWay*>(place)->asked : nullptr;
            a->busy = !way;
          }
          if (a->busy) return Admission::refused();
          try {
            prepare_locked(*a, first);  // all it allocates, before anything changes
          } catch (const std::bad_alloc&) {
            a->busy = true;  // no memory for its place: no room for it
            return Admission::refused();
          }
          a->displacing = way;
          return Admission::join(waiting);
        },
        [this, &a]() noexcept {
          a->under_way.asked = a.get();
          under_way.join(a->under_way, true);
          if (a->counted) ++a->counted->second;
          to_turns_locked(*a, first);
          a->self = a;
          if (Asked* victim = std::exchange(a->displacing, nullptr)) displace_locked(*victim);
          signal();
        },
        [this, &a]() noexcept {
          // Withdrawn (its request cancelled, its limit passed): one waiting for the pace is never
          // sent (again), and the tries of it that the resolver has go on for nobody.
          a->retry_due = false;  // nobody waits for another try
          if (a->turns) (void)drop_unsent_locked(*a);
          if (a->sent && !a->answered) no_longer_waited_locked();
        });
  }

  // What `a` needs to join, made before anything counts it (all or nothing): its places among the
  // lookups under way and in `turns`, and its person's count. Throws std::bad_alloc, leaving the
  // lookups as they were.
  // Requires: the mutex is held.
  void prepare_locked(Asked& a, shares::Shares& turns) {
    under_way.reserve(a.under_way, a.path, a.owner);
    try {
      turns.reserve(a.in_turn, a.path, a.owner);
      if (a.person) a.counted = &*persons.try_emplace(a.owner, 0).first;
    } catch (...) {
      if (a.in_turn.reserved()) turns.release(a.in_turn);
      under_way.release(a.under_way);
      throw;
    }
  }

  // `a` waits for the pace in `turns`, where its place was reserved.
  // Requires: the mutex is held.
  void to_turns_locked(Asked& a, shares::Shares& turns) noexcept {
    a.in_turn.asked = &a;
    turns.join(a.in_turn, false);
    a.turns = &turns;
    // One never sent may give way to a newcomer; one sent waits for its answer as well.
    under_way.set_movable(a.under_way, !a.sent);
  }

  // A lookup waiting for the pace is let go for a newcomer: never sent, it ends as busy, and its
  // waiter is woken by the resolver's thread once the mutex is given back.
  // Requires: the mutex is held; `victim` waits for the pace.
  void displace_locked(Asked& victim) noexcept {
    std::shared_ptr<Asked> kept = drop_unsent_locked(victim);
    victim.busy = true;
    if (std::optional<fiber::Wake> wake = victim.withdraw()) {
      victim.wake_later = std::move(*wake);
      victim.self = std::move(kept);
      victim.next_to_wake = to_wake;
      to_wake = &victim;
    }
  }

  // A sent query's waiter has its answer or has gone. When it was the last one waited for, what
  // is still under way is for nobody: the resolver's thread ends it. Requires: the mutex is held.
  void no_longer_waited_locked() {
    if (--sent_waited > 0) return;
    cancel_unwaited = true;
    signal();
  }

  // A lookup handed over has ended in the resolver, or was never sent: it leaves the lookups under
  // way and its person's count. Requires: the mutex is held.
  void ended_locked(Asked& a) noexcept {
    if (!a.under_way.joined()) return;
    under_way.leave(a.under_way);
    if (auto* c = std::exchange(a.counted, nullptr); c && --c->second == 0) persons.erase(persons.find(c->first));
  }

  // A lookup waiting for the pace leaves its turns, and the lookups under way when the resolver has
  // nothing of it left: what kept it, back to the caller. Requires: the mutex is held; `a` waits for
  // the pace.
  std::shared_ptr<Asked> drop_unsent_locked(Asked& a) noexcept {
    a.turns->leave(a.in_turn);
    a.turns = nullptr;
    end_if_done_locked(a);
    return std::move(a.self);
  }

  // A lookup that waits for nothing more here (no query of it in the resolver, no try of it due or
  // waiting for the pace) has ended. Requires: the mutex is held.
  void end_if_done_locked(Asked& a) noexcept {
    if (a.queries == 0 && !a.retry_due && !a.turns) ended_locked(a);
  }

  // A lookup whose next try is due (none of its tries answered yet, its waiter waiting) goes again:
  // it waits for the pace among the retries, behind every first try, its branch's share of them.
  // Nothing when it cannot be placed there (no memory): its tries sent are all it has.
  // Requires: the mutex is held.
  void try_again_locked(const std::shared_ptr<Asked>& a) noexcept {
    a->retry_due = false;
    if (!a->answered && a->queued() && !stopped && a->tries < tries_per_lookup) {
      try {
        retries.reserve(a->in_turn, a->path, a->owner);
        to_turns_locked(*a, retries);
        a->self = a;
        return;
      } catch (...) {
      }
    }
    end_if_done_locked(*a);
  }

  // Takes the lookups that the pace lets go now out of those waiting for it, each try counted as
  // the queries it sends (A and AAAA): the first tries before the retries, each time of the branch
  // with the fewest under way (the first in turn among equals), and so on down (next_lightest), so
  // that someone who asks for one name goes before a network that asks for many, and a bystander's
  // first query before a crowd's retries. Requires: the mutex is held.
  std::vector<std::shared_ptr<Asked>> take_paced_locked(std::chrono::steady_clock::time_point now) {
    const double rate = static_cast<double>(std::max<std::size_t>(1, limits.per_server_second));
    const double elapsed = std::chrono::duration<double>(now - refilled).count();
    refilled = now;
    sends = std::min(std::max(rate, static_cast<double>(kQueriesPerTry)), sends + elapsed * rate);
    std::vector<std::shared_ptr<Asked>> out;
    while (sends >= kQueriesPerTry) {
      shares::Shares& from = first.size() > 0 ? first : retries;
      shares::Place* next = from.next_lightest(under_way);
      if (!next) break;
      Asked& a = *static_cast<InTurn*>(next)->asked;
      from.leave(a.in_turn, true);
      a.turns = nullptr;
      under_way.set_movable(a.under_way, false);
      if (!a.sent) ++sent_waited;  // its waiter waits for a try of it from now on
      a.sent = true;
      ++a.tries;
      ++a.queries;
      a.retry_due = a.tries < tries_per_lookup;
      sends -= kQueriesPerTry;
      out.push_back(std::move(a.self));
    }
    return out;
  }

  // How long until the pace lets the next lookup waiting for it go; none when none waits.
  // Requires: the mutex is held.
  std::optional<std::chrono::milliseconds> until_next_send_locked() const {
    if (first.size() == 0 && retries.size() == 0) return std::nullopt;
    if (sends >= kQueriesPerTry) return std::chrono::milliseconds(0);
    const double rate = static_cast<double>(std::max<std::size_t>(1, limits.per_server_second));
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil((kQueriesPerTry - sends) * 1000.0 / rate)));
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
    std::vector<std::shared_ptr<Asked>> kept_alive;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      wakes = waiting.withdraw_all();
      kept_alive = drop_all_unsent_locked();
      sent_waited = 0;
      if (under_way.size() > 0) {
        cancel_unwaited = true;
        signal();
      }
    }
    for (const auto& w : wakes) w();
  }

  // Every lookup waiting for the pace leaves its turns and the lookups under way, never asked: what
  // kept them, for the caller to let go of once the mutex is given back. Requires: the mutex is
  // held.
  std::vector<std::shared_ptr<Asked>> drop_all_unsent_locked() {
    std::vector<std::shared_ptr<Asked>> out;
    for (shares::Shares* turns : {&first, &retries})
      while (shares::Place* next = turns->next()) out.push_back(drop_unsent_locked(*static_cast<InTurn*>(next)->asked));
    return out;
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
    auto* of = static_cast<ChannelOf*>(data);
    if (!readable && !writable) {
      of->state->sockets.erase(fd);
      return;
    }
    of->state->sockets[fd] = Socket{static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), of->index};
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
    std::shared_ptr<Asked> kept_for_turns;
    {
      std::lock_guard lock(self->mutex);
      --a->queries;
      const bool waited = a->queued();
      if (!waited) a->retry_due = false;  // nobody waits for another try
      if (!a->answered) {
        // A try unanswered in its time is the lookup's answer only when it was the last: no other
        // of its tries listens, none is due or waits for the pace. A query ended for nobody (its
        // waiter gone, its limit passed or its request cancelled) is no answer: that waiter tells
        // how its own wait ended.
        const bool answer = error == LookupError::TimedOut ? a->queries == 0 && !a->retry_due && !a->turns
                                                           : !(error == LookupError::Stopped && !waited);
        if (answer) {
          a->answered = true;
          a->retry_due = false;  // its next try is needed no more
          a->error = error;
          if (a->cached && !error) {
            if (self->kept.size() >= kKeptNames) self->kept.clear();
            self->kept[name_key(a->host, a->port)] = Kept{std::chrono::steady_clock::now(), addresses};
          }
          a->addresses = std::move(addresses);
          if (a->turns) kept_for_turns = self->drop_unsent_locked(*a);  // its retry goes unsent
          if (waited) {
            wake = self->waiting.take(*a).wake;
            self->no_longer_waited_locked();
          }
        }
      }
      self->end_if_done_locked(*a);
    }
    if (wake) (*wake)();
  }

  void send(const std::shared_ptr<Asked>& a) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NOSORT;  // the resolver's order: the first address is the one used
    const std::string service = std::to_string(a->port);
    // Each try on the channel of its round; its next is due once this round has asked every
    // server for its time.
    const int round = std::min(a->tries - 1, static_cast<int>(channels.size()) - 1);
    bool due = false;
    {
      std::lock_guard lock(mutex);
      due = a->retry_due;
    }
    if (due) {
      try {
        retries_due.emplace(
            std::chrono::steady_clock::now() + timing.round_start(round + 1) - timing.round_start(round), a);
      } catch (...) {
        std::lock_guard lock(mutex);
        a->retry_due = false;  // no memory to keep it: this try is its last
      }
    }
    // The answer may come at once (the hosts file), inside this call.
    ares_getaddrinfo(channels[static_cast<std::size_t>(round)], a->host.c_str(), service.c_str(), &hints,
                     &State::on_answer, new Sent{this, a});
  }

  // The tries that are due go to the pace's retries, or end the lookups that need them no more.
  // On the resolver's thread.
  void retries_now_due(std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<Asked>> due;
    while (!retries_due.empty() && retries_due.begin()->first <= now) {
      due.push_back(std::move(retries_due.begin()->second));
      retries_due.erase(retries_due.begin());
    }
    if (due.empty()) return;
    std::lock_guard lock(mutex);
    for (const auto& a : due) try_again_locked(a);
  }

  // New channels asking `servers` ("address[:port]" by commas; the system's configuration when
  // empty), one for each round of a lookup's tries, whose tries end by the limits' query time, in
  // place of those before (whose queries end as Stopped). A resolver's error, and nothing changed,
  // when the servers do not read. On the resolver's thread, or before it starts.
  int open_channels(const std::string& servers) {
    ares_options options{};
    options.sock_state_cb = &State::on_socket;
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
    // A first channel to count its servers.
    ChannelOf counting{this, 0};
    options.sock_state_cb_data = &counting;
    ares_channel counted = nullptr;
    if (const int status = open(0, counted); status != ARES_SUCCESS) return status;
    const Timing fresh_timing = timing_for(servers_of(counted), limits.query_time);
    ares_destroy(counted);
    std::vector<ares_channel> fresh;
    std::vector<std::unique_ptr<ChannelOf>> fresh_of;
    for (int round = 0; round < fresh_timing.tries; ++round) {
      fresh_of.push_back(std::make_unique<ChannelOf>(ChannelOf{this, static_cast<std::size_t>(round)}));
      options.sock_state_cb_data = fresh_of.back().get();
      options.timeout = fresh_timing.query_ms(round, limits.query_time);
      options.tries = 1;
      ares_channel channel = nullptr;
      if (const int status = open(ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES, channel); status != ARES_SUCCESS) {
        for (ares_channel c : fresh) ares_destroy(c);
        return status;
      }
      ares_set_socket_configure_callback(channel, &configure_socket, nullptr);
      fresh.push_back(channel);
    }
    for (ares_channel c : channels) ares_destroy(c);
    channels = std::move(fresh);
    channels_of = std::move(fresh_of);
    timing = fresh_timing;
    first_try = std::chrono::milliseconds(timing.query_ms(timing.tries - 1, limits.query_time));
    tries_per_lookup = timing.tries;
    return ARES_SUCCESS;
  }

  // Waits up to `wait_ms` for the wake descriptor or one of the resolver's sockets, and has the
  // resolver read and write what is ready. What it reads may send again (a truncated answer asks
  // again over TCP, a failed server passes the query on).
  void serve_sockets(int wait_ms) {
    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    ready_of.clear();
    for (const auto& [fd, socket] : sockets) {
      fds.push_back({fd, socket.events, 0});
      ready_of.push_back(socket.channel);
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) panic_no_resolver("poll failed");
    if (fds[0].revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const short ev = fds[i].revents;
      if (!ev || ready_of[i - 1] >= channels.size()) continue;
      const bool in = ev & (POLLIN | POLLERR | POLLHUP);
      const bool out = ev & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channels[ready_of[i - 1]], in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
      try_ends_by(std::chrono::steady_clock::now() + first_try);
    }
  }

  // A try may have begun: it ends no sooner than the first try's time from now.
  void try_ends_by(std::chrono::steady_clock::time_point at) { next_try_end = std::min(next_try_end, at); }

  // Wakes the waiters of the lookups let go for newcomers, one at a time, the mutex given back for
  // each wake.
  void wake_those_let_go() {
    for (;;) {
      std::optional<fiber::Wake> wake;
      std::shared_ptr<Asked> keep;
      {
        std::lock_guard lock(mutex);
        Asked* a = to_wake;
        if (!a) return;
        to_wake = std::exchange(a->next_to_wake, nullptr);
        wake = std::move(a->wake_later);
        a->wake_later.reset();
        keep = std::move(a->self);
      }
      (*wake)();
    }
  }

  void loop() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
      std::vector<std::shared_ptr<Asked>> to_send;
      std::vector<std::function<void()>> to_run;
      std::optional<std::chrono::milliseconds> until_send;
      bool cancel = false;
      wake_those_let_go();
      retries_now_due(Clock::now());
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
      if (cancel)
        for (ares_channel c : channels) ares_cancel(c);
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
        next_try_end = now + std::chrono::seconds(60);
        for (ares_channel c : channels) {
          ares_process_fd(c, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the tries whose time is up
          timeval most{60, 0};
          timeval tv{};
          const timeval* next = ares_timeout(c, &most, &tv);
          next_try_end = std::min(next_try_end, Clock::now() + std::chrono::seconds(next->tv_sec) +
                                                    std::chrono::microseconds(next->tv_usec));
        }
        now = Clock::now();
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_try_end - now);
      if (until_send) wait = std::min(wait, *until_send);
      if (!retries_due.empty())
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(retries_due.begin()->first - now));
      {
        std::lock_guard lock(mutex);
        if (to_wake) wait = std::chrono::milliseconds(0);
      }
      serve_sockets(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
    }
    // Every query still under way ends here (as Stopped), its waiter gone already or woken by
    // the stop that came before.
    std::vector<std::function<void()>> to_run;
    std::vector<std::shared_ptr<Asked>> kept_alive;
    {
      std::lock_guard lock(mutex);
      to_run.swap(tasks);
      kept_alive = drop_all_unsent_locked();
    }
    for (auto& task : to_run) task();
    for (ares_channel c : channels) ares_destroy(c);
    channels.clear();
    retries_now_due(Clock::time_point::max());  // none is tried again: they end
    wake_those_let_go();
  }

  struct Kept {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> addresses;
  };
  struct Socket {
    short events = 0;
    std::size_t channel = 0;
  };

  const LookupLimits limits;
  std::vector<ares_channel> channels;  // one for each round of tries, the first first
  std::vector<std::unique_ptr<ChannelOf>> channels_of;
  Timing timing{kShortestTry, 1, 1};
  int tries_per_lookup = 1;
  // On the resolver's thread only: when each lookup sent is due to be tried again.
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Asked>> retries_due;
  int wake_fd = -1;
  std::thread thread;
  // On the resolver's thread only: its sockets, the time of a query's first try, and when the
  // next try may end at the soonest.
  std::unordered_map<ares_socket_t, Socket> sockets;
  std::chrono::milliseconds first_try{kShortestTry};
  std::chrono::steady_clock::time_point next_try_end{};
  std::vector<pollfd> fds;
  std::vector<std::size_t> ready_of;

  mutable std::mutex mutex;
  // The lookups handed over and not yet ended, where their work stands (those waiting for the pace
  // may give way), and those waiting for it: their first tries, and the tries again of those whose
  // try went unanswered.
  shares::Shares under_way;
  shares::Shares first;
  shares::Shares retries;
  std::unordered_map<std::string, std::size_t> persons;  // the lookups under way of each person
  std::vector<std::function<void()>> tasks;              // to run on the resolver's thread
  fiber::WaitQueue<Asked> waiting;                       // lookups whose waiter waits
  Asked* to_wake = nullptr;                              // let go for newcomers, their waiters to wake
  std::size_t sent_waited = 0;                           // sent, not yet answered, still waited for
  bool cancel_unwaited = false;                          // the last waiter of a sent one has gone
  // The pace: the queries it allows now (up to a second's), as of `refilled`.
  double sends = 0;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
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
      if (state_->under_way.size() > 0) return;  // queries under way: they would end as Stopped
    }
    if (!text.empty()) status = state_->open_channels(text);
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
  a->person = fiber::is_person(a->owner);
  a->path = fiber::holders();
  std::shared_ptr<State> state = state_;  // outlives the wait, should the lookups go meanwhile
  const fiber::Woken how = state->wait_for_answer(a, limit);
  return state->result(a, how);
}

void Lookups::stop() { state_->stop(); }

void Lookups::resume() { state_->resume(); }

std::size_t Lookups::asked() const {
  std::lock_guard lock(state_->mutex);
  return state_->under_way.size();
}

std::size_t Lookups::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace lookups
