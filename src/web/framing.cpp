#include "web/detail/framing.hpp"

#include <vector>

namespace server {

namespace {

namespace bhttp = boost::beast::http;
using domain::framing::Framing;

// What a refusal says, in the words of the framework's other refusals (router.cpp).
constexpr std::string_view kMalformed = "Failed to read the request: `Transfer-Encoding` is not a list of codings";
constexpr std::string_view kNotEndingInChunked =
    "Failed to read the request: `Transfer-Encoding` must end in `chunked`";
constexpr std::string_view kChunkedTwice = "Failed to read the request: `Transfer-Encoding` names `chunked` twice";
constexpr std::string_view kAfterChunked = "Failed to read the request: `Transfer-Encoding` after `chunked`";
constexpr std::string_view kBesideLength = "Failed to read the request: `Transfer-Encoding` beside `Content-Length`";
constexpr std::string_view kOnHttp10 = "Failed to read the request: `Transfer-Encoding` on HTTP/1.0";
constexpr std::string_view kUnknownCoding =
    "Failed to read the request: `Transfer-Encoding` names a coding other than `chunked`";
constexpr std::string_view kBadLength = "Failed to read the request: `Content-Length` must be one length";

bool has(const Parser::value_type& header, bhttp::field name) { return header.find(name) != header.end(); }

FramingRefusal refusal(Framing f) {
  const int status = domain::framing::refusal_status(f);
  switch (f) {
    case Framing::Malformed: return {status, kMalformed};
    case Framing::NotEndingInChunked: return {status, kNotEndingInChunked};
    case Framing::ChunkedTwice: return {status, kChunkedTwice};
    case Framing::BesideContentLength: return {status, kBesideLength};
    case Framing::OnHttp10: return {status, kOnHttp10};
    case Framing::UnknownCoding: return {status, kUnknownCoding};
    case Framing::ByLength:
    case Framing::Chunked: break;
  }
  return {400, kMalformed};
}

}  // namespace

Framing framing_of(const Parser::value_type& header) {
  std::vector<std::string_view> lines;
  for (const auto& field : header)
    if (field.name() == bhttp::field::transfer_encoding) lines.emplace_back(field.value());
  return domain::framing::read(lines, has(header, bhttp::field::content_length), header.version());
}

std::optional<FramingRefusal> refusal_of_framing(const Parser& parser, boost::beast::error_code ec) {
  const auto& header = parser.get();
  // The parser stops at the line it refuses, before keeping it: the lines before it are known.
  if (ec == bhttp::error::bad_transfer_encoding)  // after a Content-Length, or after `chunked`
    return FramingRefusal{400, has(header, bhttp::field::content_length) ? kBesideLength : kAfterChunked};
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length)
    return FramingRefusal{400, has(header, bhttp::field::transfer_encoding) ? kBesideLength : kBadLength};
  if (ec) return std::nullopt;
  const Framing f = framing_of(header);
  if (f == Framing::ByLength || f == Framing::Chunked) {
    // The parser frames the body: it must take it as chunked exactly when the reading does.
    if ((f == Framing::Chunked) != parser.chunked()) return FramingRefusal{400, kMalformed};
    return std::nullopt;
  }
  return refusal(f);
}

}  // namespace server
