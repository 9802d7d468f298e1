#include "web/refusals.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/error.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The answer to a connection beyond the caps (Crowd), with the seconds a client is asked to wait:
// the sentence of a busy server's error (AppError::busy).
const std::string kBusyText = AppError::busy().display();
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
void refuse_at_once(tcp::socket& socket) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  drop_unread(socket);
  if (!ec) socket.write_some(asio::buffer(busy_bytes()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  drop_unread(socket);
  socket.close(ec);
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

Refusals::Refusals(const router::Table& table, std::size_t at_a_time) : table_(table), at_a_time_(at_a_time) {}

http::Response Refusals::busy(const http::Request& req) const {
  http::Response r = refusal_answer(table_, req, 503, kBusyText);
  r.headers.set("retry-after", kRetryAfterSecs);
  return r;
}

http::Response Refusals::too_many(const http::Request& req) const {
  http::Response r = refusal_answer(table_, req, 429, AppError::too_many_requests().display());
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
    refuse_at_once(socket);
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
    refuse_at_once(stream.socket());
    co_return;
  }
  co_await answer_busy(stream, buffer, parser);
}

asio::awaitable<void> Refusals::answer_arrived(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  if (!arrived_whole(stream.socket(), buffer, parser)) co_return;
  auto slot = take();
  if (!slot) {
    refuse_at_once(stream.socket());
    co_return;
  }
  co_await answer_busy(stream, buffer, parser);
}

void Refusals::refuse_arrived(tcp::socket socket) {
  auto slot = take();
  if (!slot) {
    beast::error_code ec;
    if (socket.available(ec) > 0) refuse_at_once(socket);
    return;
  }
  auto executor = socket.get_executor();
  asio::co_spawn(executor, answer(std::move(socket), std::move(*slot), true), asio::detached);
}

// The busy 503 to a client whose request will not be served: its request header is read, when it
// is not yet, for a short time; it is answered through the middleware; and the connection closes
// after what the client still sends is dropped for a while. A header that does not parse gets the
// 503 as bytes; a client that sends none in time, nothing.
asio::awaitable<void> Refusals::answer_busy(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  beast::error_code ec;
  if (!parser.is_header_done()) {
    stream.expires_after(kRefusalTime);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  }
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
  } else if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    // The stream closed itself: a client that sends no request in time gets no answer; nor does
    // one that a stopping server closes.
    co_return;
  } else if (ec != asio::error::eof && ec != asio::error::connection_reset) {
    // A header that did not parse.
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
