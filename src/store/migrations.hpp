// The schema migrations compiled into the program (internal to the db module, the search
// index's repair and the tests).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace db {

// One step of the schema: applied by `up`, undone by `down` (each a batch of statements).
struct Migration {
  std::int64_t version;
  std::string name;
  std::string up;
  std::string down;
};

// The migrations in ascending version order; the entry of version v is at position v - 1.
std::span<const Migration> migrations();

// The statements that create the full-text index as the migrations leave it: the table
// note_search and the index of its rows by meeting.
std::string search_index_schema();

}  // namespace db
