// scripted-cgmanager: a cgroup manager that answers GetTasksRecursive as a
// test tells it to, and logs every call it receives.
//
//   scripted-cgmanager (--bus-name NAME | --address ADDRESS | --mute-socket PATH)
//                      [--log FILE] [--script FILE] [REPLY...]
//
// --bus-name owns NAME on the session bus; --address serves peer-to-peer
// connections on a D-Bus server address; --mute-socket listens on a unix
// socket and never accepts, so a client's handshake waits for ever.
//
// The script is the lines of the --script file (blank lines and lines
// starting with '#' left out), then the REPLY arguments; the n-th call gets
// the n-th reply, calls after the last get the last. A reply is one of
//   pids [ID...]         the ids in this order; an ID is a number, "caller"
//                        (the caller's pid), "parent" (its parent's),
//                        "parent-thread" (a thread of the parent other than
//                        its first, printed as "parent-thread TID") or
//                        "group-member" (a `sleep 30` started in the caller's
//                        process group, its pid printed as "group-member PID")
//   error NAME MESSAGE   the D-Bus error NAME with MESSAGE
//   wrong-type           a reply of type (s) instead of (ai)
//   silent               no reply at all
//
// Each call appends `GetTasksRecursive("CONTROLLER", "GROUP")` to the log.
// "ready" is printed once it listens; SIGTERM ends it with status 0.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>

namespace {

constexpr char object_path[] = "/org/linuxcontainers/cgmanager";
constexpr char interface_xml[] =
    "<node>"
    "  <interface name='org.linuxcontainers.cgmanager0_0'>"
    "    <method name='GetTasksRecursive'>"
    "      <arg type='s' name='controller' direction='in'/>"
    "      <arg type='s' name='cgroup' direction='in'/>"
    "      <arg type='ai' name='pids' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

/// One scripted reply: its kind (the first word) and the rest of its line.
struct Reply {
    std::string kind;
    std::string rest;
};

struct Manager {
    std::vector<Reply> script;
    std::string log_path;
    size_t calls = 0;
    GDBusInterfaceInfo* interface = nullptr;
    GMainLoop* loop = nullptr;
    /// Peer-to-peer connections, kept open until the end.
    GPtrArray* peers = nullptr;
    /// The group members started so far, ended with the manager.
    GPtrArray* members = nullptr;
    int status = 0;
};

bool parse_reply(const std::string& line, Reply& reply, GError** error)
{
    g_autofree gchar* stripped = g_strstrip(g_strdup(line.c_str()));
    char* space = std::strchr(stripped, ' ');
    reply.kind = space ? std::string(stripped, space - stripped) : std::string(stripped);
    reply.rest = space ? g_strchug(space) : "";
    if (reply.kind == "pids") {
        g_auto(GStrv) words = g_strsplit_set(reply.rest.c_str(), " \t", -1);
        for (char** word = words; *word; word++) {
            if (**word == '\0' || !std::strcmp(*word, "caller") || !std::strcmp(*word, "parent")
                || !std::strcmp(*word, "parent-thread") || !std::strcmp(*word, "group-member"))
                continue;
            if (!g_ascii_string_to_signed(*word, 10, G_MININT32, G_MAXINT32, nullptr, error))
                return false;
        }
        return true;
    }
    if (reply.kind == "error" && std::strchr(reply.rest.c_str(), ' '))
        return true;
    if ((reply.kind == "wrong-type" || reply.kind == "silent") && reply.rest.empty())
        return true;
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "not a reply: '%s'", line.c_str());
    return false;
}

