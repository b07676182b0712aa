/*
 * Sends desktop notices by calling Notify on the org.freedesktop.Notifications session-bus
 * service, without waiting for the reply. A State shared by the notifier holds the id of the last
 * notice, the Show callback and the ActionInvoked subscription. Each pending call and the
 * subscription get only a weak pointer to that State. An answer or action that arrives after the
 * notifier is destroyed therefore finds it expired and touches nothing. Answers record the id the
 * service assigned, and the next notice passes that id so the desktop replaces the earlier notice.
 */
#include "app/DesktopNotifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace nerivo {

struct DesktopNotifier::State {
  // The id the service gave the last notice, replaced by the next one.
  guint32 lastId = 0;
  // Set by OnShow; while it is empty, notices carry no actions and no subscription is made.
  std::function<void()> show;
  // The service's ActionInvoked signal, listened to from the first notice.
  GDBusConnection* bus = nullptr;
  // Zero means not subscribed yet; it is set once and kept until State is destroyed.
  guint subscription = 0;
  // Unsubscribing runs ForgetWeak on the heap weak pointer handed to the subscription; the extra
  // connection reference taken at subscription is then dropped.
  ~State() {
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus != nullptr) g_object_unref(bus);
  }
};

namespace {

// Heap-allocated for one Notify call and deleted by Answered, which runs exactly once per call.
struct Call {
  std::weak_ptr<DesktopNotifier::State> state;
  std::function<void(const std::string&)> done;
};

// A session bus that runs already. GLib would otherwise try to start one
// (dbus-launch), which a program must not do behind the desktop's back.
bool SessionBusKnown() {
  // An explicit bus address counts as known even if nothing listens there; the call then fails and
  // reports through done.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute runtime directory is trusted, and the check looks for the bus socket at its
  // usual place inside it.
  if (runtime == nullptr || runtime[0] != '/') return false;
  const std::string socket = std::string(runtime) + "/bus";
  return access(socket.c_str(), F_OK) == 0;
}

void Answered(GObject* source, GAsyncResult* result, gpointer data) {
  Call* call = static_cast<Call*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  std::string problem;
  if (reply != nullptr) {
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // A notifier destroyed meanwhile keeps nothing, so the id is simply dropped.
    if (auto state = call->state.lock()) state->lastId = id;
  } else {
    problem = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
  }
  // done is not run once the notifier is gone, so callers' captures are never touched after its
  // destruction.
  if (call->done && !call->state.expired()) call->done(problem);
  delete call;
}

// The operator chose an action of a notice: only the program's last notice
// counts, and its Show (or a click on it).
void ActionInvoked(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                   gpointer data) {
  auto* weak = static_cast<std::weak_ptr<DesktopNotifier::State>*>(data);
  const auto state = weak->lock();
  // A signal with an unexpected signature is ignored rather than read with the wrong format.
  if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const char* key = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &key);
  // Id zero means no notice was recorded; actions of older or other programs' notices carry other
  // ids.
  if (id == 0 || id != state->lastId || !state->show) return;
  if (std::string(key) == "default" || std::string(key) == "show") state->show();
}

// Destroy-notify for the subscription's user data, run when the subscription ends.
void ForgetWeak(gpointer data) { delete static_cast<std::weak_ptr<DesktopNotifier::State>*>(data); }

}  // namespace

DesktopNotifier::DesktopNotifier() : state(std::make_shared<State>()) {}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::OnShow(std::function<void()> show) { state->show = std::move(show); }

void DesktopNotifier::Show(const DesktopNotice& notice, std::function<void(const std::string& error)> done) {
  if (!SessionBusKnown()) {
    if (done) done("no session bus");
    return;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (done) done(error != nullptr ? error->message : "no session bus");
    g_clear_error(&error);
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are key and label pairs, so "default" covers a click on the notice and "show" is the
  // button labelled Show.
  if (state->show) {
    // A click on the notice, and its one button.
    for (const char* each : {"default", "Show", "show", "Show"}) g_variant_builder_add(&actions, "s", each);
    // The subscription is made on the first notice with actions and keeps its own reference to the
    // bus.
    if (state->subscription == 0) {
      state->bus = G_DBUS_CONNECTION(g_object_ref(bus));
      state->subscription = g_dbus_connection_signal_subscribe(
          bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications", "ActionInvoked",
          "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &ActionInvoked,
          new std::weak_ptr<State>(state), &ForgetWeak);
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Urgency byte per the notification spec: 1 normal, 2 critical.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(notice.urgent ? 2 : 1));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("nerivo-manager"));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("transfer.complete"));
  // The replaces_id field is lastId, which is zero before any answer; the final -1 leaves the
  // expiry to the server.
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", "Nerivo Manager", state->lastId, "nerivo-manager",
                                      notice.summary.c_str(), notice.body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", arguments, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &Answered, new Call{state, std::move(done)});
  g_object_unref(bus);
}

}  // namespace nerivo
