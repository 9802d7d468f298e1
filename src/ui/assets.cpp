#include "ui/assets.hpp"

#include <cstddef>
#include <string>

// Generated from assets/ at build time (cmake/embed_assets.cmake); the table ends with an entry
// whose data is null.
namespace assets_data {
struct Entry {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};
extern const Entry entries[];
}  // namespace assets_data

namespace assets {

std::optional<std::string_view> file(std::string_view name) {
  for (const assets_data::Entry* e = assets_data::entries; e->data != nullptr; ++e)
    if (e->name == name) return std::string_view(reinterpret_cast<const char*>(e->data), e->size);
  return std::nullopt;
}

}  // namespace assets