/// The field of /proc/PID/stat `after` places after the command name
/// (1: parent, 2: process group); -1 when there is none.
pid_t stat_field(pid_t pid, int after)
{
    g_autofree gchar* path = g_strdup_printf("/proc/%d/stat", pid);
    g_autofree gchar* contents = nullptr;
    if (!g_file_get_contents(path, &contents, nullptr, nullptr))
        return -1;
    // The command name may hold spaces and parentheses; it ends at the last ')'.
    const char* end_of_name = std::strrchr(contents, ')');
    if (!end_of_name)
        return -1;
    g_auto(GStrv) fields = g_strsplit(end_of_name + 2, " ", after + 2);
    if (g_strv_length(fields) < guint(after + 1))
        return -1;
    return pid_t(g_ascii_strtoll(fields[after], nullptr, 10));
}

pid_t caller_pid(GDBusConnection* connection, const char* sender)
{
    if (!sender) {
        GCredentials* credentials = g_dbus_connection_get_peer_credentials(connection);
        return credentials ? g_credentials_get_unix_pid(credentials, nullptr) : -1;
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    guint32 pid = 0;
    if (!reply)
        return -1;
    g_variant_get(reply, "(u)", &pid);
    return pid_t(pid);
}

void join_group(gpointer group)
{
    setpgid(0, GPOINTER_TO_INT(group));
}

/// Starts a process in the given process group; its pid, or -1.
pid_t start_group_member(Manager& manager, pid_t group)
{
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_child_setup(launcher, join_group, GINT_TO_POINTER(group), nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) member = g_subprocess_launcher_spawn(launcher, &error, "sleep", "30", nullptr);
    if (!member) {
        g_printerr("scripted-cgmanager: cannot start a group member: %s\n", error->message);
        return -1;
    }
    const pid_t pid = pid_t(g_ascii_strtoll(g_subprocess_get_identifier(member), nullptr, 10));
    g_ptr_array_add(manager.members, g_object_ref(member));
    // setpgid fails outside the caller's session: a member elsewhere would prove nothing.
    if (getpgid(pid) != group) {
        g_printerr("scripted-cgmanager: group member %d did not join process group %d\n", pid, group);
        return -1;
    }
    g_print("group-member %d\n", pid);
    return pid;
}

/// A thread of process pid other than its first; -1 when it has none.
pid_t other_thread(pid_t pid)
{
    g_autofree gchar* path = g_strdup_printf("/proc/%d/task", pid);
    g_autoptr(GDir) tasks = g_dir_open(path, 0, nullptr);
    while (const gchar* name = tasks ? g_dir_read_name(tasks) : nullptr) {
        const pid_t thread = pid_t(g_ascii_strtoll(name, nullptr, 10));
        if (thread != pid) {
            g_print("parent-thread %d\n", thread);
            return thread;
        }
    }
    g_printerr("scripted-cgmanager: process %d has no second thread\n", pid);
    return -1;
}

/// The id a word of a pids reply stands for; false when it cannot be had.
bool resolve_id(Manager& manager, const char* word, GDBusConnection* connection, const char* sender,
                pid_t& id)
{
    if (!std::strcmp(word, "caller")) {
        id = caller_pid(connection, sender);
    } else if (!std::strcmp(word, "parent")) {
        id = stat_field(caller_pid(connection, sender), 1);
    } else if (!std::strcmp(word, "parent-thread")) {
        id = other_thread(stat_field(caller_pid(connection, sender), 1));
    } else if (!std::strcmp(word, "group-member")) {
        id = start_group_member(manager, stat_field(caller_pid(connection, sender), 2));
    } else {
        // Any number, 0 and negative ones included: the script checked them.
        id = pid_t(g_ascii_strtoll(word, nullptr, 10));
        return true;
    }
    return id > 0;
}

void reply_with_pids(Manager& manager, const Reply& reply, GDBusConnection* connection, const char* sender,
                     GDBusMethodInvocation* invocation)
{
    g_auto(GVariantBuilder) ids = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("ai"));
    g_auto(GStrv) words = g_strsplit_set(reply.rest.c_str(), " \t", -1);
    for (char** word = words; *word; word++) {
        pid_t id = 0;
        if (**word == '\0')
            continue;
        if (!resolve_id(manager, *word, connection, sender, id)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.linuxcontainers.cgmanager0_0.Failed",
                                                       "the scripted manager could not resolve its reply");
            return;
        }
        g_variant_builder_add(&ids, "i", gint32(id));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &ids));
}

