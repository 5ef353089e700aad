#pragma once

#include <gio/gio.h>

// How long a program waits for the session bus to accept it. GLib's own
// connection set-up has no limit: a bus that takes the connection and never
// answers would hold the program for ever.
#define SESSION_BUS_TIMEOUT_MS 1000

/// The shared session-bus connection, or NULL with error set when it cannot
/// be had (G_IO_ERROR_TIMED_OUT: the bus did not answer within SESSION_BUS_TIMEOUT_MS, now
/// or at an earlier call whose answer GLib still keeps). From the first call on, no
/// D-Bus connection of the process exits it on close (GLib's default for the shared
/// ones, GIO's included), so that a bus that goes away mid-run ends the program on its own
/// path instead of by SIGTERM. Drop the reference with g_object_unref.
GDBusConnection* session_bus_within_timeout(GError** error);

/// Waits until the bus has taken what is queued on bus, at most SESSION_BUS_TIMEOUT_MS;
/// FALSE with error set when it has not (G_IO_ERROR_TIMED_OUT when the time ran out).
gboolean session_bus_flush_within_timeout(GDBusConnection* bus, GError** error);
