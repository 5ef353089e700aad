#include "launcher.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "desktop-entry.h"
#include "processes.h"
#include "session-bus.h"

namespace velmor {
namespace kestrun {

namespace {

// How long an instance that could not be recorded is given to end on SIGTERM,
// and then on SIGKILL.
constexpr int kEndGraceMilliseconds = 500;

// Runs in the new process before its program: a session of its own makes the
// whole tree it forks findable by session id, and out of reach of the
// terminal signals meant for whoever started it.
void new_session_cb(gpointer name)
{
    setsid();
    // Until the exec, so that a start that loses this pid can still find it.
    prctl(PR_SET_NAME, name);
}

void collect_pid_cb(GDesktopAppInfo*, GPid pid, gpointer pids)
{
    static_cast<std::vector<pid_t>*>(pids)->push_back(pid);
}

// GIO hands URIs to the Exec field codes (and makes paths of them for %f);
// a plain path is turned into a file URI first.
std::string to_uri(const std::string& url)
{
    if (g_uri_peek_scheme(url.c_str()) != nullptr)
        return url;
    g_autoptr(GFile) file = g_file_new_for_commandline_arg(url.c_str());
    g_autofree gchar* uri = g_file_get_uri(file);
    return uri;
}

// GIO puts the path of the file it loaded for %k; it loads none here, so the
// entry's own path goes in as GIO would put it, shell-quoted, with its '%'
// doubled so that none is taken for a field code.
std::string with_location(const std::string& exec, const std::string& path)
{
    g_autofree gchar* quoted = g_shell_quote(path.c_str());
    std::string location;
    for (const char* c = quoted; *c != '\0'; ++c)
        location += *c == '%' ? "%%" : std::string(1, *c);
    std::string expanded;
    for (size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '%' && i + 1 < exec.size()) {
            expanded += exec[i + 1] == 'k' ? location : exec.substr(i, 2);
            ++i;
        } else {
            expanded += exec[i];
        }
    }
    return expanded;
}

// GIO starts only a file whose first group is "Desktop Entry" and whose Type
// is Application. Our entries need neither, so the group is copied into a key
// file of its own, with Type=Application where the entry gives no Type, and
// %k on the Exec line replaced by path.
KeyFilePtr startable_entry(GKeyFile* entry, const std::string& path)
{
    KeyFilePtr copy(g_key_file_new());
    g_auto(GStrv) keys = g_key_file_get_keys(entry, desktop_entry::kEntryGroup, nullptr, nullptr);
    for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
        g_autofree gchar* value = g_key_file_get_value(entry, desktop_entry::kEntryGroup, *key, nullptr);
        g_key_file_set_value(copy.get(), desktop_entry::kEntryGroup, *key, value);
    }
    if (!g_key_file_has_key(copy.get(), desktop_entry::kEntryGroup, "Type", nullptr))
        g_key_file_set_string(copy.get(), desktop_entry::kEntryGroup, "Type", "Application");
    g_autofree gchar* exec = g_key_file_get_string(copy.get(), desktop_entry::kEntryGroup, "Exec", nullptr);
    if (exec != nullptr)
        g_key_file_set_string(copy.get(), desktop_entry::kEntryGroup, "Exec",
                              with_location(exec, path).c_str());
    return copy;
}

// Why GIO would not make an application of entry; it does not say itself.
std::string why_not_startable(GKeyFile* entry)
{
    g_autofree gchar* type = g_key_file_get_string(entry, desktop_entry::kEntryGroup, "Type", nullptr);
    if (g_strcmp0(type, "Application") != 0)
        return std::string("its Type is '") + (type != nullptr ? type : "") + "', not 'Application'";
    return "the program its Exec (or TryExec) line names is not installed";
}

// Ends every process of the instance, politely first; returns once none is
// left, or after a bound whatever is left (a process stuck in the kernel).
void end_instance(const processes::InstanceTie& tie)
{
    const gint64 began = g_get_monotonic_time();
    const gint64 polite = began + kEndGraceMilliseconds * 1000;
    const gint64 deadline = polite + kEndGraceMilliseconds * 1000;
    bool terminated = false;
    for (;;) {
        const std::vector<processes::Process> members = processes::members(tie);
        const gint64 now = g_get_monotonic_time();
        if (members.empty() || now >= deadline)
            return;
        // SIGTERM once to each; whatever is still there after the grace, or
        // forked since, gets SIGKILL.
        if (!terminated || now >= polite)
            for (const processes::Process& process : members)
                processes::send_signal(process, terminated ? SIGKILL : SIGTERM);
        terminated = true;
        g_usleep(10 * 1000);
    }
}

// The name a new process takes between its fork and its exec, from the
// instance's token: until its program runs, the token is not yet in its
// environment.
std::string spawn_name(const std::string& token)
{
    return "ks-" + token.substr(0, 12);
}

// True when process pid is one that token's start made: its program runs with
// the token, or it is still on its way to it.
bool spawned_for(pid_t pid, const std::string& token)
{
    if (processes::carries_token(pid, token))
        return true;
    g_autofree gchar* path = g_strdup_printf("/proc/%d/comm", static_cast<int>(pid));
    g_autofree gchar* name = nullptr;
    return g_file_get_contents(path, &name, nullptr, nullptr) && g_strchomp(name) == spawn_name(token);
}

// Ends what a failed start spawned but got no pid back for: GLib's spawn can
// start the program and then fail to hand its pid over, and reports that
// before the program has run. A failed start spawns at most one such, so it
// is looked for until it is found and ended, or for a bound.
void end_unrecorded(const std::string& token, const std::vector<InstanceRecord>& records)
{
    const gint64 deadline = g_get_monotonic_time() + kEndGraceMilliseconds * 1000;
    for (;;) {
        for (const processes::Process& process : processes::all()) {
            if (!process.alive || !spawned_for(process.pid, token)
                || std::any_of(records.begin(), records.end(), [&process](const InstanceRecord& r) {
                       return r.primary_pid == process.session;
                   }))
                continue;
            // A leader that has gone leaves its session to the token alone;
            // one not of this start (the process has not left its starter's
            // session yet) is not ours to end, only the process is.
            const std::optional<processes::Process> leader = processes::lookup(process.session);
            if (leader && !spawned_for(leader->pid, token))
                processes::send_signal(process, SIGKILL);
            else
                end_instance({process.session, leader ? leader->start_time : 0, token});
            return;
        }
        if (g_get_monotonic_time() >= deadline)
            return;
        g_usleep(10 * 1000);
    }
}

}  // namespace

