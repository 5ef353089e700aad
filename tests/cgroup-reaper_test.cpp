// cgroup-reaper as the job manager runs it: the built binary against a
// scripted cgroup manager. Every run that may send a signal happens inside a
// pid namespace of its own (with its own mount namespace, bus and victims), so
// that a fault such as kill(-1, SIGKILL) reaches nothing outside the test.

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// The reaper, the scripted manager and the probe are all run from the build directory's bin/.
const std::string bin_dir = std::string(KESTRUN_BUILD_DIR) + "/bin/";
// The bus name the scripted manager takes on the session bus and the client is told to look for.
const std::string manager_name = "org.linuxcontainers.cgmanager0_0";

// Shell functions every namespace script starts with. The script runs as a
// child of the namespace's init, so the reaper's parent is never pid 1, and
// when the script ends init ends and the kernel kills whatever is left.
const char prelude[] = R"sh(
set -u
cd "$WORK"

# Waits at most five seconds for a line matching $2 in file $1.
wait_for() {
    tries=0
    until grep -q -- "$2" "$1" 2> /dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then echo "no '$2' in $1" >&2; cat "$1" >&2; exit 1; fi
        sleep 0.05
    done
}

start_bus() {
    dbus-daemon --session --nofork --print-address > bus.address 2> bus.err &
    wait_for bus.address .
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 bus.address)
    export DBUS_SESSION_BUS_ADDRESS
}

# start_manager LABEL ARG...: the scripted manager, its calls in LABEL.calls,
# its output in LABEL.manager.
start_manager() {
    label=$1; shift
    "$MANAGER" --log "$label.calls" "$@" > "$label.manager" 2> "$label.manager-err" &
    manager=$!
    wait_for "$label.manager" '^ready$'
}

# The private socket's directory, on a tmpfs of this mount namespace.
private_socket_dir() {
    if ! mount -t tmpfs reaper-test /sys/fs/cgroup 2> mount.err || ! mkdir -p /sys/fs/cgroup/cgmanager; then
        echo "cannot mount a tmpfs over /sys/fs/cgroup: $(cat mount.err)" > skip
        exit 0
    fi
}

# run_reaper LABEL: LABEL.out, LABEL.err, LABEL.status and LABEL.ms (its time).
run_reaper() {
    start=$(date +%s%N)
    "$REAPER" > "$1.out" 2> "$1.err"
    echo $? > "$1.status"
    echo $(( ($(date +%s%N) - start) / 1000000 )) > "$1.ms"
}

# fate PID: "PID alive", or "PID ended STATUS" as this shell saw it end
# (137: killed by SIGKILL). A process just killed may take a moment to go.
fate() {
    for try in 1 2 3 4; do
        state=$(cut -d ' ' -f 3 "/proc/$1/stat" 2> /dev/null)
        if [ -z "$state" ] || [ "$state" = Z ]; then
            wait "$1"
            echo "$1 ended $?"
            return
        fi
        sleep 0.05
    done
    echo "$1 alive"
}
)sh";

