// The accessibility bus through GLib's D-Bus client. GLib stays inside this file.
#include <gio/gio.h>
#include <stdlib.h>

#include "accessibility.hpp"

namespace tools::platform::accessibility {

namespace {

constexpr int kConnectMs = 1000;
constexpr int kCallMs = 3000;  // the bus and its registry may be started on demand

struct Connecting {
  GDBusConnection* connection = nullptr;
  bool done = false;
};

gboolean on_deadline(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

// Connects to a bus address, giving up after kConnectMs; nullptr on failure.
GDBusConnection* connect_bounded(const char* address) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GSource* deadline = g_timeout_source_new(kConnectMs);
  g_source_set_callback(deadline, on_deadline, cancellable, nullptr);
  g_source_attach(deadline, context);

  Connecting c;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer self) {
        auto* c = static_cast<Connecting*>(self);
        c->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        c->done = true;
      },
      &c);
  while (!c.done) g_main_context_iteration(context, TRUE);

  g_source_destroy(deadline);
  g_source_unref(deadline);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return c.connection;
}

// Calls a method with no arguments; its reply, or nullptr.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               const GVariantType* reply) {
  return g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, reply, G_DBUS_CALL_FLAGS_NONE,
                                     kCallMs, nullptr, nullptr);
}

}  // namespace

void keepSessionBusFromLaunching() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0); }

bool trusted() {
  gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session_address) return false;
  GDBusConnection* session = connect_bounded(session_address);
  g_free(session_address);
  if (!session) return false;

  bool answered = false;
  GVariant* reply = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", G_VARIANT_TYPE("(s)"));
  if (reply) {
    const gchar* a11y_address = nullptr;
    g_variant_get(reply, "(&s)", &a11y_address);
    GDBusConnection* a11y = a11y_address && *a11y_address ? connect_bounded(a11y_address) : nullptr;
    if (a11y) {
      GVariant* pong = call(a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                            "org.freedesktop.DBus.Peer", "Ping", nullptr);
      if (pong) {
        answered = true;
        g_variant_unref(pong);
      }
      g_dbus_connection_close_sync(a11y, nullptr, nullptr);
      g_object_unref(a11y);
    }
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  return answered;
}

}  // namespace tools::platform::accessibility
