// How a request's body is framed, read once from its head (RFC 9112, section 6): the one reading
// that the server both decides by (a body it takes, or a refusal) and frames the body by.
#pragma once

#include <span>
#include <string_view>

namespace domain::framing {

// What a request's head says of its body.
enum class Framing {
  ByLength,             // no Transfer-Encoding: the body its Content-Length says, none without one
  Chunked,              // Transfer-Encoding is `chunked` alone: a chunked body
  Malformed,            // a Transfer-Encoding value outside the list grammar
  NotEndingInChunked,   // no coding, or a last one that is not a bare `chunked`: no end can be told
  ChunkedTwice,         // `chunked` before the last coding too
  BesideContentLength,  // Transfer-Encoding and Content-Length both
  OnHttp10,             // Transfer-Encoding on an HTTP/1.0 request
  UnknownCoding,        // a well-formed list ending in one `chunked`, another coding before it
};

// The status a request of that framing is answered with when it is refused: 400, or 501 for a
// coding the server does not know; 0 for the two framings it reads (ByLength, Chunked).
int refusal_status(Framing f);

// The framing of a request whose head has the Transfer-Encoding values `transfer_encodings` (each
// line's, in order; none when it has no such line), has a Content-Length or not, and is of HTTP
// `version` (10 for HTTP/1.0, 11 for HTTP/1.1). A body is taken only as its Content-Length says
// (no Transfer-Encoding) or when the codings of every line together are exactly one `chunked`
// (any case, no parameters), on HTTP/1.1 and without a Content-Length.
Framing read(std::span<const std::string_view> transfer_encodings, bool content_length, unsigned version);

}  // namespace domain::framing