// Strips spaces and newlines only, not tabs. Text of nothing but those makes find_first_not_of
// give npos and the result empty. Example: " 42\n" has first 1 and last 2, so substr(1, 2) gives
// "42".
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \n");
    const auto last = text.find_last_not_of(" \n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Splits on any whitespace by stream extraction, so "12 34\n" gives {"12", "34"} and empty text
// gives no words.
Lines words(const std::string& text)
{
    Lines result;
    std::istringstream stream(text);
    for (std::string word; stream >> word;)
        result.push_back(word);
    return result;
}

// An expected call log for a reaper that made the same request count times.
Lines repeated(const std::string& line, size_t count)
{
    return Lines(count, line);
}

// Concatenates the parts in order, for expected logs built sweep by sweep.
Lines joined(std::initializer_list<Lines> parts)
{
    Lines result;
    for (const auto& part : parts)
        result.insert(result.end(), part.begin(), part.end());
    return result;
}

// The line the reaper logs before each request to the manager. Its group is always '(none)' here,
// and its requests carry an empty group, as own_group_call shows.
std::string looking(const std::string& name)
{
    return "DEBUG: Looking for cg manager '" + name + "' group '(none)'";
}

std::string killing(const std::string& pid)
{
    return "DEBUG: Killing pid: " + pid;
}

// Logged when the client is told to use the session bus rather than the private socket.
const std::string on_session_bus = "DEBUG: Connecting to CG Manager on session bus";
// What the scripted manager records for each reaper sweep: the freezer controller with an empty
// group.
const std::string own_group_call = "GetTasksRecursive(\"freezer\", \"\")";

// Why this machine will not give us a pid namespace; empty when it will.
const std::string& namespace_refusal()
{
    // Probed once per test program. unshare exits 0 only when it can make a pid namespace with its
    // own /proc; otherwise the reason carries its status and its trimmed error text.
    static const std::string reason = [] {
        const RunResult r = run_program({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "true"},
                                        {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(5));
        if (r.status == 0)
            return std::string();
        return "unshare --pid --fork --mount-proc refused (status " + std::to_string(r.status) +
               "): " + trimmed(r.err);
    }();
    return reason;
}

class CgroupReaper : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        // Every test of this fixture runs its script in a pid namespace, so none runs where one
        // cannot be made.
        if (!namespace_refusal().empty())
            GTEST_SKIP() << namespace_refusal();
        // The reaper's debug messages are the trace the tests compare. G_MESSAGES_DEBUG=all turns
        // them on, and GLib's own along with them, which logged() drops again.
        env["G_MESSAGES_DEBUG"] = "all";
        // The prelude changes into WORK, so every file a script writes lands in the test's root,
        // where file() reads it.
        env["WORK"] = root;
        // The scripts reach the three binaries only through these variables.
        env["REAPER"] = bin_dir + "cgroup-reaper";
        env["MANAGER"] = bin_dir + "scripted-cgmanager";
        env["PROBE"] = bin_dir + "cgmanager-client-probe";
    }

    /// Runs body after the prelude as a shell script in new pid and mount
    /// namespaces; what it writes into the test's directory stays there.
    void in_namespace(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        const std::string script = root + "/script.sh";
        write_file(script, prelude + body);
        // The outer shell becomes the namespace's pid 1 and runs the script as its child, so the
        // reaper's parent is never pid 1. The outer shell also passes the script's exit status on.
        const RunResult r = run_program({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                         "/bin/sh \"$0\"; exit $?", script},
                                        env, timeout);
        // A timed-out run is reported first, with its output, because its status would not say
        // where it stopped.
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        // Without set -e the status is that of the script's last command or of an exit in the
        // prelude. private_socket_dir exits 0 after writing skip, so a refused tmpfs shows up
        // through socket_refusal rather than here.
        ASSERT_EQ(r.status, 0) << "the namespace script failed:\n" << r.out << r.err;
    }

    std::string file(const std::string& name) const { return read_file(root + "/" + name); }
    /// A file of GLib output, as "DEBUG: text" and "WARNING: text" lines,
    /// without GLib's own debug lines (G_MESSAGES_DEBUG=all shows them too).
    Lines logged(const std::string& name) const
    {
        Lines lines = log_lines(file(name));
        // The reaper's debug lines start with "DEBUG: ", while a line whose level follows a log
        // domain reads "<domain>-DEBUG: ". Only the latter are removed.
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& line) {
                                       return line.find("-DEBUG: ") != std::string::npos;
                                   }),
                    lines.end());
        return lines;
    }
    Lines file_lines(const std::string& name) const { return read_lines(root + "/" + name); }
    // std::stoi skips leading whitespace and stops at the newline echo adds; an empty file makes
    // it throw, which fails the test.
    int number(const std::string& name) const { return std::stoi(file(name)); }
    /// Why the private socket cannot be had here; empty when it can.
    std::string socket_refusal() const { return trimmed(file("skip")); }

    /// The lines fate prints for these pids ended by SIGKILL.
    static Lines killed(const Lines& pids)
    {
        // 137 is 128 plus SIGKILL's number 9, the status a shell's wait reports for a child killed
        // by that signal.
        Lines result;
        for (const auto& pid : pids)
            result.push_back(pid + " ended 137");
        return result;
    }
};

