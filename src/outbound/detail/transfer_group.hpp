// The transfers of fibers (Transfers, transfers.hpp): the group that places them and bounds them, and
// the engine of each transfer thread. Not for use outside the module.
#pragma once

#include "outbound/http.hpp"
#include "outbound/transfers.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/turns.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lookups.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

#include "outbound/detail/ledger.hpp"
#include "outbound/detail/transfer_handle.hpp"

namespace outbound {

// The transfers of fibers: one multi handle per transfer thread of the runtime, each owner's
// transfers on one of them (the one that had the fewest transfers when the owner came), so that
// no owner's handshakes and bodies share a thread with more than a few others'. The transfers in
// flight are bounded, all together and each owner's; a place that frees goes to the waiting owner
// with the fewest in flight. The bytes of their answers are the ledger's.
struct TransferGroup {
  struct Place {
    std::size_t engine = 0;
    std::size_t transfers = 0;
  };
  // A transfer waiting for its place, on its fiber's stack; under the mutex. Taken when it is
  // granted its place; withdrawn when the group stops.
  struct Entrant : fiber::Waiter {
    std::string owner;
    bool granted = false;
    std::size_t engine = 0;
  };

  TransferGroup(fiber::Executor& fibers, Lookups& lookups, const TransferLimits& limits)
      : limits(limits),
        fibers(fibers),
        lookups(lookups),
        ledger(std::make_shared<Ledger>(limits.held_bytes, std::max<std::size_t>(1, limits.connections))) {
    for (std::size_t n = 0; n <= own_bound(); ++n) waiting.emplace_back();
  }

  const TransferLimits limits;
  fiber::Executor& fibers;  // the runtime's: only its fibers' requests come here
  Lookups& lookups;         // outlives the group
  std::vector<std::shared_ptr<TransferEngine>> engines;
  std::shared_ptr<Ledger> ledger;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::uint64_t> ids{0};
  std::atomic<bool> stopped{false};

  mutable std::mutex mutex;
  std::unordered_map<std::string, Place> owners;  // owners with transfers in flight
  std::vector<std::size_t> load;                  // transfers in flight per engine
  std::size_t placed = 0;                         // transfers in flight, all engines
  // The transfers waiting for their place, by how many their owner has in flight (the last: her
  // bound, or more), each in turn by owner; an owner's go from one to the next as her count changes.
  std::deque<fiber::WaitQueue<Entrant>> waiting;

  std::size_t own_bound() const { return std::max<std::size_t>(1, limits.per_owner); }
  // Requires: the mutex is held.
  std::size_t in_flight_of(const std::string& owner) const {
    auto it = owners.find(owner);
    return it == owners.end() ? 0 : it->second.transfers;
  }
  // Requires: the mutex is held.
  fiber::WaitQueue<Entrant>& waiting_with(std::size_t own) { return waiting[std::min(own, own_bound())]; }
  // The owner's transfers in flight went from `before` to `after`: those she has waiting follow.
  // Requires: the mutex is held.
  void recount_locked(const std::string& owner, std::size_t before, std::size_t after) {
    auto& from = waiting_with(before);
    if (from.count(owner) > 0) from.move(owner, waiting_with(after));
  }
  // Requires: the mutex is held.
  bool has_waiting(const std::string& owner) { return waiting_with(in_flight_of(owner)).count(owner) > 0; }

  // Whether a transfer of `owner` may take a place now: below her own bound, and below the last
  // quarter of the places, which only owners with fewer than a quarter of their bound in flight
  // take, so that an owner who comes while others hold every other place (their peers silent
  // until the time-out) is served at once. Requires: the mutex is held.
  bool room_for(const std::string& owner) const {
    const std::size_t places = std::max<std::size_t>(1, limits.connections);
    const std::size_t own_bound = std::max<std::size_t>(1, limits.per_owner);
    auto it = owners.find(owner);
    const std::size_t own = it == owners.end() ? 0 : it->second.transfers;
    if (own >= own_bound || placed >= places) return false;
    return placed < places - places / 4 || own < std::max<std::size_t>(1, own_bound / 4);
  }

  // Places the entrant's transfer: on its owner's engine, or on the one with the fewest transfers.
  // Requires: the mutex is held.
  void place_locked(Entrant& w) {
    auto [it, fresh] = owners.try_emplace(w.owner);
    if (fresh) it->second.engine = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    ++it->second.transfers;
    ++load[it->second.engine];
    ++placed;
    w.engine = it->second.engine;
    w.granted = true;
    recount_locked(w.owner, it->second.transfers - 1, it->second.transfers);
  }

