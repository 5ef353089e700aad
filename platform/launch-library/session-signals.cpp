#include "session-signals.h"

#include <gio/gio.h>

#include <list>
#include <memory>
#include <mutex>

#include "glib-owners.h"
#include "session-bus.h"

namespace velmor {
namespace kestrun {
namespace session_signals {

namespace {

constexpr const char* kInterface = "com.corvinth.VelmorKestrun";
constexpr const char* kPath = "/";

// Both the broadcasts and the subscriptions take the shared session bus with
// session_bus_within_timeout: a bus that never answers must not hold the
// caller for ever, and one that goes away must not end it by SIGTERM.

const char* signal_name(Kind kind)
{
    switch (kind) {
        case Kind::Started:
            return "ApplicationStarted";
        case Kind::Focus:
            return "ApplicationFocus";
        case Kind::Failed:
            break;
    }
    return "ApplicationFailed";
}

void broadcast(const char* signal, GVariant* body)
{
    g_autoptr(GVariant) owned_body = g_variant_ref_sink(body);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = session_bus_within_timeout(&error);
    if (bus == nullptr) {
        g_warning("Cannot broadcast %s: no session bus: %s", signal, error->message);
        return;
    }
    if (!g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, signal, owned_body, &error)) {
        g_warning("Cannot broadcast %s: %s", signal, error->message);
        return;
    }
    // Callers often exit right after starting something; what is still queued
    // on the connection then would never reach the bus.
    if (!session_bus_flush_within_timeout(bus, &error))
        g_warning("Cannot broadcast %s: %s", signal, error->message);
}

// What one registration calls; the subscription owns a copy.
struct Observer {
    Kind kind;
    void (*callback)();
    gpointer user_data;
};

struct Registration {
    Observer observer;
    RefPtr<GDBusConnection> bus;
    guint subscription;
};

std::mutex registrations_mutex;
std::list<Registration> registrations;

// Signals come from any process on the bus, so their bodies are checked
// before they are read; a failure type we do not know is not reported as one
// we do.
void deliver_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data)
{
    const Observer* observer = static_cast<const Observer*>(data);
    if (observer->kind != Kind::Failed) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
            return;
        const gchar* appid = nullptr;
        g_variant_get(parameters, "(&s)", &appid);
        // Registered with this signature: kind says which it was.
        reinterpret_cast<VelmorKestrunAppObserver>(observer->callback)(appid, observer->user_data);
        return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
        return;
    const gchar* appid = nullptr;
    const gchar* type = nullptr;
    g_variant_get(parameters, "(&s&s)", &appid, &type);
    VelmorKestrunAppFailed failure;
    if (g_strcmp0(type, "crash") == 0)
        failure = VELMOR_KESTRUN_APP_FAILED_CRASH;
    else if (g_strcmp0(type, "start-failure") == 0)
        failure = VELMOR_KESTRUN_APP_FAILED_START_FAILURE;
    else
        return;
    reinterpret_cast<VelmorKestrunAppFailedObserver>(observer->callback)(appid, failure, observer->user_data);
}

void free_observer(gpointer observer)
{
    delete static_cast<Observer*>(observer);
}

}  // namespace

void emit_started(const std::string& appid)
{
    broadcast(signal_name(Kind::Started), g_variant_new("(s)", appid.c_str()));
}

void emit_focus(const std::string& appid)
{
    broadcast(signal_name(Kind::Focus), g_variant_new("(s)", appid.c_str()));
}

void emit_start_failure(const std::string& appid)
{
    broadcast(signal_name(Kind::Failed), g_variant_new("(ss)", appid.c_str(), "start-failure"));
}

bool add_observer(Kind kind, void (*observer)(), gpointer user_data)
{
    if (observer == nullptr)
        return false;
    g_autoptr(GError) error = nullptr;
    RefPtr<GDBusConnection> bus(session_bus_within_timeout(&error));
    if (!bus) {
        g_warning("Cannot observe %s: no session bus: %s", signal_name(kind), error->message);
        return false;
    }
    // No sender is named: failure-signal and other users of the library
    // broadcast from connections of their own.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, kInterface, signal_name(kind), kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        deliver_cb, new Observer{kind, observer, user_data}, free_observer);
    const std::lock_guard<std::mutex> hold(registrations_mutex);
    registrations.push_back(Registration{Observer{kind, observer, user_data}, std::move(bus), subscription});
    return true;
}

bool delete_observer(Kind kind, void (*observer)(), gpointer user_data)
{
    const std::lock_guard<std::mutex> hold(registrations_mutex);
    for (auto it = registrations.begin(); it != registrations.end(); ++it) {
        const Observer& registered = it->observer;
        if (registered.kind != kind || registered.callback != observer || registered.user_data != user_data)
            continue;
        g_dbus_connection_signal_unsubscribe(it->bus.get(), it->subscription);
        registrations.erase(it);
        return true;
    }
    return false;
}

}  // namespace session_signals
}  // namespace kestrun
}  // namespace velmor
