/*
 * Keeps secrets in the desktop's secret service through libsecret, with blocking calls over the
 * session bus. Each of the four operations builds a new Store, which checks that the service is
 * running and its default collection is unlocked, then calls search for the items matching both
 * attributes. They then write, read, test or delete what was found. No connection state is kept
 * between operations in this code, and failures of the service reach the caller as the single
 * error unavailable.
 */
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <memory>

#include "secret_store.hpp"

namespace tools::platform::secrets {

namespace {

// Limits only the question to the bus in store_running; the libsecret calls are not given this
// limit.
constexpr int kCallTimeoutMs = 5000;

// Items this tool creates carry this schema name; items are found without it.
const SecretSchema* schema() {
  // Built once on first use and kept for the life of the process. The unused attribute slots stay
  // zeroed, and a null name ends the list.
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "app.orlim.quorla.ApiKey";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Owns one reference to a GObject and drops it at the end of the scope. Copying is off because two
// owners would drop the same reference twice.
template <typename T>
struct GObjectRef {
  T* p = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* ptr) : p(ptr) {}
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
};

// The table borrows its keys and values: it has no free functions and points into the two strings.
// Both must outlive it and stay unchanged meanwhile.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// Whether a secret store owns its name on the session bus. Asked of the bus itself, so that no
// store is ever started by this call or by the ones after it.
bool store_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  // This drops only our reference to the shared bus connection, and does so before the reply is
  // checked so that both paths release it.
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The default collection, unlocked; nothing when the store or the collection cannot be had
// without asking anyone.
struct Store {
  // Declared before collection so that it is destroyed after it.
  GObjectRef<SecretService> service;
  GObjectRef<SecretCollection> collection;
  bool ok = false;

  Store() {
    GError* error = nullptr;
    // Must come before any libsecret call, since reaching for the service by name could make the
    // bus start it.
    if (!store_running()) return;
    service.p = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service.p) {
      g_clear_error(&error);
      return;
    }
    collection.p =
        secret_collection_for_alias_sync(service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // Null without an error is possible too, when no collection has the default alias;
    // g_clear_error accepts that.
    if (!collection.p) {
      g_clear_error(&error);
      return;
    }
    // A locked collection is left locked, because unlocking it could prompt the user.
    ok = !secret_collection_get_locked(collection.p);
  }
};

using Found = std::expected<GList*, StoreError>;

// The matching items of the default collection (the caller frees the list); a locked match fails.
Found search(Store& store, const std::string& service, const std::string& account, bool load_secrets) {
  Attributes attributes(service, account);
  GError* error = nullptr;
  // SECRET_SEARCH_ALL asks for all matches rather than just one, which the locked check below and
  // remove both need. Secrets are loaded only when the caller will read them.
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GList* items = secret_collection_search_sync(store.collection.p, nullptr, attributes.table,
                                               static_cast<SecretSearchFlags>(flags), nullptr, &error);
  // The error decides, not the list: a null list without an error means that nothing matched.
  if (error) {
    g_clear_error(&error);
    g_list_free_full(items, g_object_unref);
    return std::unexpected(StoreError::unavailable);
  }
  for (GList* l = items; l; l = l->next) {
    // One locked match fails the whole search, even if other matches are unlocked, so callers
    // never act on part of the matches.
    if (secret_item_get_locked(SECRET_ITEM(l->data))) {
      g_list_free_full(items, g_object_unref);
      return std::unexpected(StoreError::unavailable);
    }
  }
  return items;
}

// Frees the list and the reference held on each item; a null list is fine. It must not be copied,
// as both copies would free the same list.
struct ItemList {
  GList* items;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

}  // namespace

// The final 0 leaves an address that is already set untouched. setenv must not race with other
// threads reading the environment, which is another reason to call this before any thread starts.
void keepSessionBusFromLaunching() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0); }

// Searches first, so an existing item gets a new secret instead of a duplicate. When several items
// match, only the first in the list is changed.
std::expected<void, StoreError> store(const std::string& service, const std::string& account,
                                      const std::string& secret) {
  Store s;
  if (!s.ok) return std::unexpected(StoreError::unavailable);
  auto found = search(s, service, account, false);
  if (!found) return std::unexpected(found.error());
  ItemList items{*found};
  // The length is passed explicitly, so a secret containing zero bytes is stored whole.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  bool done = false;
  if (items.items) {
    done = secret_item_set_secret_sync(SECRET_ITEM(items.items->data), value, nullptr, &error);
  } else {
    Attributes attributes(service, account);
    std::string label = "Orlim Quorla: " + service;
    SecretItem* item = secret_item_create_sync(s.collection.p, schema(), attributes.table, label.c_str(), value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    // With no item returned, done stays false and the call reports unavailable.
    done = item != nullptr;
    if (item) g_object_unref(item);
  }
  secret_value_unref(value);
  g_clear_error(&error);
  if (!done) return std::unexpected(StoreError::unavailable);
  return {};
}

// An empty optional means no item matched, while an error means the store could not answer. With
// several matches, the first in the list is read.
std::expected<std::optional<std::string>, StoreError> lookup(const std::string& service, const std::string& account) {
  Store s;
  if (!s.ok) return std::unexpected(StoreError::unavailable);
  auto found = search(s, service, account, true);
  if (!found) return std::unexpected(found.error());
  ItemList items{*found};
  if (!items.items) return std::optional<std::string>();
  SecretValue* value = secret_item_get_secret(SECRET_ITEM(items.items->data));
  // The item exists but its secret was not loaded, which is reported as a failure rather than as a
  // missing item.
  if (!value) return std::unexpected(StoreError::unavailable);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to value, so they are copied before it is released.
  std::string secret(bytes, length);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

std::expected<bool, StoreError> exists(const std::string& service, const std::string& account) {
  Store s;
  if (!s.ok) return std::unexpected(StoreError::unavailable);
  // The secrets themselves are not loaded, since only the presence of a match counts.
  auto found = search(s, service, account, false);
  if (!found) return std::unexpected(found.error());
  ItemList items{*found};
  return items.items != nullptr;
}

// Deletes every match, not just the first, and succeeds without doing anything when there is none.
std::expected<void, StoreError> remove(const std::string& service, const std::string& account) {
  Store s;
  if (!s.ok) return std::unexpected(StoreError::unavailable);
  auto found = search(s, service, account, false);
  if (!found) return std::unexpected(found.error());
  ItemList items{*found};
  for (GList* l = items.items; l; l = l->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error)) {
      g_clear_error(&error);
      // Stops at the first failure; items deleted earlier in the loop stay deleted.
      return std::unexpected(StoreError::unavailable);
    }
  }
  return {};
}

}  // namespace tools::platform::secrets
