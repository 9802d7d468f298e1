#include <unistd.h>

#include <new>
#include <vector>

#include "web/detail/state.hpp"

namespace server {

namespace {

// The address a connection comes from: as text (an IPv4-mapped address as its IPv4 form), and
// where it stands as the crowd shares connections (domain::address::share_path).
struct Peer {
  std::string address;
  Crowd::Peer counted;
};

std::optional<Peer> peer_of(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto address = domain::address::parse(endpoint.address().to_string());
  if (!address) return std::nullopt;
  return Peer{domain::address::text_of(*address),
              Crowd::Peer{domain::address::share_path(*address), domain::address::is_loopback(*address)}};
}

// Failures of accept that say the process or the system has no descriptor (or memory) to give.
bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::make_error_code(boost::system::errc::too_many_files_open_in_system);
}

// Out of descriptors, accepting waits this long, or until a connection closes, before it tries
// again: the connection that could not be taken stays ready, and trying at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Pauses no further apart than this are one episode, logged once when it begins and once, with
// its count, when accepting has gone this long without running out.
constexpr auto kPauseEpisodeQuiet = std::chrono::seconds(1);

// Accepting paused for want of descriptors: one episode from its first failed accept until
// accepting has gone kPauseEpisodeQuiet without one, however often a connection that closed let
// it take one more meanwhile.
class PauseEpisode {
 public:
  using Clock = std::chrono::steady_clock;

  // A failed accept: the first of an episode is logged, with the connections open.
  void failed(State& st, const beast::error_code& ec) {
    const auto now = Clock::now();
    if (failed_ == 0) {
      began_ = now;
      std::size_t open = 0;
      {
        std::lock_guard lock(st.mutex);
        open = st.open.size();
      }
      logging::warn("tallyroom", "accepting paused", {{"error", ec.message()}, {"connections", open}});
    }
    ++failed_;
    last_ = now;
  }

  // A connection accepted, or accepting has ended (`ending`): an episode whose last failed accept
  // lies far enough back, or any at the end, is over and logged with its count.
  void accepted(bool ending = false) {
    if (failed_ == 0 || (!ending && Clock::now() - last_ < kPauseEpisodeQuiet)) return;
    const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(last_ - began_);
    logging::info("tallyroom", "accepting again",
                  {{"failed_accepts", static_cast<unsigned long long>(failed_)},
                   {"paused_ms", static_cast<long long>(paused.count())}});
    failed_ = 0;
  }

 private:
  std::uint64_t failed_ = 0;  // failed accepts of the episode; 0 outside one
  Clock::time_point began_;
  Clock::time_point last_;
};

}  // namespace

asio::awaitable<void> accept_loop(State& st, tcp::acceptor& acceptor) {
  Crowd::Id next_id = 1;
  PauseEpisode pauses;
  while (!st.stopping.load(std::memory_order_acquire)) {
    beast::error_code ec;
    // Each connection lives on one I/O thread's context (whose event loop was set up with the
    // runtime); nothing of it runs elsewhere.
    tcp::socket socket(st.runtime.next_io());
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open() || st.stopping.load(std::memory_order_acquire)) break;
      if (out_of_descriptors(ec)) {
        pauses.failed(st, ec);
        st.accept_paused = true;
        st.accept_pause->expires_after(kAcceptPause);
        co_await st.accept_pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        st.accept_paused = false;
      }
      continue;  // any other failed accept (a reset) took its connection with it
    }
    pauses.accepted();
    auto peer = peer_of(socket);
    if (!peer) continue;  // gone already

    const Crowd::Id id = next_id++;
    std::shared_ptr<Connection> conn;
    std::vector<std::shared_ptr<Connection>> let_go;
    std::size_t held = 0;
    {
      std::lock_guard lock(st.mutex);
      if (st.stopping) {
        st.refusals.refuse_arrived(std::move(socket));
        break;
      }
      Crowd::Admission admission;
      try {
        admission = st.crowd.admit(id, peer->counted);
      } catch (const std::bad_alloc&) {
        // No memory for its place: refused, the crowd as it was.
      }
      for (Crowd::Id gone : admission.close)
        if (auto it = st.open.find(gone); it != st.open.end()) let_go.push_back(it->second);
      if (admission.admitted) {
        conn = std::make_shared<Connection>(std::move(socket), id, peer->address);
        st.open.emplace(id, conn);
      }
      held = st.open.size();
    }
    st.memory->note(held);
    // The connection let go for the newcomer stops waiting for its request: one whose request had
    // begun to come gets the busy answer (408 once past its body's time), one that had sent nothing
    // closes; so does one whose session has not begun yet, as it begins. One that is answering that
    // already (it saw itself let go first) is left to finish.
    for (auto& c : let_go)
      asio::post(c->stream.get_executor(), [c] {
        if (!c->reading || c->leaving) return;
        c->let_go = true;
        c->stream.cancel();
      });
    if (!conn) {
      st.refusals.refuse(std::move(socket));
      continue;
    }
    auto executor = conn->stream.get_executor();
    asio::co_spawn(executor, session(st, conn), [&st, conn](std::exception_ptr) {
      // A connection that closes gives accepting, paused for want of descriptors, one at once.
      if (st.accept_paused) asio::post(st.accept_pause->get_executor(), [pause = st.accept_pause] { pause->cancel(); });
      st.memory->connection_closed();
      std::lock_guard lock(st.mutex);
      st.open.erase(conn->id);
      st.crowd.leave(conn->id);
      st.changed.notify_all();
    });
  }
  pauses.accepted(true);
  // The stop: the connections the system has taken and the server not yet accepted are accepted
  // too, so that one whose request has arrived is answered busy rather than reset as the listener
  // closes; then the listener closes.
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  while (!ec) {
    tcp::socket socket(st.runtime.next_io());
    acceptor.accept(socket, ec);
    if (!ec) st.refusals.refuse_arrived(std::move(socket));
  }
  acceptor.close(ec);
  std::lock_guard lock(st.mutex);
  st.accepting = false;
  st.changed.notify_all();
}

}  // namespace server
