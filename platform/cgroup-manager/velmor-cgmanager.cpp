// velmor-cgmanager: tells a caller which tasks are in its own freezer cgroup,
// or in a group below it, on the session bus or on a socket of its own.

#include <errno.h>
#include <linux/sockios.h>
#include <locale.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include "cgroup-tree.h"

namespace {

constexpr const char* kBusName = "org.linuxcontainers.cgmanager0_0";
constexpr const char* kObjectPath = "/org/linuxcontainers/cgmanager";

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.linuxcontainers.cgmanager0_0">
    <method name="GetTasksRecursive">
      <arg type="s" name="controller" direction="in"/>
      <arg type="s" name="cgroup" direction="in"/>
      <arg type="ai" name="pids" direction="out"/>
    </method>
  </interface>
</node>)";

// A peer on the socket costs a descriptor, and a thread while it
// authenticates; one that never finishes would hold both for ever. So a
// handshake has this long,
constexpr guint kHandshakeSeconds = 3;
// at most this many run at once (fewer than GIO's pool of worker threads, so
// that a newcomer's handshake never waits for a thread), and a newcomer that
// finds them all taken ends the oldest: a peer that authenticates at once
// gets in even while others hang in their handshakes.
constexpr guint kMaxHandshakes = 8;
// Peers let in, each holding a descriptor: well below the usual limit of
// 1024 descriptors, so that neither accept nor GLib runs out of them (GLib
// aborts when it cannot make the descriptor a handshake waits on). A peer
// let in beyond them ends the one that has gone longest without a call, so
// that idle connections cannot shut callers out.
constexpr guint kMaxPeers = 256;
// When accept fails all the same (out of descriptors), the socket stays
// readable: accepting pauses this long instead of failing again at once.
constexpr guint kAcceptPauseMs = 500;
// Replies a peer has not read wait in the socket, then in our memory. A peer
// with this much unread is dropped: a caller that waits for each answer never
// comes near it.
constexpr int kMaxUnreadBytes = 64 * 1024;

/// What the callbacks share with main.
struct Service {
    GMainLoop* loop = nullptr;
    GDBusInterfaceInfo* interface = nullptr;
    bool print_ready = false;
    /// The exit status once the loop ends.
    int status = 0;
    /// Peer connections of the socket server, held while they are open.
    GPtrArray* connections = nullptr;
    /// The socket server's listening socket, its GUID and authentication rules.
    GSocket* listener = nullptr;
    const char* guid = nullptr;
    GDBusAuthObserver* observer = nullptr;
    /// The cancellables of the handshakes under way, oldest first.
    GQueue handshakes = G_QUEUE_INIT;
    /// True from a failed accept to the next that works: one message each time.
    bool accept_failing = false;
};

int fail(const char* what, const GError* error)
{
    g_printerr("velmor-cgmanager: %s: %s\n", what, error->message);
    return 1;
}

void announce_ready(const Service& service)
{
    if (!service.print_ready)
        return;
    g_print("ready\n");
    fflush(stdout);
}

// On a bus the sender's unique name identifies the caller; on a peer-to-peer
// connection there is no sender, and the socket's credentials do.
pid_t caller_pid(GDBusConnection* connection, const char* sender, GError** error)
{
    g_autoptr(GError) local_error = nullptr;
    if (sender == nullptr) {
        GCredentials* credentials = g_dbus_connection_get_peer_credentials(connection);
        const pid_t pid = credentials ? g_credentials_get_unix_pid(credentials, &local_error) : -1;
        if (pid <= 0)
            g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED,
                        "Cannot tell which process is calling: %s",
                        local_error ? local_error->message : "no peer credentials");
        return pid;
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &local_error);
    if (reply == nullptr) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED,
                    "Cannot tell which process is calling: %s", local_error->message);
        return -1;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    return static_cast<pid_t>(pid);
}

bool tasks_for_call(GDBusConnection* connection, const char* sender, const char* controller, const char* name,
                    std::vector<gint32>& tasks, GError** error)
{
    if (g_strcmp0(controller, "freezer") != 0) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_INVALID_CONTROLLER,
                    "Controller '%s' is not supported: only 'freezer' is", controller);
        return false;
    }
    const pid_t pid = caller_pid(connection, sender, error);
    return pid > 0 && tasks_of_group(pid, name, tasks, error);
}

