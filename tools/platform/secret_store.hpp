// The user's secret store: generic secrets found by the attributes "service" and "account" in
// the default collection, whatever program stored them. Never asks the user anything: a locked
// collection or item, or no store at all, fails the operation.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace tools::platform::secrets {

enum class StoreError { unavailable };

// Lets no library launch a session bus of its own: with no bus address in the environment,
// there is no store. Call it first thing in main.
void keepSessionBusFromLaunching();

// Sets the secret bytes of the item, creating it when there is none.
std::expected<void, StoreError> store(const std::string& service, const std::string& account,
                                      const std::string& secret);

// The secret bytes of the item; nothing when there is no such item.
std::expected<std::optional<std::string>, StoreError> lookup(const std::string& service, const std::string& account);

// Whether the item exists.
std::expected<bool, StoreError> exists(const std::string& service, const std::string& account);

// Deletes the item; no item is not a failure.
std::expected<void, StoreError> remove(const std::string& service, const std::string& account);

}  // namespace tools::platform::secrets
