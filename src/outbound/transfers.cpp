#include "outbound/transfers.hpp"

#include "outbound/detail/transfer_group.hpp"

namespace outbound {

namespace {

// Connections each multi handle keeps open after their transfer, for the next one to the server.
constexpr long kIdleKept = 4;

std::string pinned_text(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

TransportError stopped_error() {
  return TransportError{TransportErrorKind::Stopped, std::nullopt, "ended by the server"};
}

std::expected<std::shared_ptr<TransferEngine>, TransportError> TransferGroup::enter(
    Flight& f, std::chrono::steady_clock::time_point wait_until) {
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(wait_until - std::chrono::steady_clock::now());
  bool no_room = false;
  const fiber::Woken how = fiber::wait_queued(
      mutex, f, "", fiber::WaitEnds{.limit = std::max(limit, std::chrono::milliseconds(0)), .cancellable = true},
      [&] {
        using Admission = fiber::Admission<Flight>;
        if (stopped.load(std::memory_order_acquire) || f.withdrawn()) return Admission::refused();
        try {
          prepare_locked(f);  // all it allocates, before anything changes
        } catch (const std::bad_alloc&) {
          no_room = true;
          return Admission::refused();
        }
        if (!held_back_locked(f)) {
          if (placed < places()) {
            place_locked(f);
            return Admission::no_wait();
          }
          // All taken: the newest transfer of the heaviest branch beside hers, if it holds enough
          // more, gives way.
          if (shares::Place* way = flying.giving_way(f.path, f.owner)) {
            hand_over_locked(*static_cast<Flight::InFlight*>(way)->flight, f);
            return Admission::no_wait();
          }
        }
        f.parked = held_back_locked(f);
        return Admission::join(waiting);
      },
      [&]() noexcept {
        if (!f.parked) {
          turns.join(f.turn, false);
          return;
        }
        PersonFlights& pf = f.counted->second;
        (pf.parked_last ? pf.parked_last->parked_next : pf.parked_first) = &f;
        pf.parked_last = &f;
      },
      // Withdrawn by its caller's cancel, or as its limit passed: out of its turn.
      [&]() noexcept {
        out_of_waiting_locked(f);
        unprepare_locked(f);
      });
  // The one that gave way for it is ended on its engine.
  if (Flight* way = std::exchange(f.giving_way, nullptr)) {
    std::shared_ptr<TransferEngine> engine = engines[way->engine];
    const std::uint64_t id = way->pending->id;
    engine->watch->post([engine, id] { engine->end_giving_way(id); });
  }
  std::lock_guard lock(mutex);
  if (f.granted) return engines[f.engine];  // even when its limit passed as it was granted
  if (f.prepared) unprepare_locked(f);
  // Refused, or withdrawn, by the group as it stops (a limit that passed withdraws it too, and is
  // told apart).
  if (!no_room && (how == fiber::Woken::Cancelled || stopped.load(std::memory_order_acquire) ||
                   (how != fiber::Woken::TimedOut && f.withdrawn())))
    return std::unexpected(stopped_error());
  return std::unexpected(
      TransportError{TransportErrorKind::Busy, std::nullopt, "no place among the transfers in the time it may wait"});
}

std::expected<HttpResponse, TransportError> TransferGroup::perform(Prepared& p, const HttpRequest& request) {
  if (stopped.load(std::memory_order_acquire)) return std::unexpected(stopped_error());
  CURL* easy = p.easy.get();
  // The waits for a place and for room last until the end of the page's waits; a request made
  // outside a page may wait as long as its own time-out from now.
  const auto wait_until = fiber::deadline().value_or(std::chrono::steady_clock::now() + request.timeout);
  // A transfer that ends while curl still looks its name up waits for the lookup to end: the
  // names of requests that do not pin theirs are looked up here instead, by the lookups, and
  // handed to curl pinned. (Through a proxy, curl looks up the proxy's name; a transfer that ends
  // meanwhile then leaves that lookup behind, as it is told below.)
  if (!p.pinned && !is_ip_literal(p.host) && (p.direct || !proxy_in_environment())) {
    auto found = lookups.look_up(p.host, p.port, request.timeout, true);
    if (!found) {
      if (const std::optional<base::Halt> halt = halt_of(found.error()))
        return std::unexpected(halted(*halt, "name lookup " + std::string(name_of(*halt))));
      return std::unexpected(TransportError{TransportErrorKind::NotConnected, std::nullopt, "could not resolve host"});
    }
    std::string entry = p.host + ":" + std::to_string(p.port) + ":";
    for (std::size_t i = 0; i < found->size(); ++i) {
      if (i) entry += ',';
      entry += pinned_text((*found)[i]);
    }
    if (!p.names.add(entry) || curl_easy_setopt(easy, CURLOPT_RESOLVE, p.names.get()) != CURLE_OK)
      return not_built("pinned addresses refused");
  }

  Pending pend;
  pend.id = ++ids;
  pend.easy = easy;
  pend.own_caches = p.own_caches;
  pend.owner = fiber::owner();
  pend.timeout = std::max(request.timeout, std::chrono::milliseconds(1));
  pend.wait_until = wait_until;
  Flight flight;
  flight.owner = pend.owner;
  flight.person = fiber::is_person(pend.owner);
  flight.path = fiber::holders();
  flight.pending = &pend;
  auto entered = enter(flight, wait_until);
  if (!entered) return std::unexpected(entered.error());
  std::shared_ptr<TransferEngine> engine = std::move(*entered);
  struct Leave {
    TransferGroup& group;
    Flight& flight;
    ~Leave() { group.leave(flight); }
  } leave{*this, flight};
  // Its engine keeps its time-out, from the moment it is sent.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);

  p.transfer.holding = &pend;
  fiber::wait(
      [engine, &pend](fiber::Wake wake) {
        pend.wake.emplace(std::move(wake));
        engine->watch->post([engine, pending = &pend] { engine->add(pending); });
      },
      std::nullopt,
      // Within the cancel of all the request's waits, which nothing may stop part way: a transfer
      // that cannot be handed its end (no memory for it) ends the process.
      [engine, &pend]() noexcept {
        pend.ended.store(true, std::memory_order_release);
        engine->watch->post([engine, id = pend.id] { engine->end_one(id); });
      });
  p.transfer.holding = nullptr;
  auto out = finish(p, pend.result, pend.stopped, pend.busy);
  if (out) out->held = std::move(pend.answer_held);
  return out;
}

Transfers::Transfers(runtime::Runtime& runtime, Lookups& lookups, TransferLimits limits)
    : group_(std::make_shared<TransferGroup>(runtime.fibers(), lookups, limits)) {
  TransferGroup* g = group_.get();
  for (std::size_t i = 0; i < runtime.transfer_threads(); ++i) {
    auto e = std::make_shared<TransferEngine>();
    e->group = g;
    TransferEngine* raw = e.get();
    e->watch =
        runtime.watch_sockets(i, {[raw](int fd, int events) { raw->ready(fd, events); }, [raw] { raw->expired(); }});
    e->multi = curl_multi_init();
    e->sessions = curl_share_init();
    if (!e->multi || !e->sessions) panic_no_client();
    // curl's own bounds on the descriptors of the handle: its connections, idle ones included,
    // and the idle ones it keeps for reuse.
    const long connections = static_cast<long>(std::clamp<std::size_t>(limits.connections, 1, 1 << 20));
    bool ok = curl_multi_setopt(e->multi, CURLMOPT_SOCKETFUNCTION, TransferEngine::on_socket) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_SOCKETDATA, raw) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_TIMERFUNCTION, TransferEngine::on_timer) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_TIMERDATA, raw) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_MAXCONNECTS, std::min(kIdleKept, connections)) == CURLM_OK &&
              curl_share_setopt(e->sessions, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) panic_no_client();
    g->engines.push_back(std::move(e));
    g->load.push_back(0);
  }
  lookups.resume();
}

Transfers::~Transfers() {
  group_->stopped = true;
  group_->lookups.stop();
  group_->stop();
  std::vector<std::future<void>> stopped;
  for (auto& e : group_->engines) {
    auto done = std::make_shared<std::promise<void>>();
    stopped.push_back(done->get_future());
    e->watch->post([e = e.get(), done] {
      e->stop();
      curl_multi_cleanup(e->multi);
      e->multi = nullptr;
      done->set_value();
    });
  }
  for (auto& f : stopped) f.wait();
  group_->lookups.resume();
}

void Transfers::cancel() {
  group_->stopped = true;
  group_->lookups.stop();
  group_->stop();
  for (auto& e : group_->engines) e->watch->post([e] { e->stop(); });
}

std::size_t Transfers::in_flight() const { return group_->in_flight.load(); }

std::size_t Transfers::waiting() const {
  std::lock_guard lock(group_->mutex);
  return group_->waiting.size();
}

std::size_t Transfers::held_bytes() const { return group_->ledger->held(); }

std::size_t Transfers::paused() const { return group_->ledger->asking(); }

}  // namespace outbound