void append_to_log(const Manager& manager, const char* controller, const char* group)
{
    if (manager.log_path.empty())
        return;
    FILE* log = std::fopen(manager.log_path.c_str(), "a");
    if (!log)
        return;
    std::fprintf(log, "GetTasksRecursive(\"%s\", \"%s\")\n", controller, group);
    std::fclose(log);
}

void method_call_cb(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                    const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data)
{
    auto& manager = *static_cast<Manager*>(user_data);
    const gchar* controller = nullptr;
    const gchar* group = nullptr;
    g_variant_get(parameters, "(&s&s)", &controller, &group);
    append_to_log(manager, controller, group);
    const Reply& reply = manager.script[std::min(manager.calls, manager.script.size() - 1)];
    manager.calls++;

    if (reply.kind == "pids") {
        reply_with_pids(manager, reply, connection, sender, invocation);
    } else if (reply.kind == "error") {
        const std::string name = reply.rest.substr(0, reply.rest.find(' '));
        const std::string message = reply.rest.substr(reply.rest.find(' ') + 1);
        g_dbus_method_invocation_return_dbus_error(invocation, name.c_str(), message.c_str());
    } else if (reply.kind == "wrong-type") {
        // Sent by hand: the invocation would refuse a value that contradicts the interface.
        g_autoptr(GDBusMessage) message =
            g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
        g_dbus_message_set_body(message, g_variant_new("(s)", "not a list"));
        g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(invocation);
    } else {
        // silent: the caller waits until its own time-out.
        g_object_unref(invocation);
    }
}

const GDBusInterfaceVTable vtable = {method_call_cb, nullptr, nullptr, {}};

bool export_manager(Manager& manager, GDBusConnection* connection, GError** error)
{
    return g_dbus_connection_register_object(connection, object_path, manager.interface, &vtable, &manager,
                                             nullptr, error)
           != 0;
}

void announce_ready()
{
    g_print("ready\n");
    std::fflush(stdout);
}

void bus_acquired_cb(GDBusConnection* connection, const gchar*, gpointer user_data)
{
    auto& manager = *static_cast<Manager*>(user_data);
    g_autoptr(GError) error = nullptr;
    if (!export_manager(manager, connection, &error)) {
        g_printerr("scripted-cgmanager: %s\n", error->message);
        manager.status = 1;
        g_main_loop_quit(manager.loop);
    }
}

void name_acquired_cb(GDBusConnection*, const gchar*, gpointer)
{
    announce_ready();
}

void name_lost_cb(GDBusConnection*, const gchar* name, gpointer user_data)
{
    auto& manager = *static_cast<Manager*>(user_data);
    g_printerr("scripted-cgmanager: cannot own %s on the session bus\n", name);
    manager.status = 1;
    g_main_loop_quit(manager.loop);
}

gboolean new_connection_cb(GDBusServer*, GDBusConnection* connection, gpointer user_data)
{
    auto& manager = *static_cast<Manager*>(user_data);
    g_autoptr(GError) error = nullptr;
    if (!export_manager(manager, connection, &error)) {
        g_printerr("scripted-cgmanager: %s\n", error->message);
        return FALSE;
    }
    g_ptr_array_add(manager.peers, g_object_ref(connection));
    return TRUE;
}

gboolean quit_cb(gpointer user_data)
{
    g_main_loop_quit(static_cast<GMainLoop*>(user_data));
    return G_SOURCE_REMOVE;
}

int fail(const char* message)
{
    g_printerr("scripted-cgmanager: %s\n", message);
    return 2;
}