TEST(CgroupReaperExecutable, ExportsExactlyTheClientAndTheDesktopFileLookup)
{
    // nm -D --defined-only lists the dynamic symbols the binary defines. Lines of three fields
    // whose type is T (text) or W (weak) name functions, and only those are collected.
    const RunResult r = run_program({"/usr/bin/nm", "-D", "--defined-only", bin_dir + "cgroup-reaper"},
                                    {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> functions;
    std::istringstream stream(r.out);
    for (std::string line; std::getline(stream, line);) {
        const Lines fields = words(line);
        if (fields.size() == 3 && (fields[1] == "T" || fields[1] == "W"))
            functions.insert(fields[2]);
    }
    // An extra exported function, or a missing one, fails the comparison, and the whole nm output
    // is printed with it.
    EXPECT_EQ(functions, (std::set<std::string>{"cgmanager_context_quark", "cgroup_manager_connection",
                                                "cgroup_manager_unref", "pids_from_cgroup",
                                                "keyfile_for_appid", "verify_keyfile"}))
        << r.out;
}

TEST_F(CgroupReaper, ClientAsksForTheJobGroupAndLeavesTheSessionBusOpen)
{
    // The probe runs once with an app and an instance and once with the app alone, against a
    // manager that answers every request with pids 10, 20 and 30.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
start_manager probe --bus-name org.linuxcontainers.cgmanager0_0 "pids 10 20 30"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
"$PROBE" a b > job.out 2> job.err
"$PROBE" a > no-instance.out 2> no-instance.err
)sh"));
    // The probe's trace: the error quark's name, the bus chosen, whether the connection is shared,
    // the lookup, the pids in reverse of the manager's reply, and the connection's state after its
    // unref.
    const auto expected = [](const std::string& name, const std::string& group) {
        return Lines{"quark: CGMANAGER_CONTEXT",
                     on_session_bus,
                     "connection: shared",
                     "DEBUG: Looking for cg manager '" + name + "' group '" + group + "'",
                     "pids: 30 20 10",
                     "after unref: open"};
    };
    EXPECT_EQ(logged("job.out"), expected(manager_name, "harnwick/a-b"));
    // With one argument the group still ends in a dash; the instance part is simply empty.
    EXPECT_EQ(logged("no-instance.out"), expected(manager_name, "harnwick/a-"));
    EXPECT_EQ(file("job.err"), "");
    EXPECT_EQ(file("no-instance.err"), "");
    // The manager saw exactly the two groups, in the order they were asked for.
    EXPECT_EQ(file_lines("probe.calls"), (Lines{"GetTasksRecursive(\"freezer\", \"harnwick/a-b\")",
                                                "GetTasksRecursive(\"freezer\", \"harnwick/a-\")"}));
}

TEST_F(CgroupReaper, ClientClosesAPrivateConnection)
{
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
private_socket_dir
start_manager probe --address unix:path=/sys/fs/cgroup/cgmanager/sock "pids 10 20 30"
"$PROBE" a b > job.out 2> job.err
)sh"));
    // The skip check comes after the script, because private_socket_dir ends the script with
    // status 0 and leaves only the skip file behind.
    if (!socket_refusal().empty())
        GTEST_SKIP() << socket_refusal();
    // Without the session variable the client takes the private socket and names no manager.
    // Unlike the shared session connection above, this connection is closed by its unref.
    EXPECT_EQ(logged("job.out"), (Lines{"quark: CGMANAGER_CONTEXT", "connection: private",
                                        "DEBUG: Looking for cg manager '(none)' group 'harnwick/a-b'",
                                        "pids: 30 20 10", "after unref: closed"}));
    EXPECT_EQ(file("job.err"), "");
    EXPECT_EQ(file_lines("probe.calls"), Lines{"GetTasksRecursive(\"freezer\", \"harnwick/a-b\")"});
}

