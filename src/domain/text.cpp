/*
 * Decodes, normalises, escapes and folds UTF-8 text. decode reads a single code point, and each
 * builds on it to walk a text, turning bad bytes into U+FFFD. clean feeds line, which in turn
 * feeds required_line, email and markdown_inline. lower feeds fold, which highlight and
 * matches_terms apply to the text and to the terms alike, so both sides compare in the same form.
 * Text is made valid before it goes to ICU. The functions share no mutable state, so there is no
 * order of calls to keep.
 */
#include "domain/text.hpp"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <algorithm>
#include <charconv>

#include <vector>

using base::AppError;
using base::Result;

namespace domain::text {

namespace {

// Decodes one code point at s[i]; returns its length, or 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  // Bytes are read as unsigned because a plain char may be negative, and a lead byte would then
  // pass the ASCII test below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Tested before the continuation bytes are read, so a sequence cut off by the end of the text is
  // malformed and never read past.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A7 starts as 0x03 and becomes 0xC0 | 0x27 = 0xE7,
    // "ç".
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, such as C0 80 for U+0000: a code point must use its shortest encoding.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  // Surrogates have no place in UTF-8, and lead bytes F4 to F7 can carry values above the last
  // code point.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Calls f(code point, its bytes) for each code point; an ill-formed byte is read as U+FFFD.
template <class F>
void each(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      f(U'\uFFFD', std::string_view("\xEF\xBF\xBD"));
      // Passes over one byte only, since the next may begin a good sequence. E2 82 at the end of a
      // text therefore gives two U+FFFD.
      ++i;
      continue;
    }
    f(cp, s.substr(i, n));
    i += n;
  }
}

// Requires valid UTF-8.
enum class Form { NFC, NFD };

// The text in the normalisation form; the input when ICU cannot normalise it.
std::string normalize(std::string_view s, Form form) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not deleted here.
  const icu::Normalizer2* n =
      form == Form::NFC ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  n->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

// Removed by `clean`: C0 controls but tab and line feed, DEL and C1 controls, zero-width and
// directional formatting characters.
bool removed_by_clean(char32_t c) {
  // Carriage return is among the removed controls, which is why `clean` turns it into a line feed
  // beforehand.
  if (c < 0x20) return c != U'\t' && c != U'\n';
  if (c >= 0x7F && c <= 0x9F) return true;
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  // Beyond ASCII, letters are told by the Alphabetic property and numbers by any of the number
  // categories, not decimal digits alone.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

// The folded terms, without those that fold to nothing (they would match every text).
std::vector<std::string> folded_terms(std::span<const std::string> terms) {
  std::vector<std::string> out;
  for (const std::string& t : terms) {
    std::string f = fold(t);
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string valid_utf8(std::string_view s) {
  // The ill-formed bytes are counted first, so that the text is made at its size at once: a text
  // of such bytes triples, and growing it step by step would hold one and a half times that.
  std::size_t bad = 0;
  // This loop steps exactly as the copying loop below, by a whole sequence or by one bad byte, so
  // the count equals the replacements written there.
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode(s, i, cp);
    bad += n == 0;
    i += n == 0 ? 1 : n;
  }
  if (bad == 0) return std::string(s);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Written once, not cleared first: a large text is new memory, touched once. The room handed
  // over may be larger than asked for (GCC 12 hands over what it allocated, 30 bytes for 16 to 29):
  // the text is as long as counted whatever its room.
  out.resize_and_overwrite(s.size() + bad * (kReplacement.size() - 1), [&](char* to, std::size_t) {
    std::size_t run = 0;  // the start of the well-formed bytes not copied yet
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp;
      const std::size_t n = decode(s, i, cp);
      if (n != 0) {
        i += n;
        continue;
      }
      // Copies the pending well-formed run in one piece; `to` then stands where the replacement
      // goes.
      to = std::copy(s.begin() + static_cast<std::ptrdiff_t>(run), s.begin() + static_cast<std::ptrdiff_t>(i), to);
      to = std::copy(kReplacement.begin(), kReplacement.end(), to);
      // The next run begins just after the bad byte.
      run = ++i;
    }
    std::copy(s.begin() + static_cast<std::ptrdiff_t>(run), s.end(), to);
    // Must equal the bytes written: 10 bytes with 2 of them bad give 10 + 2 * 2 = 14.
    return s.size() + bad * (kReplacement.size() - 1);
  });
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, start, cp);
    // A malformed byte counts as text and ends the trimming.
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t n = decode(s, k, cp);
    // The sequence found must end exactly at `end`; otherwise stray continuation bytes follow it
    // and trimming stops.
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes: "ação" has six bytes and four code points.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte cannot split a character, since the five replaced ones are ASCII and
  // multi-byte sequences hold no ASCII bytes. The single pass also keeps the & of a written entity
  // from being escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string clean(std::string_view s) {
  // Line ends first, and ill-formed bytes made U+FFFD so ICU only ever sees valid UTF-8.
  std::string unified;
  unified.reserve(s.size());
  // Set after a carriage return, which has already written its line feed, so that a line feed
  // right behind it is dropped. CR CR LF gives two line feeds.
  bool after_cr = false;
  each(s, [&](char32_t c, std::string_view bytes) {
    if (c == U'\r') {
      unified += '\n';
    } else if (!(c == U'\n' && after_cr)) {
      unified += bytes;
    }
    after_cr = c == U'\r';
  });
  std::string composed = normalize(unified, Form::NFC);
  std::string kept;
  kept.reserve(composed.size());
  each(composed, [&](char32_t c, std::string_view bytes) {
    if (!removed_by_clean(c)) kept += bytes;
  });
  // Trimmed last, because removing a zero-width character can leave white space at an end.
  return std::string(trim(kept));
}

