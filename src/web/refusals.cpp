#include "web/detail/refusals.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The answer to a connection beyond the caps (Crowd), with the seconds a client is asked to wait:
// the sentence of a busy server's error (AppError::busy).
const std::string kBusyText = base::AppError::busy().display();
constexpr std::string_view kRetryAfterSecs = http::RETRY_AFTER_SECONDS;
// A refused connection's request header must come within this, and what it still sends is read
// and dropped for as long again before it closes.
constexpr auto kRefusalTime = std::chrono::seconds(2);
constexpr std::size_t kRefusalDrainLimit = 64 * 1024;
// What a stopping server reads of a request that has arrived, to see whether it came whole: an
// upload's chunk and its header.
constexpr std::size_t kArrivedLimit = 4 * 1024 * 1024;

// The busy answer to a connection whose request was not read, as bytes.
const std::string& busy_bytes() {
  static const std::string bytes = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Retry-After: {}\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
      kBusyText.size(), kRetryAfterSecs, kBusyText);
  return bytes;
}

// Reads and drops, without waiting, what the client has sent that the server has not read (at
// most kRefusalDrainLimit bytes): a connection closed with unread bytes is reset, and its client
// loses the answer written just before.
void drop_unread(tcp::socket& socket) {
  std::array<char, 4096> scratch;
  for (std::size_t total = 0; total < kRefusalDrainLimit;) {
    const ssize_t n = ::recv(socket.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Writes the busy 503 as far as the socket takes it at once and closes: for refusals past those
// that may be read and answered at a time. What the client sent before is read first, so that the
// close does not reset the connection: a request that has come is answered.
void write_busy_and_close(tcp::socket& socket) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  drop_unread(socket);
  if (!ec) socket.write_some(asio::buffer(busy_bytes()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  drop_unread(socket);
  socket.close(ec);
}

// How often the busy answers written as bytes are logged, and why each was.
constexpr auto kTallyEvery = std::chrono::seconds(1);
constexpr std::array<std::string_view, 5> kAtOnceReasons{
    "no room for the connection",       "let go for a newcomer", "the server stops", "no request came in time",
    "the request header did not parse",
};

// Reads the request header within kRefusalTime. One that does not come in that time ends the read
// (`late`, operation_aborted) and leaves the connection open, so that the busy answer can still be
// written: the stream's own time limit would close it. Requires: the stream's operations run on
// one thread (the connection's I/O thread).
asio::awaitable<beast::error_code> read_header_within(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                      Parser& parser, bool& late) {
  // Shared with the timer's handler, which may run after the read has ended: it touches the socket
  // only while the read is under way, when the socket is there.
  struct Limit {
    explicit Limit(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool reading = true;
    bool passed = false;
  };
  auto limit = std::make_shared<Limit>(stream.get_executor());
  limit->timer.expires_after(kRefusalTime);
  limit->timer.async_wait([limit, socket = &stream.socket()](const beast::error_code& ec) {
    if (ec || !limit->reading) return;
    limit->passed = true;
    beast::error_code ignored;
    socket->cancel(ignored);
  });
  stream.expires_never();
  beast::error_code ec;
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  limit->reading = false;
  limit->timer.cancel();
  late = limit->passed;
  co_return ec;
}

// True when a whole request has arrived: what `buffer` and `parser` hold of it, with what waits in
// the socket (read without waiting, at most kArrivedLimit bytes, into `buffer` and the parser).
bool arrived_whole(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser) {
  beast::error_code ec;
  for (std::size_t total = 0; total < kArrivedLimit;) {
    const std::size_t ready = socket.available(ec);
    if (ec || ready == 0) break;
    const std::size_t n = socket.read_some(buffer.prepare(std::min(ready, kArrivedLimit - total)), ec);
    if (ec) break;
    buffer.commit(n);
    total += n;
  }
  parser.eager(true);
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || used == 0) break;
  }
  return parser.is_done();
}

// A refusal's answer to a request that was read: JSON for a client that accepts it, else the
// table's error page (router::ErrorPage).
http::Response refusal_answer(const router::Table& table, const http::Request& req, int status,
                              const std::string& text) {
  return req.wants_json() ? http::Response::json(status, fmt::format(R"({{"error":"{}"}})", text))
                          : table.refusal_page(status, text);
}

}  // namespace

// The busy answers written as bytes since the last line, by reason: a line for each reason that
// has some, a second after the first of them, written from the executor given. Shared with the
// timer that writes them, which may outlive the refusals.
class Refusals::Tally : public std::enable_shared_from_this<Tally> {
 public:
  explicit Tally(const asio::any_io_executor& executor) : timer_(executor) {}

  // One more for `why`; from any thread.
  void count(AtOnce why) {
    counts_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
    if (due_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->timer_.expires_after(kTallyEvery);
      self->timer_.async_wait([self](const beast::error_code&) { self->write(); });
    });
  }
  // Writes what was counted since the last line; from any thread.
  void write() {
    due_.store(false, std::memory_order_release);
    for (std::size_t i = 0; i < kAtOnceReasons.size(); ++i)
      if (const std::uint64_t n = counts_[i].exchange(0, std::memory_order_acq_rel); n > 0)
        logging::warn("tallyroom", "refused at once",
                      {{"count", static_cast<unsigned long long>(n)}, {"reason", kAtOnceReasons[i]}});
  }
  // No more waiting for the next line; from any thread.
  void stop() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::steady_timer timer_;  // on its executor only
  std::array<std::atomic<std::uint64_t>, kAtOnceReasons.size()> counts_{};
  std::atomic<bool> due_ = false;  // a line is due: the timer is set, or about to be
};

Refusals::Refusals(const router::Table& table, std::size_t at_a_time, const asio::any_io_executor& executor)
    : table_(table), at_a_time_(at_a_time), tally_(std::make_shared<Tally>(executor)) {}

Refusals::~Refusals() {
  tally_->write();
  tally_->stop();
}

void Refusals::refuse_at_once(tcp::socket& socket, AtOnce why) {
  tally_->count(why);
  write_busy_and_close(socket);
}

http::Response Refusals::busy(const http::Request& req) const {
  http::Response r = refusal_answer(table_, req, 503, kBusyText);
  r.headers.set("retry-after", kRetryAfterSecs);
  return r;
}

http::Response Refusals::too_many(const http::Request& req) const {
  http::Response r = refusal_answer(table_, req, 429, base::AppError::too_many_requests().display());
  http::ask_to_retry(r, true);
  return r;
}

std::optional<Refusals::Slot> Refusals::take() {
  std::lock_guard lock(mutex_);
  if (answering_ >= at_a_time_) return std::nullopt;
  ++answering_;
  return std::optional<Slot>(std::in_place, *this);
}

void Refusals::give_back() {
  std::lock_guard lock(mutex_);
  --answering_;
  // Under the lock: once it is let go, wait_none may return and the refusals go.
  none_.notify_all();
}

void Refusals::wait_none() {
  std::unique_lock lock(mutex_);
  none_.wait(lock, [&] { return answering_ == 0; });
}

void Refusals::refuse(tcp::socket socket) {
  auto slot = take();
  if (!slot) {
    refuse_at_once(socket, AtOnce::PastTheCaps);
    return;
  }
  auto executor = socket.get_executor();
  asio::co_spawn(executor, answer(std::move(socket), std::move(*slot), false), asio::detached);
}

asio::awaitable<void> Refusals::answer(tcp::socket socket, Slot /*counted while it answers*/, bool stopping) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (stopping) co_await answer_arrived(stream, buffer, parser);
  else co_await answer_busy(stream, buffer, parser);
  stream.close();
}

