// Looking for text in a page or an output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

inline bool has(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// How many times `needle` stands in `haystack`, counted without overlap.
inline std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace testsupport
