/*
 * Turns provider failures into text for people and checks configured provider addresses. A message
 * is decoded to code points, cut, stripped of control characters and encoded again, so that the
 * cut never splits a character; app_error wraps the outcome in a conflict. The address functions
 * use the same parser, compare lower-cased parts and keep no state between calls.
 */
#include "outbound/provider_error.hpp"

#include <fmt/format.h>

#include "domain/text.hpp"
#include "domain/url.hpp"

using base::AppError;

namespace outbound {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes UTF-8 into code points, dropping nothing; malformed bytes become U+FFFD.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The length test comes before the validity check, so a sequence cut off by the end is refused
    // without reading past it. A failure skips one byte only: a final E2 82 gives two U+FFFD.
    if (len == 0 || i + len > s.size() || !domain::text::is_valid_utf8(s.substr(i, len))) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the lead byte's payload bits, then takes six from each continuation byte: C3 A9 gives
    // 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string ProviderError::safe_message() const {
  std::u32string cps = code_points(message);
  // Counted before control characters go, so 180 code points with ten line breaks among them leave
  // 170; the HTTP suffix comes on top of the limit.
  if (cps.size() > 180) cps.resize(180);
  std::string text;
  for (char32_t cp : cps)
    if (!(cp < 32 || (cp >= 127 && cp <= 159))) append_utf8(text, cp);
  if (status) return fmt::format("{} (HTTP {})", text, *status);
  return text;
}

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = domain::url::parse_absolute(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  return lower(parsed->encoded_host_address());
}

base::Result<void> allowed_base_url(std::string_view url) {
  auto parsed = domain::url::parse_absolute(url);
  std::string scheme = parsed ? lower(parsed->scheme()) : std::string();
  bool special = scheme == "http" || scheme == "https";
  // Other schemes that parse get past this test and are refused by the last return.
  if (!parsed || (special && (!parsed->has_authority() || parsed->encoded_host().empty())))
    return std::unexpected(AppError::invalid("URL do provedor inválida."));
  if (parsed->has_userinfo() && (!parsed->encoded_user().empty() || parsed->has_password()))
    return std::unexpected(AppError::invalid("A URL do provedor não pode levar usuário ou senha."));
  if (scheme == "https") return {};
  if (scheme == "http") {
    std::string host = lower(parsed->encoded_host_address());
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1") return {};
  }
  return std::unexpected(AppError::invalid("Use https, ou http só em localhost."));
}

}  // namespace outbound

AppError outbound::app_error(const ProviderError& e) { return AppError::conflict(e.safe_message()); }
