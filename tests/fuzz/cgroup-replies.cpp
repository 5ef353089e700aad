// pids_from_cgroup's handling of the manager's replies: the input is what a
// manager on the other end of a private connection answers, "(ai)" or any
// other type, well formed or not. The list holds the ids of a reply of the
// expected type, in reverse order; any other reply gives none.

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gio/gio.h>

#include "cgmanager-client.h"

namespace {

GDBusConnection* client;
GVariant* reply_body;

// Runs on GDBus's worker thread: every call gets the current reply.
GDBusMessage* answer(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(reply, reply_body);
    // A body that D-Bus cannot carry (an empty structure) cannot reach the
    // caller from any manager: it gets an error instead of waiting for it.
    if (!g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        nullptr)) {
        g_autoptr(GDBusMessage) error =
            g_dbus_message_new_method_error_literal(message, "org.example.Fuzz.Unsendable", "unsendable");
        g_dbus_connection_send_message(connection, error, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    }
    g_object_unref(message);
    return nullptr;
}

GDBusConnection* connection_on(int fd, GDBusConnectionFlags flags, const gchar* guid)
{
    g_autoptr(GSocket) socket = g_socket_new_from_fd(fd, nullptr);
    g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(socket);
    return g_dbus_connection_new_sync(G_IO_STREAM(stream), guid, flags, nullptr, nullptr, nullptr);
}

void ignore_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

struct ServerStart {
    int fd;
    GDBusConnection* connection;
};

gpointer start_server(gpointer data)
{
    auto* start = static_cast<ServerStart*>(data);
    g_autofree gchar* guid = g_dbus_generate_guid();
    start->connection = connection_on(start->fd, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER, guid);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    unsetenv("VELMOR_KESTRUN_CG_MANAGER_NAME");
    g_log_set_default_handler(ignore_message, nullptr);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    // Both ends authenticate at once: the manager's end on a thread of its own.
    static ServerStart server{fds[0], nullptr};
    GThread* thread = g_thread_new("manager", start_server, &server);
    client = connection_on(fds[1], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr);
    g_thread_join(thread);
    if (client == nullptr || server.connection == nullptr)
        abort();
    g_dbus_connection_add_filter(server.connection, answer, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // "<type>\n<serialised body>", or a whole input that is an "(ai)" body.
    std::string type = "(ai)";
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t body = 0;
    const size_t newline = text.find('\n');
    const std::string head = text.substr(0, newline);
    if (newline != std::string::npos && head.size() == strlen(head.c_str()) && !head.empty() && head[0] == '('
        && g_variant_type_string_is_valid(head.c_str())
        && g_variant_type_is_definite(G_VARIANT_TYPE(head.c_str()))) {
        type = head;
        body = newline + 1;
    }
    g_autoptr(GBytes) bytes = g_bytes_new(data + body, size - body);
    g_autoptr(GVariant) value =
        g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, FALSE));
    reply_body = value;

    GList* pids = pids_from_cgroup(client, "job", "instance");
    reply_body = nullptr;
    const guint length = g_list_length(pids);
    g_list_free(pids);
    if (type != "(ai)" && length != 0)
        abort();
    if (type == "(ai)") {
        g_autoptr(GVariant) normal = g_variant_get_normal_form(value);
        g_autoptr(GVariant) ids = g_variant_get_child_value(normal, 0);
        if (length != g_variant_n_children(ids))
            abort();
    }
    return 0;
}