  // The engine for a transfer of `owner`, once it has its place among those in flight; or why
  // it has none: `wait_until` passed first (Busy: no one kept it waiting but this server), or it
  // was ended (Stopped).
  std::expected<std::shared_ptr<TransferEngine>, TransportError> enter(
      const std::string& owner, std::chrono::steady_clock::time_point wait_until);

  // The transfer of `owner` has left its multi handle: its place goes to the waiting owner with
  // the fewest transfers in flight, the first in turn among equals.
  void leave(const std::string& owner) {
    std::vector<fiber::Wake> wakes;
    {
      std::lock_guard lock(mutex);
      auto it = owners.find(owner);
      if (it == owners.end()) return;
      --load[it->second.engine];
      --placed;
      const std::size_t own = --it->second.transfers;
      if (own == 0) owners.erase(it);
      recount_locked(owner, own + 1, own);
      // The first in turn of the owners with the fewest in flight: when she has no room, nobody
      // has (fewer in flight never has less).
      for (;;) {
        fiber::WaitQueue<Entrant>* fewest = nullptr;
        for (std::size_t n = 0; n < own_bound() && !fewest; ++n)
          if (!waiting[n].empty()) fewest = &waiting[n];
        if (!fewest || !room_for(fewest->next()->owner)) break;
        auto taken = fewest->take();
        place_locked(taken->item);
        wakes.push_back(std::move(taken->wake));
      }
    }
    for (const auto& w : wakes) w();
  }

  // Ends the transfers waiting for their place.
  void stop() {
    std::vector<fiber::Wake> wakes;
    {
      std::lock_guard lock(mutex);
      for (auto& queue : waiting)
        for (fiber::Wake& wake : queue.withdraw_all()) wakes.push_back(std::move(wake));
    }
    for (const auto& w : wakes) w();
  }

  std::expected<HttpResponse, TransportError> perform(Prepared& p, const HttpRequest& request);
};

TransportError stopped_error();

// One transfer thread's multi handle and the transfers in it, and their time-outs, which the
// engine keeps itself rather than curl: the peer's time of a transfer leaves out its pauses for
// room, and a pause ends at its page's end. Apart from `watch->post`, everything is touched on that
// thread only, as curl wants of a multi handle.
struct TransferEngine : std::enable_shared_from_this<TransferEngine> {
  using Clock = std::chrono::steady_clock;

  TransferGroup* group = nullptr;  // outlives its engines
  std::unique_ptr<runtime::SocketWatch> watch;
  CURLM* multi = nullptr;
  CURLSH* sessions = nullptr;  // the TLS sessions of this thread's transfers, for resuming them
  std::unordered_map<CURL*, Pending*> pending;
  std::unordered_map<std::uint64_t, Pending*> by_id;
  std::set<std::pair<Clock::time_point, std::uint64_t>> dues;  // each transfer in flight's `due`
  std::optional<Clock::time_point> curl_due;                   // when curl asked to be called
  bool stopped = false;

  TransferEngine() = default;
  TransferEngine(const TransferEngine&) = delete;
  ~TransferEngine() {
    watch.reset();  // no handler runs after this
    if (multi) curl_multi_cleanup(multi);
    if (sessions) curl_share_cleanup(sessions);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<TransferEngine*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->watch->forget(fd);
      return 0;
    }
    int events = 0;
    if (what & CURL_POLL_IN) events |= runtime::SocketWatch::Readable;
    if (what & CURL_POLL_OUT) events |= runtime::SocketWatch::Writable;
    self->watch->watch(fd, events);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<TransferEngine*>(user);
    if (timeout_ms < 0) self->curl_due.reset();
    else self->curl_due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    self->arm();
    return 0;
  }

  // The one timer of the watch goes off at the earlier of curl's wish and the first due.
  void arm() {
    std::optional<Clock::time_point> next = curl_due;
    if (!dues.empty() && (!next || dues.begin()->first < *next)) next = dues.begin()->first;
    if (!next) {
      watch->set_timer(std::nullopt);
      return;
    }
    const auto after = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    watch->set_timer(std::max(after, std::chrono::milliseconds(0)));
  }

  // Puts the transfer's due in the dues. Requires: it is in none.
  void set_due(Pending* p, Clock::time_point due) {
    p->due = due;
    dues.emplace(due, p->id);
  }
  void drop_due(Pending* p) { dues.erase({p->due, p->id}); }