TEST_F(CgroupReaper, KillsThroughThePrivateSocket)
{
    // Two sleeps are the victims. The manager lists both once, then nothing, so the reaper sweeps
    // twice.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
private_socket_dir
sleep 30 & v1=$!
sleep 30 & v2=$!
echo $v1 $v2 > victims
start_manager private --address unix:path=/sys/fs/cgroup/cgmanager/sock "pids $v1 $v2" "pids"
run_reaper private
fate $v1 >> fates; fate $v2 >> fates
)sh"));
    if (!socket_refusal().empty())
        GTEST_SKIP() << socket_refusal();
    const Lines v = words(file("victims"));
    ASSERT_EQ(v.size(), 2u);
    // The victims are killed in reverse of the manager's order, and the sweep that killed is
    // followed by a second lookup.
    EXPECT_EQ(logged("private.out"), (Lines{looking("(none)"), killing(v[1]), killing(v[0]), looking("(none)")}));
    EXPECT_EQ(file("private.err"), "");
    EXPECT_EQ(number("private.status"), 0);
    EXPECT_EQ(file_lines("private.calls"), repeated(own_group_call, 2));
    // Both victims really died by SIGKILL; they were not merely dropped from the manager's list.
    EXPECT_EQ(file_lines("fates"), killed(v));
}

TEST_F(CgroupReaper, EmptySessionVariableStillMeansSessionBusAndAnEmptyReplyEndsAtOnce)
{
    // The session variable is exported set but empty, and the manager's only reply lists no pids.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
start_manager empty --bus-name org.linuxcontainers.cgmanager0_0 "pids"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS= VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
run_reaper empty
)sh"));
    // A set but empty variable still selects the session bus. An empty first reply ends the run
    // after one call, with no kill.
    EXPECT_EQ(logged("empty.out"), (Lines{on_session_bus, looking(manager_name)}));
    EXPECT_EQ(file("empty.err"), "");
    EXPECT_EQ(number("empty.status"), 0);
    EXPECT_EQ(file_lines("empty.calls"), Lines{own_group_call});
}

TEST_F(CgroupReaper, SessionBusThatNeverAnswersGivesUpAfterAboutASecond)
{
    // The session bus address points at the manager's mute socket. The bystander checks that a
    // reaper that gets no connection signals nothing.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
sleep 30 & bystander=$!
echo $bystander > bystander
start_manager mute --mute-socket "$WORK/mute.sock"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/mute.sock" VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1
run_reaper mute
fate $bystander > fates
)sh"));
    EXPECT_EQ(logged("mute.out"), Lines{on_session_bus});
    // The connection set-up, cancelled after about a second, reports GIO's cancellation text. The
    // reaper's check that it has a connection then fails as a precondition report.
    EXPECT_EQ(logged("mute.err"), (Lines{"WARNING: Unable to get cgmanager connection: Operation was cancelled",
                                         "CRITICAL: main: assertion 'cgmanager != NULL' failed"}));
    // A reaper without a connection ends with status 255.
    EXPECT_EQ(number("mute.status"), 255);
    // GLib moves a whole-second timer to a second's boundary, so it fires
    // between 0.75 and 1.75 seconds after it is set.
    EXPECT_GE(number("mute.ms"), 700);
    // The upper bound leaves room above 1.75 s for start-up and slow machines while still catching
    // an unbounded wait.
    EXPECT_LE(number("mute.ms"), 3000);
    EXPECT_EQ(file_lines("fates"), Lines{trimmed(file("bystander")) + " alive"});
}

