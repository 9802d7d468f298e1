// Test-only inspection tool: reads a JSON array of link texts on standard input and prints, as a
// JSON array in the same order, what domain::ical reads of each: [host or null, service or null].
//
//   meeting_host_dump < links.json
//
// Exit status 2 when the input is not a JSON array of strings.
#include <iostream>
#include <iterator>
#include <string>
#include "base/json.hpp"

#include "domain/ical.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto links = nlohmann::json::parse(input, nullptr, false);
  if (links.is_discarded() || !links.is_array()) return 2;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& link : links) {
    if (!link.is_string()) return 2;
    const auto& text = link.get_ref<const std::string&>();
    auto host = domain::ical::web_host(text);
    auto service = domain::ical::meeting_host(text);
    out.push_back({host ? nlohmann::json(*host) : nlohmann::json(nullptr),
                   service ? nlohmann::json(std::string(*service)) : nlohmann::json(nullptr)});
  }
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
