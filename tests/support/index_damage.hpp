// Damages of a database's search index, as they were found on machines or can happen to a file,
// for the tests of the start that mends them (tests/search/search_test.cpp, tests/top/main_test.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct IndexDamage {
  std::string name;
  // Damages the index of the database file, which no other connection may be using for writing.
  // A failure fails the test.
  std::function<void(const std::filesystem::path& database)> apply;
  // True when a b-tree of the index's tables is broken: SQLite's own "PRAGMA integrity_check"
  // then fails until the index is replaced and the file vacuumed.
  bool breaks_pages = false;
};

// Every damage the start must mend, each on an index that holds the meetings of the file.
const std::vector<IndexDamage>& index_damages();

// The result of "PRAGMA integrity_check" on the file: "ok" for a sound file.
std::string integrity_of(const std::filesystem::path& database);

}  // namespace testsupport