TEST_F(CgroupReaper, PrivateSocketMissingOrNeverAnsweringEndsWith255)
{
    // The first reaper runs before any socket exists; the second runs against a manager that holds
    // the socket and never answers.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
private_socket_dir
run_reaper missing
start_manager mute --mute-socket /sys/fs/cgroup/cgmanager/sock
run_reaper mute
)sh"));
    if (!socket_refusal().empty())
        GTEST_SKIP() << socket_refusal();
    const std::string report = "CRITICAL: main: assertion 'cgmanager != NULL' failed";
    EXPECT_EQ(file("missing.out"), "");
    // A missing socket fails at once with the connect error, yet ends with the same report and 255
    // as the mute one.
    EXPECT_EQ(logged("missing.err"),
              (Lines{"WARNING: Unable to get cgmanager connection: Could not connect: No such file or directory",
                     report}));
    EXPECT_EQ(number("missing.status"), 255);

    EXPECT_EQ(file("mute.out"), "");
    EXPECT_EQ(logged("mute.err"), (Lines{"WARNING: Unable to get cgmanager connection: Operation was cancelled",
                                         report}));
    EXPECT_EQ(number("mute.status"), 255);
    // The mute socket costs about the same second as a mute session bus.
    EXPECT_GE(number("mute.ms"), 700);
    EXPECT_LE(number("mute.ms"), 3000);
}

TEST_F(CgroupReaper, SparesItselfItsParentAndItsProcessGroup)
{
    // The scripted manager writes the group member's pid on a "group-member <pid>" line of its
    // output, and sed pulls it out for fate.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
start_manager spared --bus-name org.linuxcontainers.cgmanager0_0 "pids caller parent group-member" "pids"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
run_reaper spared
sed -n 's/^group-member //p' spared.manager > member
fate "$(cat member)" > fates
)sh"));
    // No kill is logged: none of the three listed processes is signalled, and a sweep without a
    // kill ends the run after one call.
    EXPECT_EQ(logged("spared.out"), (Lines{on_session_bus, looking(manager_name)}));
    EXPECT_EQ(file("spared.err"), "");
    EXPECT_EQ(number("spared.status"), 0);
    EXPECT_EQ(file_lines("spared.calls"), Lines{own_group_call});
    const std::string member = trimmed(file("member"));
    // An empty member means the manager never printed it; its error output says why.
    ASSERT_FALSE(member.empty()) << file("spared.manager-err");
    EXPECT_EQ(file_lines("fates"), Lines{member + " alive"});
}

TEST_F(CgroupReaper, KillsInReverseReplyOrderAndAsksAgainAfterEverySweepThatKilled)
{
    // Four victims: the first reply lists three, the second lists the fourth, and the third, empty
    // reply ends the run.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
sleep 30 & v1=$!
sleep 30 & v2=$!
sleep 30 & v3=$!
sleep 30 & v4=$!
echo $v1 $v2 $v3 $v4 > victims
start_manager order --bus-name org.linuxcontainers.cgmanager0_0 "pids $v1 $v2 $v3" "pids $v4" "pids"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
run_reaper order
for v in $v1 $v2 $v3 $v4; do fate $v >> fates; done
)sh"));
    const Lines v = words(file("victims"));
    ASSERT_EQ(v.size(), 4u);
    // The three pids of the first reply are killed in reverse order (v3, v2, v1). A new lookup
    // then finds v4, and a last lookup finds nothing: three calls in all.
    EXPECT_EQ(logged("order.out"),
              (Lines{on_session_bus, looking(manager_name), killing(v[2]), killing(v[1]), killing(v[0]),
                     looking(manager_name), killing(v[3]), looking(manager_name)}));
    EXPECT_EQ(file("order.err"), "");
    EXPECT_EQ(number("order.status"), 0);
    EXPECT_EQ(file_lines("order.calls"), repeated(own_group_call, 3));
    EXPECT_EQ(file_lines("fates"), killed(v));
}

