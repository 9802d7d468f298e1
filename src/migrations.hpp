// The schema migrations compiled into the program (internal to the db module and its tests).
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

}  // namespace db