std::vector<InstanceRecord> launch_and_record(const LaunchRequest& request)
{
    // Nothing starts that could not be recorded.
    usable_records_dir();
    const KeyFilePtr entry = startable_entry(request.entry, request.source);
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_keyfile(entry.get());
    if (info == nullptr)
        throw std::runtime_error("Cannot start '" + request.app_id + "' from '" + request.source
                                 + "': " + why_not_startable(entry.get()));

    // The program learns whom it runs for from its environment: the Exec
    // field codes have no code for it.
    g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
    g_app_launch_context_setenv(context, "VELMOR_KESTRUN_APP_ID", request.app_id.c_str());
    // What the instance forks inherits the token, which keeps it ours once
    // its primary process has gone and that pid may lead a stranger's session.
    const std::string token = processes::new_token();
    g_app_launch_context_setenv(context, processes::kTokenVariable, token.c_str());
    if (!request.helper_type.empty())
        g_app_launch_context_setenv(context, "VELMOR_KESTRUN_HELPER_TYPE", request.helper_type.c_str());

    std::vector<std::string> uris;
    for (const std::string& url : request.urls) {
        // GIO hands each URI on as a D-Bus string, which must be UTF-8; it
        // would complain only after the program had started.
        if (!g_utf8_validate(url.data(), url.size(), nullptr)) {
            g_autofree gchar* shown = g_strescape(url.c_str(), nullptr);
            throw std::runtime_error("Cannot start '" + request.app_id + "': the URL '" + shown
                                     + "' is not UTF-8");
        }
        uris.push_back(to_uri(url));
    }
    g_autoptr(GList) uri_list = nullptr;
    for (auto uri = uris.rbegin(); uri != uris.rend(); ++uri)
        // GIO takes a list of mutable strings but only reads them.
        uri_list = g_list_prepend(uri_list, const_cast<char*>(uri->c_str()));

    // The start may wait on the outside world (GIO asks the session bus),
    // so no lock is held across it. GIO takes the shared session bus with no
    // time limit: taken here within one, it is ready when GIO asks; a bus that
    // does not answer in time would hold GIO for ever, so nothing is started.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = session_bus_within_timeout(&error);
    if (bus == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        throw std::runtime_error("Cannot start '" + request.app_id + "': the session bus does not answer");
    g_clear_error(&error);
    std::vector<pid_t> pids;
    const std::string name = spawn_name(token);
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, uri_list, context, G_SPAWN_SEARCH_PATH, new_session_cb, const_cast<char*>(name.c_str()),
        collect_pid_cb, &pids, &error);

    // What did start is recorded even when a later spawn of the same request
    // failed: it runs, so it must be found and stoppable.
    std::vector<InstanceRecord> records;
    for (const pid_t pid : pids) {
        InstanceRecord record;
        record.app_id = request.app_id;
        record.helper_type = request.helper_type;
        record.multiple_instances = request.multiple_instances;
        record.has_urls = !request.urls.empty();
        record.primary_pid = pid;
        record.token = token;
        // Unreadable only when the program has already ended and been reaped;
        // start time 0 then leaves what it forked to the token.
        if (const std::optional<processes::Process> primary = processes::lookup(pid))
            record.start_time = primary->start_time;
        records.push_back(std::move(record));
    }
    size_t written = 0;
    try {
        if (!records.empty()) {
            const RecordsLock lock;
            for (; written < records.size(); ++written)
                write_record(lock, records[written]);
        }
    } catch (const std::runtime_error&) {
        // An instance nobody can find could not be stopped either: all it
        // has forked by now goes with it.
        for (size_t i = written; i < records.size(); ++i)
            end_instance(records[i].tie());
        if (!launched)
            end_unrecorded(token, {records.begin(), records.begin() + written});
        throw;
    }
    if (!launched) {
        end_unrecorded(token, records);
        throw std::runtime_error("Cannot start '" + request.app_id + "' from '" + request.source
                                 + "': " + error->message);
    }
    if (records.empty())
        throw std::runtime_error("Cannot start '" + request.app_id + "' from '" + request.source
                                 + "': no process was started");
    return records;
}

}  // namespace kestrun
}  // namespace velmor
