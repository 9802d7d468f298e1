// The fuzz target of the request reader: bytes as a client sends them on one connection, read as
// the server reads them, request after request, until one is refused, one fails or the bytes run
// out: each head within the header limit by Beast's parser, its framing read once and refused or
// taken (detail/framing.hpp, as wire.cpp does), then its body as the parser frames it within a
// route's limit (a length announced past it left unread, as wire.cpp's read_body does). The first
// byte of the input sets how many bytes each read brings (1 to 256), so heads and bodies arrive
// cut at every place, as a socket may deliver them.
//
// Besides what the sanitizers find, it stops (a trap) where the server's one reading would be
// wrong: a head the reading takes whose body the parser would frame otherwise (chunked or not),
// a head the reading takes as chunked beside a length, a head the reading finds no body in that the
// parser still expects one for, or a refusal with another status than 400 or 501.
#include "web/detail/framing.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace {

namespace bhttp = boost::beast::http;
using domain::framing::Framing;

// The body limit of a form route: a body read within it or refused past it.
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// Requests read from one input at most.
constexpr int kRequests = 16;

// Feeds `rest` to the parser a read of `segment` bytes at a time, as a buffer that keeps what the
// parser has not taken, until `done` holds (true), the parser fails (false, `ec` set) or the bytes
// run out first (false, no error). What the parser takes is removed from `rest`.
template <class Done>
bool feed(server::Parser& parser, std::string_view& rest, std::size_t segment, Done done,
          boost::beast::error_code& ec) {
  std::size_t held = std::min(segment, rest.size());
  for (;;) {
    if (done(parser)) return true;
    const std::size_t taken = parser.put(boost::asio::buffer(rest.data(), held), ec);
    rest.remove_prefix(taken);
    held -= taken;
    if (ec == bhttp::error::need_more) ec = {};
    if (ec) return false;
    if (done(parser)) return true;
    if (taken == 0) {
      if (held == rest.size()) return false;  // nothing more will come
      held = std::min(held + segment, rest.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t segment = std::size_t{data[0]} + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (int n = 0; n < kRequests && !rest.empty(); ++n) {
    server::Parser parser;
    parser.header_limit(server::kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    const bool head = feed(
        parser, rest, segment, [](const server::Parser& p) { return p.is_header_done(); }, ec);
    if (!head && !ec) return 0;  // the bytes ran out within a head
    if (!ec) {
      const Framing f = server::framing_of(parser.get());
      if (f == Framing::Chunked || f == Framing::ByLength) {
        if ((f == Framing::Chunked) != parser.chunked()) __builtin_trap();
        if (f == Framing::Chunked && parser.content_length()) __builtin_trap();
        if (f == Framing::ByLength && !parser.content_length() && !parser.is_done()) __builtin_trap();
      }
    }
    if (const auto refusal = server::refusal_of_framing(parser, ec)) {
      if (refusal->status != 400 && refusal->status != 501) __builtin_trap();
      return 0;  // answered, and the connection closes
    }
    if (ec) return 0;  // the connection closes
    // As the server's read of a body: one announced past the route's limit is left unread (413),
    // and the connection closes.
    if (const auto length = parser.content_length(); length && *length > kBodyLimit) return 0;
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    if (!feed(
            parser, rest, segment, [](const server::Parser& p) { return p.is_done(); }, ec))
      return 0;
  }
  return 0;
}
