// A page's fragments checked as one table: each row a fragment, whether the page holds it, and
// why it should (or should not).
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <span>
#include <string_view>

namespace testsupport {

struct Fragment {
  std::string_view text;
  bool present;
  std::string_view why;
};

// Expects each row's fragment somewhere in `page` when it is present, and nowhere in it when it
// is not. A failure names the row (its why and its fragment) at the caller's line, and shows the
// page once, with the first row that fails.
inline void expect_fragments(std::string_view page, std::span<const Fragment> rows,
                             std::source_location at = std::source_location::current()) {
  const testing::ScopedTrace trace(at.file_name(), static_cast<int>(at.line()), "the table of fragments");
  bool shown = false;
  for (const Fragment& row : rows) {
    const bool found = page.find(row.text) != std::string_view::npos;
    EXPECT_EQ(found, row.present) << row.why << ": " << (row.present ? "missing" : "found") << " \"" << row.text << "\""
                                  << (shown ? "" : "\nin the page:\n") << (shown ? std::string_view() : page);
    shown = shown || found != row.present;
  }
}

}  // namespace testsupport
