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
#include "runtime/shares.hpp"
#include "runtime/waiter.hpp"

#include "outbound/detail/ledger.hpp"
#include "outbound/detail/transfer_handle.hpp"

namespace outbound {

// The transfers of fibers: one multi handle per transfer thread of the runtime, each owner's
// transfers on one of them (the one that had the fewest transfers when the owner came), so that
// no owner's handshakes and bodies share a thread with more than a few others'. The places of the
// transfers in flight are shared by where their work stands (runtime/shares.hpp): while some are
// free, nobody waits but a person past her own bound; once they are all taken, a newcomer takes
// the place of the newest transfer of the heaviest branch beside hers (ended as Busy), or waits
// for one that frees, which goes to the branch with the fewest in flight. The bytes of their
// answers are the ledger's.
struct TransferGroup {
  // Which engine an owner's transfers go to, and her transfers from the moment they ask for a place
  // until they leave (which keep the entry).
  struct OwnerEngine {
    std::size_t engine = 0;
    std::size_t flights = 0;
  };
  // A person's transfers in flight, and hers that wait for her bound, the oldest first.
  struct Flight;
  struct PersonFlights {
    std::size_t in_flight = 0;
    std::size_t flights = 0;  // asking or in flight: they keep the entry
    Flight* parked_first = nullptr;
    Flight* parked_last = nullptr;
  };
  // A transfer from the moment it asks for its place until it leaves its multi handle, on its
  // fiber's stack; under the mutex. It waits for its place (a Waiter) in its branch's turn, or
  // parked behind its person's others while she holds her bound; once placed, it holds its place
  // among those in flight, where it may give way to a newcomer.
  struct Flight : fiber::Waiter {
    struct InFlight : shares::Place {
      Flight* flight = nullptr;
    };
    struct InTurn : shares::Place {
      Flight* flight = nullptr;
    };
    std::string owner;
    bool person = false;  // fiber::is_person: her own bound counts it
    std::vector<std::string> path;
    Pending* pending = nullptr;  // ended through it, should it give way

    InFlight flying;
    InTurn turn;
    std::pair<const std::string, OwnerEngine>* seat = nullptr;
    std::pair<const std::string, PersonFlights>* counted = nullptr;
    bool prepared = false;
    bool granted = false;  // it has its place among those in flight
    bool handed = false;   // its place went to a newcomer: its leaving frees none
    bool parked = false;
    Flight* parked_next = nullptr;
    std::size_t engine = 0;
    // The transfer that gives way for it, to be ended once the mutex is given back.
    Flight* giving_way = nullptr;
  };

