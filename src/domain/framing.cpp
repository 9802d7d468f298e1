#include "domain/framing.hpp"

#include <vector>

namespace domain::framing {

namespace {

// tchar of RFC 9110 (5.6.2): the characters of a token.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A reader of one field value, a byte at a time.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return at_ == s_.size(); }
  bool is(char c) const { return !done() && s_[at_] == c; }
  void skip() { ++at_; }
  // OWS (and BWS): spaces and horizontal tabs.
  void skip_space() {
    while (is(' ') || is('\t')) ++at_;
  }
  // A token; empty when none begins here.
  std::string_view token() {
    const std::size_t from = at_;
    while (!done() && token_char(s_[at_])) ++at_;
    return s_.substr(from, at_ - from);
  }
  // A quoted string (RFC 9110, 5.6.4), its opening quote here; false when it does not close or
  // holds a byte it may not.
  bool quoted_string() {
    ++at_;  // the opening quote
    while (!done()) {
      const auto c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (done()) return false;
        const auto escaped = static_cast<unsigned char>(s_[at_++]);
        if (!(escaped == '\t' || escaped >= 0x20) || escaped == 0x7F) return false;
      } else if (!(c == '\t' || c >= 0x20) || c == 0x7F) {
        return false;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

bool is_chunked(std::string_view name) {
  constexpr std::string_view kChunked = "chunked";
  if (name.size() != kChunked.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kChunked[i]) return false;
  }
  return true;
}

// One transfer coding of a list: its name, and whether parameters follow it.
struct Coding {
  std::string_view name;
  bool parameters = false;
};

// Appends to `out` the codings of one Transfer-Encoding value, in order, read by the list grammar
// of RFC 9110 (5.6: tokens, parameters of a token and a token or quoted string, optional white
// space, empty list elements, which count for nothing). False, `out` then partly filled, when the
// value does not follow the grammar. The names view `value`. The grammar is #transfer-coding,
// where
//   transfer-coding    = token *( OWS ";" OWS transfer-parameter )
//   transfer-parameter = token BWS "=" BWS ( token / quoted-string )
// and a list element may be empty ("a, , b", ", a,").
bool append_codings(std::string_view value, std::vector<Coding>& out) {
  Cursor c(value);
  for (;;) {
    c.skip_space();
    if (c.done()) return true;
    if (c.is(',')) {  // an empty element
      c.skip();
      continue;
    }
    Coding coding{c.token()};
    if (coding.name.empty()) return false;
    for (;;) {
      c.skip_space();
      if (c.done() || c.is(',')) break;
      if (!c.is(';')) return false;
      c.skip();
      c.skip_space();
      if (c.token().empty()) return false;
      c.skip_space();
      if (!c.is('=')) return false;
      c.skip();
      c.skip_space();
      if (c.is('"')) {
        if (!c.quoted_string()) return false;
      } else if (c.token().empty()) {
        return false;
      }
      coding.parameters = true;
    }
    out.push_back(coding);
    if (c.done()) return true;
    c.skip();  // the comma
  }
}

}  // namespace

int refusal_status(Framing f) {
  switch (f) {
    case Framing::ByLength:
    case Framing::Chunked: return 0;
    case Framing::UnknownCoding: return 501;
    case Framing::Malformed:
    case Framing::NotEndingInChunked:
    case Framing::ChunkedTwice:
    case Framing::BesideContentLength:
    case Framing::OnHttp10: return 400;
  }
  return 400;
}

Framing read(std::span<const std::string_view> transfer_encodings, bool content_length, unsigned version) {
  if (transfer_encodings.empty()) return Framing::ByLength;
  // HTTP/1.0 has no transfer codings: a proxy before this server may have framed its body otherwise.
  if (version < 11) return Framing::OnHttp10;
  if (content_length) return Framing::BesideContentLength;
  std::vector<Coding> codings;
  for (std::string_view value : transfer_encodings)
    if (!append_codings(value, codings)) return Framing::Malformed;
  if (codings.empty() || codings.back().parameters || !is_chunked(codings.back().name))
    return Framing::NotEndingInChunked;
  codings.pop_back();
  for (const Coding& before : codings)
    if (is_chunked(before.name)) return Framing::ChunkedTwice;
  if (!codings.empty()) return Framing::UnknownCoding;
  return Framing::Chunked;
}

}  // namespace domain::framing
