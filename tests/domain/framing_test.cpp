/*
 * Checks how a request's Transfer-Encoding lines, the presence of a Content-Length and the HTTP
 * version together decide the way its body is framed. The first test varies the lines alone, with
 * no length and on version 11; the second keeps the lines simple and varies the other two inputs.
 * Each refusal has its own value, so the tables also fix which reason wins when several apply.
 */
#include "domain/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using domain::framing::Framing;

// Turns a result into its name so that a failed row can be read without looking up enum values.
// The switch has no default, which lets a compiler warn when an enumerator is added but not named
// here.
const char* name_of(Framing f) {
  switch (f) {
    case Framing::ByLength: return "ByLength";
    case Framing::Chunked: return "Chunked";
    case Framing::Malformed: return "Malformed";
    case Framing::NotEndingInChunked: return "NotEndingInChunked";
    case Framing::ChunkedTwice: return "ChunkedTwice";
    case Framing::BesideContentLength: return "BesideContentLength";
    case Framing::OnHttp10: return "OnHttp10";
    case Framing::UnknownCoding: return "UnknownCoding";
  }
  // Reached only by a value outside the named enumerators.
  return "?";
}

// A body is taken only as `chunked` alone says, or by its length when there is no Transfer-Encoding;
// every list that a parser reading tokens only could take otherwise (it stops at the first byte no
// token holds, or finds `chunked` last among what it read) is refused, never read as no body.
TEST(Framing, ABodyIsChunkedOnlyWhenTheCodingsAreChunkedAlone) {
  // Several lines are read as one comma-separated list: {"gzip", "chunked"} gives the same result
  // as "gzip, chunked".
  struct Case {
    const char* why;
    std::vector<std::string_view> lines;
    Framing framing;
  };
  // Syntax comes first: {"chunked", "x@y"} is Malformed although its first line is good. In a
  // well-formed list the last coding must be bare `chunked`, so "chunked;a=b" is
  // NotEndingInChunked. Then the codings before it are judged by name without parameters:
  // "chunked;a=1, chunked" is ChunkedTwice, "gzip, chunked" is UnknownCoding. A comma inside a
  // quoted value does not split the list, and the row with a NUL gives its length of 8, since the
  // view would otherwise stop before that byte.
  const Case cases[] = {
      {"no Transfer-Encoding", {}, Framing::ByLength},
      {"chunked", {"chunked"}, Framing::Chunked},
      {"in any case", {"ChUnKeD"}, Framing::Chunked},
      {"empty elements count for nothing", {" , chunked ,\t,"}, Framing::Chunked},
      {"an empty line before the one that names it", {"", "chunked"}, Framing::Chunked},
      {"an empty value", {""}, Framing::NotEndingInChunked},
      {"only empty elements", {" , ,"}, Framing::NotEndingInChunked},
      {"gzip", {"gzip"}, Framing::NotEndingInChunked},
      {"chunked, gzip", {"chunked, gzip"}, Framing::NotEndingInChunked},
      {"chunked, then gzip on a line of its own", {"chunked", "gzip"}, Framing::NotEndingInChunked},
      {"chunked with a parameter", {"chunked;a=b"}, Framing::NotEndingInChunked},
      {"a longer name", {"chunkedx"}, Framing::NotEndingInChunked},
      {"chunked, chunked", {"chunked, chunked"}, Framing::ChunkedTwice},
      {"chunked on two lines", {"chunked", "chunked"}, Framing::ChunkedTwice},
      {"chunked with a parameter, then chunked", {"chunked;a=1, chunked"}, Framing::ChunkedTwice},
      {"gzip, chunked", {"gzip, chunked"}, Framing::UnknownCoding},
      {"gzip, chunked on two lines", {"gzip", "chunked"}, Framing::UnknownCoding},
      {"gzip;q=1, chunked", {"gzip;q=1, chunked"}, Framing::UnknownCoding},
      {"a parameter with white space around", {"gzip \t; q = 1 , chunked"}, Framing::UnknownCoding},
      {"a quoted parameter value", {R"(gzip;a="x, \"y\";z", chunked)"}, Framing::UnknownCoding},
      {"gzip ;, chunked: a parameter with no name", {"gzip ;, chunked"}, Framing::Malformed},
      {"gzip;q, chunked: a parameter with no value", {"gzip;q, chunked"}, Framing::Malformed},
      {"gzip;q=, chunked: an empty value", {"gzip;q=, chunked"}, Framing::Malformed},
      {"gzip;=1, chunked", {"gzip;=1, chunked"}, Framing::Malformed},
      {"gzip/1, chunked", {"gzip/1, chunked"}, Framing::Malformed},
      {R"("gzip", chunked)", {R"("gzip", chunked)"}, Framing::Malformed},
      {"x@y, chunked", {"x@y, chunked"}, Framing::Malformed},
      {"two codings without a comma", {"gzip chunked"}, Framing::Malformed},
      {"chunked and a stray word", {"chunked junk"}, Framing::Malformed},
      {"a quoted value that does not close", {R"(gzip;a="x, chunked)"}, Framing::Malformed},
      {"a quoted value ending in a backslash", {"gzip;a=\"x\\"}, Framing::Malformed},
      {"a control byte in a quoted value", {std::string_view("gzip;a=\"\x01\", chunked")}, Framing::Malformed},
      {"a NUL after chunked", {std::string_view("chunked\0", 8)}, Framing::Malformed},
      {"a malformed line beside a good one", {"chunked", "x@y"}, Framing::Malformed},
  };
  for (const Case& c : cases) {
    // No Content-Length and version 11, so that only the lines can cause a refusal.
    const Framing got = domain::framing::read(c.lines, false, 11);
    EXPECT_EQ(got, c.framing) << c.why << ": " << name_of(got) << ", not " << name_of(c.framing);
  }
}

// Transfer-Encoding beside a Content-Length, or on HTTP/1.0, is refused whatever its codings; a
// Content-Length alone frames the body on either version.
TEST(Framing, ALengthOrHttp10BesideTransferEncodingIsRefused) {
  const std::vector<std::string_view> chunked{"chunked"};
  EXPECT_EQ(domain::framing::read(chunked, true, 11), Framing::BesideContentLength);
  EXPECT_EQ(domain::framing::read(chunked, false, 10), Framing::OnHttp10);
  // With both faults present the version is the one reported, so it is judged before the length.
  EXPECT_EQ(domain::framing::read(chunked, true, 10), Framing::OnHttp10);
  // An empty list means the header is absent, unlike {""} above, which is a header with an empty
  // value and is refused.
  EXPECT_EQ(domain::framing::read({}, true, 10), Framing::ByLength);
  EXPECT_EQ(domain::framing::read({}, true, 11), Framing::ByLength);
}

}  // namespace