  TransferGroup(fiber::Executor& fibers, Lookups& lookups, const TransferLimits& limits)
      : limits(limits),
        fibers(fibers),
        lookups(lookups),
        ledger(std::make_shared<Ledger>(limits.held_bytes, std::max<std::size_t>(1, limits.connections))) {
    waiting.hold("");  // every flight waits under one key, so that waiting allocates nothing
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
  std::unordered_map<std::string, OwnerEngine> owners;
  std::unordered_map<std::string, PersonFlights> persons;
  std::vector<std::size_t> load;  // transfers in flight per engine
  std::size_t placed = 0;         // places taken, all engines
  shares::Shares flying;          // the transfers in flight, where their work stands
  shares::Shares turns;           // those waiting for a place, in their branches' turns
  fiber::WaitQueue<Flight> waiting;

  std::size_t places() const { return std::max<std::size_t>(1, limits.connections); }
  std::size_t own_bound() const { return std::max<std::size_t>(1, limits.per_owner); }

  // What the flight needs from its asking to its leaving, made before anything counts it (all or
  // nothing): its places among those in flight and in turn, its owner's engine and its person's
  // count. Throws std::bad_alloc, leaving the group as it was.
  // Requires: the mutex is held.
  void prepare_locked(Flight& f) {
    try {
      flying.reserve(f.flying, f.path, f.owner);
      turns.reserve(f.turn, f.path, f.owner);
      auto [seat, fresh] = owners.try_emplace(f.owner);
      if (fresh)
        seat->second.engine = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      ++seat->second.flights;
      f.seat = &*seat;
      if (f.person) {
        f.counted = &*persons.try_emplace(f.owner).first;
        ++f.counted->second.flights;
      }
    } catch (...) {
      unprepare_locked(f);
      throw;
    }
    f.flying.flight = &f;
    f.turn.flight = &f;
    f.prepared = true;
  }

  // Gives back what prepare_locked made, once the flight has left (or never was placed).
  // Requires: the mutex is held; the flight neither in turn nor parked.
  void unprepare_locked(Flight& f) noexcept {
    if (f.flying.joined()) flying.leave(f.flying);
    if (f.flying.reserved()) flying.release(f.flying);
    if (f.turn.reserved()) turns.release(f.turn);
    if (auto* seat = std::exchange(f.seat, nullptr); seat && --seat->second.flights == 0)
      owners.erase(owners.find(seat->first));
    if (auto* c = std::exchange(f.counted, nullptr); c && --c->second.flights == 0)
      persons.erase(persons.find(c->first));
    f.prepared = false;
  }

  // The flight's person holds her bound, or has others waiting for it (hers go in order).
  // Requires: the mutex is held.
  bool held_back_locked(const Flight& f) const {
    return f.counted && (f.counted->second.in_flight >= own_bound() || f.counted->second.parked_first != nullptr);
  }

  // The flight takes its place among those in flight, on its owner's engine.
  // Requires: the mutex is held; prepared, neither in turn nor parked.
  void place_locked(Flight& f) noexcept {
    if (f.turn.reserved()) turns.release(f.turn);
    flying.join(f.flying, true);
    f.engine = f.seat->second.engine;
    ++load[f.engine];
    ++placed;
    if (f.counted) ++f.counted->second.in_flight;
    f.granted = true;
  }

  // The newcomer `f` takes the place of `way`, which gives way: it counts no more among those in
  // flight, and is ended (as Busy) once the mutex is given back; its leaving then frees no place.
  // Requires: the mutex is held.
  void hand_over_locked(Flight& way, Flight& f) noexcept {
    way.handed = true;
    flying.leave(way.flying);
    --placed;
    place_locked(f);
    f.giving_way = &way;
    way.pending->gave_way.store(true, std::memory_order_release);
  }

  // A flight waiting for its place goes out of its turn, or of its person's parked ones.
  // Requires: the mutex is held.
  void out_of_waiting_locked(Flight& f) noexcept {
    if (f.parked) {
      PersonFlights& pf = f.counted->second;
      Flight* before = nullptr;
      for (Flight* x = pf.parked_first; x != &f; x = x->parked_next) before = x;
      (before ? before->parked_next : pf.parked_first) = f.parked_next;
      if (pf.parked_last == &f) pf.parked_last = before;
      f.parked_next = nullptr;
      f.parked = false;
    } else if (f.turn.joined()) {
      turns.leave(f.turn);
    }
  }

  // The places that are free go to the flights waiting, each time of the branch with the fewest in
  // flight (the first in turn among equals), and so on down: their wakes, to call once the mutex is
  // given back.
  // Requires: the mutex is held.
  std::vector<fiber::Wake> grant_locked() {
    std::vector<fiber::Wake> wakes;
    while (placed < places()) {
      shares::Place* next = turns.next_lightest(flying);
      if (!next) break;
      Flight& f = *static_cast<Flight::InTurn*>(next)->flight;
      turns.leave(f.turn, true);
      place_locked(f);
      wakes.push_back(std::move(waiting.take(f).wake));
    }
    return wakes;
  }

  // The engine for a transfer, once it has its place among those in flight; or why it has none:
  // `wait_until` passed first, or no place could be made for it (Busy: no one kept it waiting but
  // this server), or it was ended (Stopped).
  std::expected<std::shared_ptr<TransferEngine>, TransportError> enter(
      Flight& f, std::chrono::steady_clock::time_point wait_until);

  // The flight has left its multi handle (or never joined one): its place goes to the flight in
  // turn, and its person's next parked one into its turn.
  void leave(Flight& f) {
    std::vector<fiber::Wake> wakes;
    {
      std::lock_guard lock(mutex);
      if (!f.granted) return;
      f.granted = false;
      --load[f.engine];
      if (!f.handed) --placed;
      if (f.counted) {
        PersonFlights& pf = f.counted->second;
        --pf.in_flight;
        if (Flight* next = pf.parked_first; next && pf.in_flight < own_bound()) {
          pf.parked_first = next->parked_next;
          if (!pf.parked_first) pf.parked_last = nullptr;
          next->parked_next = nullptr;
          next->parked = false;
          turns.join(next->turn, false);
        }
      }
      unprepare_locked(f);
      wakes = grant_locked();
    }
    for (const auto& w : wakes) w();
  }

  // Ends the transfers waiting for their place.
  void stop() {
    std::vector<fiber::Wake> wakes;
    {
      std::lock_guard lock(mutex);
      std::vector<Flight*> dropped;
      wakes = waiting.withdraw_if([&](const Flight& f) {
        dropped.push_back(const_cast<Flight*>(&f));
        return true;
      });
      for (Flight* f : dropped) {
        out_of_waiting_locked(*f);
        unprepare_locked(*f);
      }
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
    if (p->gave_way.load(std::memory_order_acquire)) {
      end_busy(p);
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

  // Ends the transfer that gave its place to a newcomer (as Busy), when it is in flight; one not
  // yet in flight ends so as it joins (add).
  void end_giving_way(std::uint64_t id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    Pending* p = it->second;
    take_out(p);
    end_busy(p);
    collect();  // what going on meanwhile finished
    arm();
  }

  void end_busy(Pending* p) {
    p->result = CURLE_OPERATION_TIMEDOUT;
    p->stopped = false;
    p->busy = true;
    done(p);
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