// What the other end of the connection has not read yet.
int unread_bytes(GDBusConnection* connection)
{
    GIOStream* stream = g_dbus_connection_get_stream(connection);
    if (!G_IS_SOCKET_CONNECTION(stream))
        return 0;
    const int fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
    int unread = 0;
    return ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : 0;
}

// GDBus checks the interface, method and signature against the introspection
// data before calling this, so only GetTasksRecursive (ss) arrives here.
void method_call_cb(GDBusConnection* connection, const char* sender, const char*, const char*, const char*,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    // A peer on the socket (it has no sender name) that reads none of its
    // answers gets no more, nor do the calls it had sent before it was
    // dropped. The bus daemon reads everything and is never dropped.
    if (sender == nullptr
        && (g_dbus_connection_is_closed(connection) || unread_bytes(connection) > kMaxUnreadBytes)) {
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(invocation);
        return;
    }
    // Peers stay in the order of their last call, the longest idle first.
    GPtrArray* peers = static_cast<Service*>(data)->connections;
    guint index = 0;
    if (sender == nullptr && g_ptr_array_find(peers, connection, &index))
        g_ptr_array_add(peers, g_ptr_array_steal_index(peers, index));
    const char* controller = nullptr;
    const char* name = nullptr;
    g_variant_get(parameters, "(&s&s)", &controller, &name);
    std::vector<gint32> tasks;
    g_autoptr(GError) error = nullptr;
    if (!tasks_for_call(connection, sender, controller, name, tasks, &error)) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        return;
    }
    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
    for (const gint32 id : tasks)
        g_variant_builder_add(&ids, "i", id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &ids));
}

const GDBusInterfaceVTable manager_vtable = {method_call_cb, nullptr, nullptr, {}};

guint register_manager(GDBusConnection* connection, Service& service, GError** error)
{
    return g_dbus_connection_register_object(connection, kObjectPath, service.interface, &manager_vtable,
                                             &service, nullptr, error);
}

gboolean stop_cb(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_CONTINUE;
}

void name_acquired_cb(GDBusConnection*, const char*, gpointer data)
{
    announce_ready(*static_cast<Service*>(data));
}

// Also called when the name was never had: it was taken, or the bus went away.
void name_lost_cb(GDBusConnection*, const char* name, gpointer data)
{
    auto* service = static_cast<Service*>(data);
    g_printerr("velmor-cgmanager: the name %s is not ours on the session bus\n", name);
    service->status = 1;
    g_main_loop_quit(service->loop);
}

int serve_on_session_bus(Service& service)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr)
        return fail("cannot connect to the session bus", error);
    // A vanished bus is reported as a lost name, with a message, not a bare exit.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    const guint registration = register_manager(bus, service, &error);
    if (registration == 0)
        return fail("cannot export the manager", error);
    const guint owner = g_bus_own_name_on_connection(bus, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                     name_acquired_cb, name_lost_cb, &service, nullptr);
    g_main_loop_run(service.loop);
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, registration);
    // Releasing the name is a message: let it leave before the process does.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return service.status;
}

// The file of a "unix:path=..." address; the socket path is what the server
// creates, and what has to be cleared before and removed after.
bool socket_path_of(const char* address, std::string& path)
{
    const char* prefix = "unix:path=";
    if (!g_str_has_prefix(address, prefix) || strchr(address, ',') != nullptr)
        return false;
    g_autofree char* unescaped = g_uri_unescape_string(address + strlen(prefix), nullptr);
    if (unescaped == nullptr || !g_path_is_absolute(unescaped))
        return false;
    path = unescaped;
    return true;
}

// Only a refused connection, or a socket that has gone, says that no service
// listens there. One whose queue is full is too busy (or stopped) to accept,
// and alive; anything else cannot tell, and the socket is left to its owner.
bool someone_listens_on(const std::string& path)
{
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSocketConnection) connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
    return connection != nullptr
           || !(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)
                || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
}

// Makes the socket's directory, and clears a socket left behind by a service
// that died; a socket that still answers belongs to a running service.
bool prepare_socket_path(const std::string& path, GError** error)
{
    g_autofree char* parent = g_path_get_dirname(path.c_str());
    if (g_mkdir_with_parents(parent, 0755) != 0) {
        const int saved = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "cannot create %s: %s", parent,
                    g_strerror(saved));
        return false;
    }
    GStatBuf status;
    if (g_lstat(path.c_str(), &status) != 0)
        return true;
    if (!S_ISSOCK(status.st_mode)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "%s exists and is not a socket", path.c_str());
        return false;
    }
    if (someone_listens_on(path)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "another service is listening on %s",
                    path.c_str());
        return false;
    }
    if (g_unlink(path.c_str()) != 0) {
        const int saved = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "cannot remove %s: %s", path.c_str(),
                    g_strerror(saved));
        return false;
    }
    return true;
}

