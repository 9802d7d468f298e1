/*
 * Puts a check in front of each operation that takes a key or prefix, then forwards it to
 * whichever store the variant holds. The stores rely on that check having passed, so a refused key
 * returns before std::visit runs. Both stores must offer the same method names and result types,
 * or the visits do not compile.
 */
#include "providers/storage.hpp"

namespace providers::storage {

namespace {

constexpr std::size_t kMaxKeyBytes = 300;

ProviderError refused_key() { return {"Chave de objeto recusada.", 400, ProviderErrorKind::HttpStatus}; }

}  // namespace

ProviderResult<void> check_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return std::unexpected(refused_key());
  for (char c : key) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_' || c == '/';
    if (!allowed) return std::unexpected(refused_key());
  }
  std::size_t start = 0;
  // The last segment runs to the end of the key, so "a/b/" yields "a", "b" and an empty one, and
  // is refused, as is a leading "/". Names such as "a..b" pass, since only whole segments are
  // compared.
  while (true) {
    std::size_t slash = key.find('/', start);
    std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::unexpected(refused_key());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

ProviderResult<void> check_prefix(std::string_view prefix) {
  if (!prefix.ends_with('/')) return std::unexpected(refused_key());
  // The slash is cut off because check_key would refuse it. A lone "/" leaves an empty key and is
  // refused, so no prefix can name the whole store.
  return check_key(prefix.substr(0, prefix.size() - 1));
}

// ---- Storage -----------------------------------------------------------------------------

ProviderResult<Bytes> Storage::get(std::string_view key) const {
  TRY_VOID(check_key(key));
  return std::visit([&](const auto& store) { return store.get(key); }, store_);
}

ProviderResult<void> Storage::put(std::string_view key, std::span<const std::uint8_t> bytes) const {
  TRY_VOID(check_key(key));
  return std::visit([&](const auto& store) { return store.put(key, bytes); }, store_);
}

ProviderResult<void> Storage::remove(std::string_view key) const {
  TRY_VOID(check_key(key));
  return std::visit([&](const auto& store) { return store.remove(key); }, store_);
}

ProviderResult<void> Storage::remove_prefix(std::string_view prefix) const {
  TRY_VOID(check_prefix(prefix));
  return std::visit([&](const auto& store) { return store.remove_prefix(prefix); }, store_);
}

ProviderResult<std::size_t> Storage::sweep_partials(std::chrono::system_clock::time_point cutoff) const {
  return std::visit([&](const auto& store) { return store.sweep_partials(cutoff); }, store_);
}

}  // namespace providers::storage
