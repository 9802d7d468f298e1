#include "web/server_state.hpp"

namespace server {

namespace {

// The connection waits for a request or reads one (true), or carries one whole (false) from now
// on; false when it no longer counts among the open ones, because a newcomer took its place.
bool counted_as(State& st, const Connection& conn, bool reading) {
  std::lock_guard lock(st.mutex);
  return reading ? st.crowd.idle(conn.id) : st.crowd.busy(conn.id);
}

// Answers a connection let go for a newcomer (Refusals::let_go).
asio::awaitable<void> let_go(State& st, Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
  return st.refusals.let_go(conn.stream, buffer, parser, !conn.served, st.stopping.load(std::memory_order_acquire));
}

// A read that ended before its request came whole: for a connection let go for a newcomer, its
// answer (let_go); while the server stops, the busy answer to a request that has arrived whole
// all the same (the stop ended the read, not the client); else nothing.
asio::awaitable<void> stop_reading(State& st, Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
  if (conn.let_go) co_await let_go(st, conn, buffer, parser);
  else if (st.stopping.load(std::memory_order_acquire))
    co_await st.refusals.answer_arrived(conn.stream, buffer, parser);
}

// Reads the body of `in`, whose header `parser` has read, within its route's limit: a body
// announced or found to be past it is left unread (Request::body_too_large). The body comes while
// the connection still counts as reading: one that sends it slowly is let go for a newcomer like
// an idle one. False when the connection is to close instead: its client left or took too long,
// or it was let go (and then answered).
asio::awaitable<bool> read_body(State& st, Connection& conn, beast::flat_buffer& buffer, Parser& parser, Incoming& in) {
  auto& stream = conn.stream;
  beast::error_code ec;
  auto length = parser.content_length();
  if (length && *length > in.plan.limit) {
    in.req.body_too_large = true;
    in.keep_alive = false;  // the unread body makes the connection unusable
    in.unread_body = true;
    co_return true;
  }
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, in.version};
    stream.expires_after(st.limits.write);
    co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || conn.let_go) {
      co_await stop_reading(st, conn, buffer, parser);
      co_return false;
    }
  }
  parser.body_limit(in.plan.limit);
  stream.expires_after(st.limits.body);
  buffer.reserve(kBodyReadSize);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  buffer.shrink_to_fit();
  if (ec == bhttp::error::body_limit) {
    in.req.body_too_large = true;
    in.keep_alive = false;
    in.unread_body = true;
  } else if (ec) {
    co_await stop_reading(st, conn, buffer, parser);
    co_return false;
  } else {
    in.req.body = std::move(parser.get().body());
  }
  co_return true;
}

}  // namespace

// Reads the connection's next request into `in`: its header within the header limit, then its body
// (read_body). A route's kept answer is taken here, on the I/O thread, before anything of the
// request is copied: then only its method and path are. False when the connection is to close
// instead: its client left or took too long, or it was let go for a newcomer (and then answered:
// Refusals::let_go).
asio::awaitable<bool> read_request(State& st, Connection& conn, beast::flat_buffer& buffer, Incoming& in) {
  beast::error_code ec;
  conn.reading = true;
  Parser parser;
  parser.header_limit(kHeaderLimit);
  // The route's own limit is set once the header is known; until then Beast's default (1 MB)
  // must not refuse a Content-Length while the header is read.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // The server stops: a request that has arrived whole is answered busy, and the connection closes.
  if (st.stopping.load(std::memory_order_acquire)) {
    co_await st.refusals.answer_arrived(conn.stream, buffer, parser);
    co_return false;
  }
  // Let go for a newcomer before it began to read this request (before its session ran at all,
  // or after its last answer): answered like one let go while it reads.
  if (!counted_as(st, conn, true) || conn.let_go) {
    conn.let_go = true;
    co_await let_go(st, conn, buffer, parser);
    co_return false;
  }
  conn.stream.expires_after(st.limits.header);
  co_await bhttp::async_read_header(conn.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || conn.let_go) {
    co_await stop_reading(st, conn, buffer, parser);
    co_return false;
  }

  st.load->request_begun();
  const auto& header = parser.get();
  const std::string_view target = header.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  in.plan = st.table.plan(header.method_string(), path);
  in.version = header.version();
  in.head = header.method() == bhttp::verb::head;
  in.keep_alive = header.keep_alive();
  in.unread_body = false;
  in.kept = nullptr;
  if (in.plan.keep && parser.is_done() && (in.version == 10 || in.version == 11)) in.kept = (*in.plan.keep)();
  if (in.kept) {
    in.req.method.assign(header.method_string());
    in.req.path.assign(path);
  } else {
    in.req = to_request(parser, conn.peer);
  }
  if (!parser.is_done()) {
    const bool read = co_await read_body(st, conn, buffer, parser, in);
    if (!read) co_return false;
  }
  conn.reading = false;
  conn.served = true;
  // Let go for a newcomer just as its request came whole: it is answered, and then closes.
  if (!counted_as(st, conn, false) || conn.let_go) in.keep_alive = false;
  co_return true;
}

// Half-closes the connection and drops what the client still sends, for a bounded time and size.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kDrainTimeout);
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (!ec && total < kDrainLimit) {
    total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Writes the answer within the write limit (to a HEAD request its header alone, with the length
// of the body it leaves out), saying whether the connection stays open after it.
asio::awaitable<beast::error_code> write_answer(State& st, beast::tcp_stream& stream, const Incoming& in,
                                                http::Response res) {
  beast::error_code ec;
  stream.expires_after(st.limits.write);
  if (in.head) {
    auto out = head_message(res, in.version, in.keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto out = full_message(std::move(res), in.version, in.keep_alive);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

// Writes a kept answer with the request's id in one gather write, within the write limit: its
// header as built once for this shape of request (kept_head), then the answer's own body.
asio::awaitable<beast::error_code> write_kept(State& st, beast::tcp_stream& stream, const Incoming& in,
                                              http::RequestId id) {
  beast::error_code ec;
  const std::shared_ptr<const KeptHead> head = kept_head(in.kept, in.version, in.head, in.keep_alive);
  const std::array<asio::const_buffer, 4> wire{asio::buffer(head->before_id), asio::buffer(id.text),
                                               asio::buffer(head->after_id),
                                               in.head ? asio::const_buffer() : asio::buffer(in.kept->body)};
  stream.expires_after(st.limits.write);
  co_await asio::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace server