// EXTERNAL is the mechanism whose identity the kernel vouches for; the others
// would let a peer claim who it is.
gboolean allow_mechanism_cb(GDBusAuthObserver*, const char* mechanism, gpointer)
{
    return g_strcmp0(mechanism, "EXTERNAL") == 0;
}

bool admitted_user(GCredentials* credentials)
{
    if (credentials == nullptr)
        return false;
    const uid_t uid = g_credentials_get_unix_user(credentials, nullptr);
    return uid == getuid() || uid == 0;
}

gboolean authorize_peer_cb(GDBusAuthObserver*, GIOStream*, GCredentials* credentials, gpointer)
{
    return admitted_user(credentials);
}

void connection_closed_cb(GDBusConnection* connection, gboolean, GError*, gpointer data)
{
    g_ptr_array_remove(static_cast<Service*>(data)->connections, connection);
}

void admit_peer(Service& service, GDBusConnection* connection)
{
    g_autoptr(GError) error = nullptr;
    if (register_manager(connection, service, &error) == 0) {
        g_printerr("velmor-cgmanager: cannot export the manager to a peer: %s\n", error->message);
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        return;
    }
    if (service.connections->len >= kMaxPeers) {
        // Its close is reported later; it counts no more from now on.
        g_autoptr(GDBusConnection) idlest =
            static_cast<GDBusConnection*>(g_ptr_array_steal_index(service.connections, 0));
        g_dbus_connection_close(idlest, nullptr, nullptr, nullptr);
    }
    g_ptr_array_add(service.connections, g_object_ref(connection));
    g_signal_connect(connection, "closed", G_CALLBACK(connection_closed_cb), &service);
    g_dbus_connection_start_message_processing(connection);
}

/// A handshake under way: cancelled by its deadline, or by a newcomer.
struct Handshake {
    Service* service;
    GCancellable* cancellable = g_cancellable_new();
    GSource* deadline = g_timeout_source_new_seconds(kHandshakeSeconds);

    ~Handshake()
    {
        g_queue_remove(&service->handshakes, cancellable);
        g_source_destroy(deadline);
        g_source_unref(deadline);
        g_object_unref(cancellable);
    }
};

gboolean cancel_cb(gpointer cancellable)
{
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
    return G_SOURCE_REMOVE;
}

void handshake_done_cb(GObject*, GAsyncResult* result, gpointer data)
{
    const std::unique_ptr<Handshake> handshake(static_cast<Handshake*>(data));
    // A peer refused, silent past its deadline or ended by a newcomer has
    // nothing to be told: its connection is simply closed.
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_finish(result, nullptr);
    if (connection != nullptr)
        admit_peer(*handshake->service, connection);
}

void start_handshake(Service& service, GSocket* peer)
{
    if (g_queue_get_length(&service.handshakes) >= kMaxHandshakes)
        g_cancellable_cancel(static_cast<GCancellable*>(g_queue_pop_head(&service.handshakes)));
    auto* handshake = new Handshake{&service};
    g_queue_push_tail(&service.handshakes, handshake->cancellable);
    g_source_set_callback(handshake->deadline, cancel_cb, handshake->cancellable, nullptr);
    g_source_attach(handshake->deadline, nullptr);
    g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(peer);
    g_dbus_connection_new(G_IO_STREAM(stream), service.guid,
                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER
                                               | G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
                          service.observer, handshake->cancellable, handshake_done_cb, handshake);
}

gboolean accept_cb(GSocket*, GIOCondition, gpointer data);

void watch_listener(Service& service)
{
    g_autoptr(GSource) source = g_socket_create_source(service.listener, G_IO_IN, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(accept_cb), &service, nullptr);
    g_source_attach(source, nullptr);
}

gboolean resume_accepting_cb(gpointer data)
{
    watch_listener(*static_cast<Service*>(data));
    return G_SOURCE_REMOVE;
}

