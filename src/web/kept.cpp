#include "web/detail/kept.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cstddef>

namespace server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// A stream that keeps what is written to it: Beast's synchronous writing of a message, into text.
struct TextSink {
  std::string& out;

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    std::size_t n = 0;
    for (auto b = asio::buffer_sequence_begin(buffers); b != asio::buffer_sequence_end(buffers); ++b) {
      const asio::const_buffer piece(*b);
      out.append(static_cast<const char*>(piece.data()), piece.size());
      n += piece.size();
    }
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    return write_some(buffers);
  }
};

// Stands for the request id while a kept header is built: a version-4 UUID that no random id
// repeats in practice, found after the header's name to cut the header there.
constexpr std::string_view kIdMark = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kIdLine = "\r\nx-request-id: ";

KeptHead build_head(const http::Response& answer, unsigned version, bool head, bool keep_alive) {
  http::Response res = answer;
  http::stamp(res, kIdMark);
  std::string wire;
  beast::error_code ec;
  TextSink sink{wire};
  if (head) {
    auto message = head_message(res, version, keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{message};
    bhttp::write_header(sink, sr, ec);
  } else {
    const std::size_t body = res.body.size();
    auto message = full_message(std::move(res), version, keep_alive);
    bhttp::write(sink, message, ec);
    wire.resize(wire.size() - body);  // the body goes from the kept answer itself
  }
  std::string mark(kIdLine);
  mark += kIdMark;
  const std::size_t at = wire.find(mark) + kIdLine.size();
  return KeptHead{wire.substr(0, at), wire.substr(at + kIdMark.size())};
}

// The headers this thread has built, for the last few kept answers it gave: an asset's, /health's
// of the counts that hold now. The answer is held with them, so that its address names it.
struct Built {
  http::Kept answer;
  std::array<std::shared_ptr<const KeptHead>, 8> heads;  // by shape (shape_of)
};
constexpr std::size_t kBuiltAnswers = 8;

std::size_t shape_of(unsigned version, bool head, bool keep_alive) {
  return (version == 11 ? 4u : 0u) + (head ? 2u : 0u) + (keep_alive ? 1u : 0u);
}

}  // namespace

bhttp::response<bhttp::empty_body> head_message(const http::Response& res, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& h : res.headers.lines()) out.insert(h.name, h.value);
  out.content_length(res.body.size());
  out.keep_alive(keep_alive);
  return out;
}

bhttp::response<bhttp::string_body> full_message(http::Response res, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& h : res.headers.lines()) out.insert(h.name, h.value);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

std::shared_ptr<const KeptHead> kept_head(const http::Kept& answer, unsigned version, bool head, bool keep_alive) {
  thread_local std::array<Built, kBuiltAnswers> built;
  thread_local std::size_t next = 0;  // the slot a new answer takes, oldest first
  Built* entry = nullptr;
  for (Built& b : built)
    if (b.answer == answer) entry = &b;
  if (!entry) {
    entry = &built[next];
    next = (next + 1) % built.size();
    *entry = Built{answer, {}};
  }
  auto& kept = entry->heads[shape_of(version, head, keep_alive)];
  if (!kept) kept = std::make_shared<const KeptHead>(build_head(*answer, version, head, keep_alive));
  return kept;
}

}  // namespace server