asio::awaitable<void> Refusals::let_go(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                       bool fresh, bool stopping) {
  if (stopping) {
    co_await answer_arrived(stream, buffer, parser);
    co_return;
  }
  beast::error_code ec;
  const bool begun = buffer.size() > 0 || parser.got_some() || stream.socket().available(ec) > 0;
  if (!begun && !fresh) co_return;
  auto slot = take();
  if (!slot) {
    refuse_at_once(stream.socket(), AtOnce::LetGo);
    co_return;
  }
  co_await answer_busy(stream, buffer, parser);
}

asio::awaitable<void> Refusals::answer_arrived(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  if (!arrived_whole(stream.socket(), buffer, parser)) co_return;
  auto slot = take();
  if (!slot) {
    refuse_at_once(stream.socket(), AtOnce::Stopping);
    co_return;
  }
  co_await answer_busy(stream, buffer, parser);
}

void Refusals::refuse_arrived(tcp::socket socket) {
  auto slot = take();
  if (!slot) {
    beast::error_code ec;
    if (socket.available(ec) > 0) refuse_at_once(socket, AtOnce::Stopping);
    return;
  }
  auto executor = socket.get_executor();
  asio::co_spawn(executor, answer(std::move(socket), std::move(*slot), true), asio::detached);
}

// The busy 503 to a client whose request will not be served: its request header is read, when it
// is not yet, for a short time; it is answered through the middleware; and the connection closes
// after what the client still sends is dropped for a while. A header that does not parse, or that
// does not come in that time, gets the 503 as bytes: a client slow to send its request (one of
// thousands that one program opens at once) reads it once it has. One that closes first, or that
// a stopping server closes, gets nothing.
asio::awaitable<void> Refusals::answer_busy(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  beast::error_code ec;
  bool late = false;
  if (!parser.is_header_done()) ec = co_await read_header_within(stream, buffer, parser, late);
  if (!ec) {
    http::Request req = to_request(parser);
    http::Response res = http::observe(req, [this](http::Request& r) { return busy(r); });
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), parser.get().version()};
    for (const auto& h : res.headers.lines()) out.insert(h.name, h.value);
    if (parser.get().method() != bhttp::verb::head) out.body() = std::move(res.body);
    out.keep_alive(false);
    out.prepare_payload();
    stream.expires_after(kRefusalTime);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  } else if (!late && ec.category() != bhttp::make_error_code(bhttp::error::bad_version).category()) {
    // The client has gone (or reset the connection), or the read was ended for the server.
    co_return;
  } else {
    // A header that did not come in time, or did not parse.
    tally_->count(late ? AtOnce::NoRequest : AtOnce::Unreadable);
    stream.expires_after(kRefusalTime);
    co_await asio::async_write(stream, asio::buffer(busy_bytes()), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kRefusalTime);
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (!ec && total < kRefusalDrainLimit)
      total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace server
