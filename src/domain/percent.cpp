/*
 * Encodes text byte by byte through one shared template; the two public functions differ only in
 * which bytes they keep and in how they write a space.
 */
#include "domain/percent.hpp"

namespace domain::percent {

namespace {

bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <class Kept>
std::string encode(std::string_view value, bool space_as_plus, Kept kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned matters: where char is signed, a byte from 0x80 up would be negative and index kHex
  // out of bounds. Byte 0xC3 gives digits 12 and 3, so "%C3".
  for (unsigned char c : value) {
    if (kept(c)) {
      out.push_back(static_cast<char>(c));
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string form_encode(std::string_view value) {
  return encode(value, true, [](unsigned char c) { return alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; });
}

std::string uri_encode(std::string_view value, std::string_view keep) {
  return encode(value, false, [keep](unsigned char c) {
    return alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
           keep.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace domain::percent