bool read_script(const char* path, std::vector<std::string>& lines, GError** error)
{
    g_autofree gchar* contents = nullptr;
    if (!g_file_get_contents(path, &contents, nullptr, error))
        return false;
    g_auto(GStrv) all = g_strsplit(contents, "\n", -1);
    for (char** line = all; *line; line++) {
        g_autofree gchar* stripped = g_strstrip(g_strdup(*line));
        if (*stripped != '\0' && *stripped != '#')
            lines.emplace_back(stripped);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    g_autofree gchar* bus_name = nullptr;
    g_autofree gchar* address = nullptr;
    g_autofree gchar* mute_socket = nullptr;
    g_autofree gchar* log_path = nullptr;
    g_autofree gchar* script_path = nullptr;
    const GOptionEntry entries[] = {
        {"bus-name", 0, 0, G_OPTION_ARG_STRING, &bus_name, "Own NAME on the session bus", "NAME"},
        {"address", 0, 0, G_OPTION_ARG_STRING, &address, "Serve peer-to-peer on ADDRESS", "ADDRESS"},
        {"mute-socket", 0, 0, G_OPTION_ARG_FILENAME, &mute_socket, "Listen on PATH, never answer", "PATH"},
        {"log", 0, 0, G_OPTION_ARG_FILENAME, &log_path, "Append each call to FILE", "FILE"},
        {"script", 0, 0, G_OPTION_ARG_FILENAME, &script_path, "Read replies from FILE", "FILE"},
        {},
    };
    g_autoptr(GOptionContext) options = g_option_context_new("[REPLY...]");
    g_option_context_add_main_entries(options, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(options, &argc, &argv, &error))
        return fail(error->message);
    if (!!bus_name + !!address + !!mute_socket != 1)
        return fail("give one of --bus-name, --address and --mute-socket");

    Manager manager;
    manager.log_path = log_path ? log_path : "";
    std::vector<std::string> lines;
    if (script_path && !read_script(script_path, lines, &error))
        return fail(error->message);
    lines.insert(lines.end(), argv + 1, argv + argc);
    for (const auto& line : lines) {
        Reply reply;
        if (!parse_reply(line, reply, &error))
            return fail(error->message);
        manager.script.push_back(reply);
    }
    if (manager.script.empty() && !mute_socket)
        return fail("no replies given");

    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    manager.interface = node->interfaces[0];
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    manager.loop = loop;
    g_autoptr(GPtrArray) peers = g_ptr_array_new_with_free_func(g_object_unref);
    manager.peers = peers;
    g_autoptr(GPtrArray) members = g_ptr_array_new_with_free_func(g_object_unref);
    manager.members = members;
    g_unix_signal_add(SIGTERM, quit_cb, loop);

    guint owner = 0;
    g_autoptr(GDBusServer) server = nullptr;
    g_autoptr(GSocket) socket = nullptr;
    if (bus_name) {
        owner = g_bus_own_name(G_BUS_TYPE_SESSION, bus_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                               bus_acquired_cb, name_acquired_cb, name_lost_cb, &manager, nullptr);
    } else if (address) {
        g_autofree gchar* guid = g_dbus_generate_guid();
        server = g_dbus_server_new_sync(address, G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, &error);
        if (!server)
            return fail(error->message);
        g_signal_connect(server, "new-connection", G_CALLBACK(new_connection_cb), &manager);
        g_dbus_server_start(server);
        announce_ready();
    } else {
        socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
        g_autoptr(GSocketAddress) path = g_unix_socket_address_new(mute_socket);
        if (!socket || !g_socket_bind(socket, path, FALSE, &error) || !g_socket_listen(socket, &error))
            return fail(error->message);
        announce_ready();
    }

    g_main_loop_run(loop);

    if (owner)
        g_bus_unown_name(owner);
    if (server)
        g_dbus_server_stop(server);
    for (guint i = 0; i < members->len; i++)
        g_subprocess_force_exit(G_SUBPROCESS(members->pdata[i]));
    return manager.status;
}