gboolean accept_cb(GSocket* listener, GIOCondition, gpointer data)
{
    auto& service = *static_cast<Service*>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSocket) peer = g_socket_accept(listener, nullptr, &error);
    if (peer == nullptr) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
            return G_SOURCE_CONTINUE;
        if (!service.accept_failing)
            g_printerr("velmor-cgmanager: cannot accept a peer: %s\n", error->message);
        service.accept_failing = true;
        g_timeout_add(kAcceptPauseMs, resume_accepting_cb, &service);
        return G_SOURCE_REMOVE;
    }
    service.accept_failing = false;
    // The kernel tells who connected before any handshake: other users are
    // turned away at once, at no cost.
    g_autoptr(GCredentials) credentials = g_socket_get_credentials(peer, nullptr);
    if (admitted_user(credentials))
        start_handshake(service, peer);
    return G_SOURCE_CONTINUE;
}

// The listening socket, only its owner's to connect to (and root's), whatever
// the umask: the service admits no one else anyway.
GSocket* listen_on(const std::string& path, GError** error)
{
    g_autoptr(GSocket) listener =
        g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, error);
    if (listener == nullptr)
        return nullptr;
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
    const mode_t umask_before = umask(0177);
    const bool bound = g_socket_bind(listener, address, FALSE, error);
    umask(umask_before);
    if (!bound || !g_socket_listen(listener, error))
        return nullptr;
    g_socket_set_blocking(listener, FALSE);
    return static_cast<GSocket*>(g_steal_pointer(&listener));
}

int serve_on_socket(Service& service, const char* address)
{
    std::string path;
    if (!socket_path_of(address, path)) {
        g_printerr("velmor-cgmanager: %s: only unix:path=/absolute/path addresses are supported\n", address);
        return 1;
    }
    g_autoptr(GError) error = nullptr;
    if (!prepare_socket_path(path, &error))
        return fail(address, error);
    g_autoptr(GSocket) listener = listen_on(path, &error);
    if (listener == nullptr)
        return fail(address, error);
    GStatBuf ours;
    const bool known = g_lstat(path.c_str(), &ours) == 0;

    g_autoptr(GDBusAuthObserver) observer = g_dbus_auth_observer_new();
    g_signal_connect(observer, "allow-mechanism", G_CALLBACK(allow_mechanism_cb), nullptr);
    g_signal_connect(observer, "authorize-authenticated-peer", G_CALLBACK(authorize_peer_cb), nullptr);
    g_autofree char* guid = g_dbus_generate_guid();
    g_autoptr(GPtrArray) connections = g_ptr_array_new_with_free_func(g_object_unref);
    service.connections = connections;
    service.listener = listener;
    service.guid = guid;
    service.observer = observer;
    watch_listener(service);
    announce_ready(service);

    g_main_loop_run(service.loop);
    // The listener's watch may hold the socket past this function: close it
    // here, so that what runs at exit has the descriptor it may need.
    g_socket_close(listener, nullptr);
    // Only our own socket goes: once it was removed, another service may
    // have made its own at the path.
    GStatBuf now;
    if (known && g_lstat(path.c_str(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino)
        g_unlink(path.c_str());
    return service.status;
}

}  // namespace

int main(int argc, char** argv)
{
    // GLib writes --help and its messages in the user's character set.
    setlocale(LC_ALL, "");
    gboolean session = FALSE;
    g_autofree char* address = nullptr;
    gboolean print_ready = FALSE;
    gboolean version = FALSE;
    const GOptionEntry entries[] = {
        {"session", 0, 0, G_OPTION_ARG_NONE, &session, "Serve on the session bus", nullptr},
        {"address", 0, 0, G_OPTION_ARG_STRING, &address, "Serve peers on this socket address (unix:path=...)",
         "ADDRESS"},
        {"print-ready", 0, 0, G_OPTION_ARG_NONE, &print_ready, "Print \"ready\" once calls are answered",
         nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
        {},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("- answer GetTasksRecursive");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        return fail("bad command line", error);
    if (version) {
        g_print("velmor-cgmanager %s\n", KESTRUN_VERSION);
        return 0;
    }
    if (argc != 1 || session == (address != nullptr)) {
        g_printerr("velmor-cgmanager: give either --session or --address ADDRESS\n");
        return 1;
    }

    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Service service;
    service.loop = loop;
    service.interface = node->interfaces[0];
    service.print_ready = print_ready;
    g_unix_signal_add(SIGTERM, stop_cb, loop);
    g_unix_signal_add(SIGINT, stop_cb, loop);

    return session ? serve_on_session_bus(service) : serve_on_socket(service, address);
}