std::string line(std::string_view s) {
  std::string cleaned = clean(s);
  std::string out;
  out.reserve(cleaned.size());
  bool pending_space = false;
  each(cleaned, [&](char32_t c, std::string_view bytes) {
    if (is_white_space(c)) {
      // The space is held back until another character follows, so a run gives one space and the
      // end gets none.
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += bytes;
  });
  return out;
}

Result<std::string> limit(std::string text, std::string_view label, std::size_t max) {
  // Exactly `max` characters still pass.
  if (char_count(text) > max)
    return std::unexpected(AppError::invalid(fmt::format("{} passa de {} caracteres.", label, max)));
  return text;
}

Result<std::string> required_line(std::string_view s, std::string_view label, std::size_t max) {
  std::string l = line(s);
  // Emptiness is judged after `line`, so a text of blanks or removed controls alone counts as not
  // filled in.
  if (l.empty()) return std::unexpected(AppError::invalid(fmt::format("Preencha {}.", label)));
  return limit(std::move(l), label, max);
}

std::string lower(std::string_view s) {
  // Needs a name of its own because `s` is pointed at it and read until the end.
  std::string valid = valid_utf8(s);
  s = valid;
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  // The empty locale is the root locale: no language-specific mappings.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

Result<std::string> email(std::string_view s) {
  std::string address = lower(line(s));
  auto refuse = [] { return std::unexpected(AppError::invalid("Use um e-mail válido.")); };
  // This limit is in bytes, not characters.
  if (address.size() > 254) return refuse();
  std::size_t at = address.find('@');
  if (at == std::string::npos || at == 0) return refuse();
  std::string_view domain = std::string_view(address).substr(at + 1);
  // The test for a dot comes first, so front() is only reached with a non-empty domain.
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || address.back() == '.') return refuse();
  // `at` is the first "@", so a second one would lie in the domain.
  if (domain.find('@') != std::string_view::npos) return refuse();
  bool white = false;
  // `line` leaves single spaces between words, and an address must have none.
  each(address, [&](char32_t c, std::string_view) { white = white || is_white_space(c); });
  if (white) return refuse();
  return address;
}

std::string markdown_inline(std::string_view s) {
  constexpr std::string_view special = "!#*<>[\\]_`|~";
  std::string l = line(s);
  std::string out;
  out.reserve(l.size());
  for (char c : l) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string markdown_block(std::string_view s) {
  // Split into lines before markdown_inline, whose `line` step would turn the line feeds into
  // spaces.
  std::string cleaned = clean(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = cleaned.find('\n', start);
    // On the last line `end` is npos; the length is then larger than what remains, and substr
    // stops at the end of the text.
    out += markdown_inline(std::string_view(cleaned).substr(start, end - start));
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string file_name(std::string_view s) {
  // Decomposing parts a letter from its accent, so the plain letter survives the ASCII filter:
  // "Ação 1" gives "acao-1".
  std::string decomposed = normalize(valid_utf8(s), Form::NFD);
  std::string out;
  bool pending_dash = false;
  for (char c : decomposed) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (c == ' ') {
      // A dash is written only once another kept character follows, so spaces at the ends leave
      // none.
      pending_dash = !out.empty();
    } else if (letter) {
      if (pending_dash) out += '-';
      pending_dash = false;
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  // The name is pure ASCII here, so cutting by bytes splits no character.
  if (out.size() > 60) out.resize(60);
  if (out.empty()) return "meeting";
  return out;
}

std::optional<std::string> fts_query(std::span<const std::string> terms) {
  std::string out;
  for (const std::string& term : terms) {
    // A quote inside a term would end its phrase early, so quotes are dropped.
    std::string bare;
    for (char c : term)
      if (c != '"') bare += c;
    // An empty phrase is not valid FTS5 syntax and names nothing to look for.
    if (bare.empty()) continue;
    if (!out.empty()) out += ' ';
    out += '"';
    out += bare;
    // The star stands outside the quotes, where FTS5 reads it as the prefix operator: the terms
    // ata and plano give "ata"* "plano"*.
    out += "\"*";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string highlight(std::string_view s, std::span<const std::string> terms) {
  if (terms.empty()) return escape(s);
  std::vector<std::string> folded = folded_terms(terms);
  std::string out;
  out.reserve(s.size());
  std::string word;
  // Writes out the collected word. Only the comparison uses its folded form, so the output keeps
  // the original case and accents.
  auto flush = [&] {
    if (word.empty()) return;
    std::string f = fold(word);
    bool hit = false;
    for (const std::string& t : folded) {
      // A term must match from the start of the word, and the whole word is then marked: "reun"
      // marks all of "Reunião".
      if (f.starts_with(t)) {
        hit = true;
        break;
      }
    }
    if (hit) out += "<mark>";
    out += escape(word);
    if (hit) out += "</mark>";
    word.clear();
  };
  each(s, [&](char32_t c, std::string_view bytes) {
    if (is_alphanumeric(c)) {
      word += bytes;
      return;
    }
    flush();
    out += escape(bytes);
  });
  // The last word may have no separator after it to trigger the flush.
  flush();
  return out;
}

std::string render_snippet(std::string_view s) {
  // Escaped before the marks go in, or their own angle brackets would be escaped too; the two
  // control characters pass through escape unchanged.
  std::string escaped = escape(s);
  std::string out;
  out.reserve(escaped.size() + 16);
  for (char c : escaped) {
    if (c == '\x01') {
      out += "<mark>";
    } else if (c == '\x02') {
      out += "</mark>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string lines_joined(std::string_view s, std::string_view separator) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto breaks = [](char c) { return c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i;  // the end of the run of blanks and breaks that starts at i
    // In the loop below `breaks` is called before `broken` is looked at, so that `end` still
    // advances once a break has been found.
    bool broken = false;
    while (end < s.size() && (blank(s[end]) || breaks(s[end]))) broken = breaks(s[end++]) || broken;
    if (end == i) {
      out += s[i++];
    } else {
      // With ", " as separator, "a \n b" becomes "a, b", while "a  b" keeps both blanks. A broken
      // run at either end of the text writes nothing.
      if (!broken) out.append(s.substr(i, end - i));  // blanks inside a line stay as they are
      else if (!out.empty() && end < s.size()) out += separator;
      i = end;
    }
  }
  return out;
}

bool matches_terms(std::string_view s, std::span<const std::string> terms) {
  if (terms.empty()) return false;
  std::string f = fold(s);
  for (const std::string& t : folded_terms(terms))
    if (f.find(t) != std::string::npos) return true;
  return false;
}

std::string fold(std::string_view s) {
  // Lower-casing comes first because it can itself produce a combining mark: "İ" becomes "i" with
  // U+0307, which is then dropped below.
  std::string decomposed = normalize(lower(s), Form::NFD);
  std::string out;
  out.reserve(decomposed.size());
  each(decomposed, [&](char32_t c, std::string_view bytes) {
    // Marks outside this one block stay, whereas fold_accents removes the whole Mark category.
    if (c < 0x300 || c > 0x36F) out += bytes;
  });
  return out;
}

std::string fold_accents(std::string_view s) {
  std::string decomposed = normalize(valid_utf8(s), Form::NFD);
  std::string out;
  out.reserve(decomposed.size());
  each(decomposed, [&](char32_t c, std::string_view bytes) {
    if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) == 0) out += bytes;
  });
  return out;
}

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::string piece;
  each(s, [&](char32_t c, std::string_view bytes) {
    if (!is_white_space(c)) {
      piece += bytes;
    } else if (!piece.empty()) {
      out.push_back(std::move(piece));
      // A moved-from string has no specified content, so it is emptied before the next piece.
      piece.clear();
    }
  });
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::string first_chars(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Reached at the first byte of the character after the last one allowed, so the cut falls
      // between characters: "ação" with `max` 2 gives "aç", three bytes.
      if (count == max) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

namespace {
// The number of `t` once its sign is checked: digits only after at most one allowed sign.
template <typename Int>
std::optional<Int> parse_decimal(std::string_view t, bool allow_minus) {
  std::string_view digits = t;
  // Takes off one sign at most; in "+-5" the "-" then fails the digit test.
  if (!digits.empty() && (digits.front() == '+' || (allow_minus && digits.front() == '-'))) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars reads a leading minus for signed types but no plus, so only the plus is removed.
  if (t.front() == '+') t.remove_prefix(1);
  Int v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Catches what the digit test cannot, a value too large for Int, such as 18446744073709551616
  // for 64 unsigned bits.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view t) { return parse_decimal<std::uint64_t>(t, false); }

std::optional<std::int64_t> parse_signed(std::string_view t) { return parse_decimal<std::int64_t>(t, true); }

std::string bytes_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKilo = 1000;
  if (bytes < kKilo) return std::to_string(bytes) + " bytes";
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  std::uint64_t unit = kKilo;
  std::size_t i = 0;
  // Stops at the last unit, so larger amounts stay in TB, as in "5000 TB".
  while (i + 1 < std::size(kUnits) && bytes / unit >= kKilo) {
    unit *= kKilo;
    ++i;
  }
  const std::uint64_t whole = bytes / unit;
  if (whole >= 10) return std::to_string(whole) + " " + std::string(kUnits[i]);
  // Cut down, not rounded: 4560000 bytes give 4 whole MB and 560000 / 100000 = 5 tenths, "4,5 MB".
  const std::uint64_t tenth = (bytes % unit) / (unit / 10);
  return std::to_string(whole) + "," + std::to_string(tenth) + " " + std::string(kUnits[i]);
}

std::size_t utf8_length(std::string_view s, std::size_t at) {
  char32_t cp;
  // Only the length is wanted; the decoded code point is discarded.
  return decode(s, at, cp);
}

}  // namespace domain::text