  void ready(int fd, int events) {
    if (!multi) return;
    int mask = 0;
    if (events & runtime::SocketWatch::Readable) mask |= CURL_CSELECT_IN;
    if (events & runtime::SocketWatch::Writable) mask |= CURL_CSELECT_OUT;
    if (events & runtime::SocketWatch::Failed) mask |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    collect();
  }

  void expired() {
    if (!multi) return;
    const auto now = Clock::now();
    if (curl_due && *curl_due <= now) {
      curl_due.reset();
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      collect();
    }
    // The transfers whose time is up: the peer's, or, paused for room, their page's.
    while (!dues.empty() && dues.begin()->first <= now) {
      auto it = by_id.find(dues.begin()->second);
      if (it == by_id.end()) {
        dues.erase(dues.begin());
        continue;
      }
      Pending* p = it->second;
      const bool busy = p->paused;
      take_out(p);
      p->result = CURLE_OPERATION_TIMEDOUT;
      p->stopped = false;
      p->busy = busy;
      done(p);
    }
    arm();
  }

  // Hands every finished transfer back to its fiber.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      auto it = pending.find(easy);
      if (it == pending.end()) {
        curl_multi_remove_handle(multi, easy);
        continue;
      }
      Pending* p = it->second;
      p->result = result;
      p->stopped = false;
      take_out(p);
      done(p);
    }
  }

  // The handle lets go of this thread's TLS sessions here, before its fiber frees it on another
  // thread: the sessions have no lock, and freeing a handle that still holds them changes their
  // count of users from that thread, racing with this one's (the count could stay above zero,
  // and the sessions never be freed).
  static void leave_sessions(Pending* p) {
    if (!p->own_caches) curl_easy_setopt(p->easy, CURLOPT_SHARE, nullptr);
  }

  // The transfer is sent: the peer's time starts now.
  void add(Pending* p) {
    if (stopped || !multi || p->ended.load(std::memory_order_acquire)) {
      end_stopped(p);
      return;
    }
    p->engine = this;
    if ((!p->own_caches && curl_easy_setopt(p->easy, CURLOPT_SHARE, sessions) != CURLE_OK) ||
        curl_multi_add_handle(multi, p->easy) != CURLM_OK) {
      leave_sessions(p);
      p->result = CURLE_FAILED_INIT;
      p->stopped = false;
      done(p);
      return;
    }
    pending.emplace(p->easy, p);
    by_id.emplace(p->id, p);
    set_due(p, Clock::now() + p->timeout);
    ++group->in_flight;
    arm();
  }

  // Takes the transfer out of the multi handle; what its answer holds of the budget is held from
  // now on by `answer_held`.
  void take_out(Pending* p) {
    curl_multi_remove_handle(multi, p->easy);
    leave_sessions(p);
    pending.erase(p->easy);
    by_id.erase(p->id);
    drop_due(p);
    --group->in_flight;
    p->answer_held = group->ledger->end(*p);
  }

  // The transfer paused to wait for room (from its write function): its peer's time stops, and
  // the end of its page's waits takes its place.
  void pause(Pending* p) {
    p->paused = true;
    const auto now = Clock::now();
    drop_due(p);
    p->left = p->due - now;
    set_due(p, p->wait_until);
    arm();
  }

  // The transfer was granted room for its bytes: it goes on, when it is still in flight, and its
  // peer's time with it.
  void resume(std::uint64_t id) {
    auto it = by_id.find(id);
    if (it == by_id.end() || !it->second->paused) return;
    Pending* p = it->second;
    p->paused = false;
    drop_due(p);
    set_due(p, Clock::now() + std::chrono::duration_cast<Clock::duration>(p->left));
    curl_easy_pause(p->easy, CURLPAUSE_CONT);  // may call its write function at once
    collect();
    arm();
  }

  // Ends the transfer whose request was cancelled, when it is still in flight.
  void end_one(std::uint64_t id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    Pending* p = it->second;
    take_out(p);
    end_stopped(p);
    collect();  // what going on meanwhile finished
    arm();
  }

  // Ends every transfer in flight and refuses new ones.
  void stop() {
    stopped = true;
    while (!pending.empty()) {
      Pending* p = pending.begin()->second;
      take_out(p);
      end_stopped(p);
    }
  }

  void end_stopped(Pending* p) {
    p->result = CURLE_ABORTED_BY_CALLBACK;
    p->stopped = true;
    done(p);
  }

  // The fiber goes on; `p`, on its stack, is not touched after this.
  static void done(Pending* p) {
    fiber::Wake wake = *p->wake;
    wake();
  }
};

}  // namespace outbound
