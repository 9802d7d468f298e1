/*
 * Vets a redirect target through a chain of tests, falling back to "/" at the first that fails.
 */
#include "domain/authz.hpp"

#include "domain/text.hpp"

namespace domain::authz {

std::string safe_next(std::optional<std::string_view> target) {
  if (!target || target->empty() || target->size() > 200) return "/";
  std::string_view t = *target;
  if (t[0] != '/' || (t.size() > 1 && t[1] == '/')) return "/";
  // Browsers read a backslash as a slash, so "/\host" would leave the site just as "//host" does.
  if (t.find('\\') != std::string_view::npos) return "/";
  if (!text::is_valid_utf8(t)) return "/";
  for (std::size_t i = 0; i < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7F) return "/";
    // U+0080..U+009F are the bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F) return "/";
  }
  return std::string(t);
}

}  // namespace domain::authz