TEST_F(CgroupReaper, ManagerErrorOrWrongReplyTypeEndsTheSweepsWithStatus0)
{
    // Two managers on their own bus names: one answers with a D-Bus error, the other with a reply
    // of the wrong type. Each reaper runs in a subshell, so the two name exports do not mix.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
start_manager error --bus-name test.Failing "error org.linuxcontainers.cgmanager0_0.Failed no such cgroup"
start_manager wrong --bus-name test.WrongType "wrong-type"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1
(export VELMOR_KESTRUN_CG_MANAGER_NAME=test.Failing; run_reaper error)
(export VELMOR_KESTRUN_CG_MANAGER_NAME=test.WrongType; run_reaper wrong)
)sh"));
    EXPECT_EQ(logged("error.out"), (Lines{on_session_bus, looking("test.Failing")}));
    EXPECT_EQ(logged("error.err"),
              Lines{"WARNING: Unable to get PID list from cgroup manager: "
                    "GDBus.Error:org.linuxcontainers.cgmanager0_0.Failed: no such cgroup"});
    // A manager error is a warning, not a failure: the reaper exits 0 after its one call.
    EXPECT_EQ(number("error.status"), 0);
    EXPECT_EQ(file_lines("error.calls"), Lines{own_group_call});

    EXPECT_EQ(logged("wrong.out"), (Lines{on_session_bus, looking("test.WrongType")}));
    // GLib quotes with ‘ and ’; the reaper sets no locale, so GLib's log
    // writer, writing for the C locale, turns them into '?'.
    EXPECT_EQ(logged("wrong.err"),
              Lines{"WARNING: Unable to get PID list from cgroup manager: "
                    "Method ?GetTasksRecursive? returned type ?(s)?, but expected ?(ai)?"});
    // A reply of the wrong type is treated like an error: a warning, one call, and status 0.
    EXPECT_EQ(number("wrong.status"), 0);
    EXPECT_EQ(file_lines("wrong.calls"), Lines{own_group_call});
}

TEST_F(CgroupReaper, NeverSignalsZeroOrNegativeIds)
{
    // kill() would take 0 as the reaper's own group, -1 as every process in
    // this namespace, -leader as that leader's whole group.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
setsid sleep 30 & leader=$!
sleep 30 & bystander=$!
sleep 30 & victim=$!
echo $leader $bystander $victim > ids
start_manager invalid --bus-name org.linuxcontainers.cgmanager0_0 "pids $victim 0 -1 -$leader" "pids"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
run_reaper invalid
for pid in $leader $bystander $victim $manager; do fate $pid >> fates; done
)sh"));
    // The ids file holds the leader, the bystander and the victim, in that order.
    const Lines ids = words(file("ids"));
    ASSERT_EQ(ids.size(), 3u);
    const std::string& leader = ids[0];
    // The invalid ids are also taken in reverse of the reply (-leader, -1, 0) and only logged.
    // Then the one real victim is killed, and the next, empty reply ends the run.
    EXPECT_EQ(logged("invalid.out"),
              (Lines{on_session_bus, looking(manager_name), "DEBUG: Ignoring invalid pid: -" + leader,
                     "DEBUG: Ignoring invalid pid: -1", "DEBUG: Ignoring invalid pid: 0", killing(ids[2]),
                     looking(manager_name)}));
    EXPECT_EQ(file("invalid.err"), "");
    EXPECT_EQ(number("invalid.status"), 0);
    const Lines fates = file_lines("fates");
    ASSERT_EQ(fates.size(), 4u);
    // The leader's group, the bystander and the manager all survive, so neither the negative ids
    // nor 0 reached kill().
    EXPECT_EQ(fates[0], leader + " alive");
    EXPECT_EQ(fates[1], ids[1] + " alive");
    EXPECT_EQ(fates[2], ids[2] + " ended 137");
    // The manager's pid is not in the ids file, so only the text after its first space is
    // compared.
    EXPECT_EQ(fates[3].substr(fates[3].find(' ')), " alive") << "the scripted manager";
}

