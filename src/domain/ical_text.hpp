// The small readers of iCalendar text that the module's files share (ical.cpp, ical_values.cpp,
// ical_zones.cpp, ical_rule.cpp, ical_recurrence.cpp): ASCII case, trimming, capping, numbers.
// Not for use outside the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "domain/text.hpp"

namespace domain::ical {

// A byte that is a whole ASCII character and no white space.
inline bool plain_ascii(char c) { return c > ' ' && c < 0x7F; }

// domain::text::trim, quicker when the text begins and ends with plain ASCII (most lines do).
inline std::string_view trim(std::string_view s) {
  if (!s.empty() && plain_ascii(s.front()) && plain_ascii(s.back())) return s;
  return domain::text::trim(s);
}

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline void upper_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = ascii_upper(s[i]);
}

inline std::string upper(std::string_view s) {
  std::string out;
  upper_into(s, out);
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// Keeps the first `n` characters (code points) of `s`.
inline void cap(std::string& s, std::size_t n) {
  if (s.size() > n) s = text::first_chars(s, n);
}

// The first `n` characters of `s`, copying no more than them.
inline std::string capped(std::string_view s, std::size_t n) { return text::first_chars(s, n); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits as an unsigned value; nothing when empty, not all digits, or too big.
inline std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An optional "+" or "-" and ASCII digits, within [lo, hi].
inline std::optional<std::int64_t> read_signed(std::string_view s, std::int64_t lo, std::int64_t hi) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto v = read_unsigned(s);
  if (!v) return std::nullopt;
  // Magnitudes up to 2^63 cover every signed 64-bit value.
  if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  std::int64_t r;
  if (negative) {
    r = *v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
            ? std::numeric_limits<std::int64_t>::min()
            : -static_cast<std::int64_t>(*v);
  } else {
    if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    r = static_cast<std::int64_t>(*v);
  }
  if (r < lo || r > hi) return std::nullopt;
  return r;
}

inline std::int64_t unix_seconds(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

}  // namespace domain::ical
