// What a page drawn again after a refused form says about it: the field it marks and the reason
// written beside that field.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace testsupport {

struct Refusal {
  std::vector<std::string> marked;  // the `name` of each field marked aria-invalid, in page order ("" unnamed)
  std::string reason;               // the text of the reason (id "form-error"), without its glyph
  bool beside = false;              // the reason follows the first marked field inside its form, which it describes
};

inline Refusal refusal_of(const std::string& page) {
  Refusal out;
  static const std::regex field(R"re(<(?:input|select|textarea)\b[^>]*\baria-invalid="true"[^>]*>)re");
  static const std::regex name(R"re(\bname="([^"]*)")re");
  std::size_t first_end = std::string::npos;
  bool described = false;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), field); it != std::sregex_iterator(); ++it) {
    const std::string tag = it->str();
    std::smatch m;
    out.marked.push_back(std::regex_search(tag, m, name) ? m[1].str() : std::string());
    if (first_end == std::string::npos) {
      first_end = static_cast<std::size_t>(it->position() + it->length());
      described = tag.find(R"(aria-describedby="form-error")") != std::string::npos;
    }
  }
  const std::string open = R"(<p class="field-error" id="form-error"><span aria-hidden="true">!</span> )";
  const std::size_t at = page.find(open);
  if (at == std::string::npos) return out;
  const std::size_t text = at + open.size();
  out.reason = page.substr(text, page.find("</p>", text) - text);
  out.beside = described && first_end != std::string::npos && at > first_end && at < page.find("</form>", first_end);
  return out;
}

}  // namespace testsupport