TEST_F(CgroupReaper, GivesUpWithAWarningOnIdsThatOutliveSigkillWithoutBusyLooping)
{
    // Pid 1 is this namespace's init, which no process inside may kill; no
    // process has pid 99999. The manager lists both for ever.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
start_manager stuck --bus-name org.linuxcontainers.cgmanager0_0 "pids 1 99999"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
run_reaper stuck
)sh",
                                         std::chrono::seconds(20)));
    // Both ids stay listed whatever the reaper does, so it stops with one warning after five
    // seconds and still exits 0.
    EXPECT_EQ(logged("stuck.err"), Lines{"WARNING: Giving up after 5 seconds: 2 pids still listed after SIGKILL"});
    EXPECT_EQ(number("stuck.status"), 0);
    // Five seconds, and at most one pause of 200 ms and a call after them.
    EXPECT_GE(number("stuck.ms"), 5000);
    // The 6500 ms bound leaves 1.5 s above the five seconds for that last pause, the last call and
    // start-up.
    EXPECT_LE(number("stuck.ms"), 6500);

    // Two sweeps at once (the first signals new ids), then pauses of 10, 20,
    // 40, 80 and 160 ms and 200 ms from then on: about 31 calls in 5 seconds.
    // A sweep loop without pauses makes thousands.
    const Lines calls = file_lines("stuck.calls");
    // Twenty to thirty-three calls accepts a pace near the 31 worked out above, and rejects an
    // unpaced loop.
    EXPECT_GE(calls.size(), 20u);
    EXPECT_LE(calls.size(), 33u);
    EXPECT_EQ(calls, repeated(own_group_call, calls.size()));
    Lines expected{on_session_bus};
    // Every call is followed by a lookup line and two kills, 99999 before 1, in reverse of the
    // reply, so the whole log follows from the number of calls.
    for (size_t i = 0; i < calls.size(); i++)
        expected = joined({expected, {looking(manager_name), killing("99999"), killing("1")}});
    EXPECT_EQ(logged("stuck.out"), expected);
}

TEST_F(CgroupReaper, PacedSweepsStillEndAtTheFirstThatSignalsNothing)
{
    // A killed process may stay listed for a moment; the sweeps that find it
    // again are paced but end as soon as it is gone.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
sleep 30 & victim=$!
echo $victim > victim
start_manager slow --bus-name org.linuxcontainers.cgmanager0_0 "pids $victim" "pids $victim" "pids $victim" "pids"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
run_reaper slow
fate $victim > fates
)sh"));
    // The victim stays listed for three replies and is gone from the fourth.
    const std::string victim = trimmed(file("victim"));
    const Lines sweep{looking(manager_name), killing(victim)};
    // Each of the first three sweeps finds and kills the victim again. The fourth, empty reply
    // ends the run with one more lookup and no kill.
    EXPECT_EQ(logged("slow.out"), joined({{on_session_bus}, sweep, sweep, sweep, {looking(manager_name)}}));
    EXPECT_EQ(file("slow.err"), "");
    EXPECT_EQ(number("slow.status"), 0);
    // Four calls: the paced sweeps ended at the first reply with nothing to signal, not at a time
    // limit.
    EXPECT_EQ(file_lines("slow.calls"), repeated(own_group_call, 4));
    // Two pauses, 10 and 20 ms.
    EXPECT_LT(number("slow.ms"), 1000);
    // The victim died by SIGKILL at the first sweep's kill; the later kills found it already dead
    // but still listed.
    EXPECT_EQ(file_lines("fates"), killed({victim}));
}

}  // namespace
