// cgroup-reaper as the job manager runs it: the built binary against a
// scripted cgroup manager. Every run that may send a signal happens inside a
// pid namespace of its own (with its own mount namespace, bus and victims), so
// that a fault such as kill(-1, SIGKILL) reaches nothing outside the test.

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

const std::string bin_dir = std::string(KESTRUN_BUILD_DIR) + "/bin/";
const std::string manager_name = "org.linuxcontainers.cgmanager0_0";

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \n");
    const auto last = text.find_last_not_of(" \n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

Lines words(const std::string& text)
{
    Lines result;
    std::istringstream stream(text);
    for (std::string word; stream >> word;)
        result.push_back(word);
    return result;
}

Lines repeated(const std::string& line, size_t count)
{
    return Lines(count, line);
}

Lines joined(std::initializer_list<Lines> parts)
{
    Lines result;
    for (const auto& part : parts)
        result.insert(result.end(), part.begin(), part.end());
    return result;
}

std::string looking(const std::string& name)
{
    return "DEBUG: Looking for cg manager '" + name + "' group '(none)'";
}

std::string killing(const std::string& pid)
{
    return "DEBUG: Killing pid: " + pid;
}

const std::string on_session_bus = "DEBUG: Connecting to CG Manager on session bus";
const std::string own_group_call = "GetTasksRecursive(\"freezer\", \"\")";

/// Removes cgroups of a test and every group below them, the deepest first,
/// when it goes out of scope. The script removes its groups itself; this is
/// for a script the harness had to kill, whose namespace's tasks then take a
/// moment to leave the groups.
class CgroupsRemovedAtEnd {
public:
    explicit CgroupsRemovedAtEnd(std::vector<std::string> tops) : tops_(std::move(tops)) {}
    ~CgroupsRemovedAtEnd()
    {
        for (const auto& top : tops_)
            remove_tree(top);
    }
    CgroupsRemovedAtEnd(const CgroupsRemovedAtEnd&) = delete;
    CgroupsRemovedAtEnd& operator=(const CgroupsRemovedAtEnd&) = delete;

private:
    static void remove_tree(const std::string& group)
    {
        g_autoptr(GDir) dir = g_dir_open(group.c_str(), 0, nullptr);
        if (!dir)
            return;
        while (const char* entry = g_dir_read_name(dir)) {
            const std::string below = group + "/" + entry;
            if (g_file_test(below.c_str(), G_FILE_TEST_IS_DIR))
                remove_tree(below);
        }
        for (int attempt = 0; attempt < 100 && rmdir(group.c_str()) != 0 && errno == EBUSY; ++attempt)
            g_usleep(10000);
    }

    std::vector<std::string> tops_;
};

// Why this machine will not give us a pid namespace; empty when it will.
const std::string& namespace_refusal()
{
    static const std::string reason = [] {
        const RunResult r = run_program({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "true"},
                                        {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(5));
        if (r.status == 0)
            return std::string();
        return "unshare --pid --fork --mount-proc refused (status " + std::to_string(r.status)
               + "): " + trimmed(r.err);
    }();
    return reason;
}

class CgroupReaper : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        if (!namespace_refusal().empty())
            GTEST_SKIP() << namespace_refusal();
        env["G_MESSAGES_DEBUG"] = "all";
        env["WORK"] = root;
        env["REAPER"] = bin_dir + "cgroup-reaper";
        env["MANAGER"] = std::string(KESTRUN_TEST_PROGRAM_DIR) + "/scripted-cgmanager";
        env["PROBE"] = std::string(KESTRUN_TEST_PROGRAM_DIR) + "/cgmanager-client-probe";
        env["CGMANAGER"] = bin_dir + "velmor-cgmanager";
        env["THREADED_PARENT"] = std::string(KESTRUN_TEST_PROGRAM_DIR) + "/threaded-parent";
        env["PRELUDE"] = std::string(KESTRUN_SUPPORT_DIR) + "/reaper-prelude.sh";
    }

    /// Runs body after the prelude (support/reaper-prelude.sh) as a shell script in
    /// new pid and mount namespaces; what it writes into the test's directory stays there.
    void in_namespace(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        const std::string script = root + "/script.sh";
        write_file(script, ". \"$PRELUDE\"\n" + body);
        const RunResult r = run_program({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh",
                                         "-c", "/bin/sh \"$0\"; exit $?", script},
                                        env, timeout);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        ASSERT_EQ(r.status, 0) << "the namespace script failed:\n" << r.out << r.err;
    }

    std::string file(const std::string& name) const { return read_file(root + "/" + name); }
    /// A file of GLib output, as "DEBUG: text" and "WARNING: text" lines,
    /// without GLib's own debug lines (G_MESSAGES_DEBUG=all shows them too).
    Lines logged(const std::string& name) const
    {
        Lines lines = log_lines(file(name));
        lines.erase(std::remove_if(
                        lines.begin(), lines.end(),
                        [](const std::string& line) { return line.find("-DEBUG: ") != std::string::npos; }),
                    lines.end());
        return lines;
    }
    Lines file_lines(const std::string& name) const { return read_lines(root + "/" + name); }
    int number(const std::string& name) const { return std::stoi(file(name)); }
    /// What the reaper's run label left: its logged() output, one line each,
    /// its standard error and its status (-1 when it wrote none).
    RunResult reaper_run(const std::string& label) const
    {
        RunResult r;
        r.out = text_of(logged(label + ".out"));
        r.err = file(label + ".err");
        if (!file(label + ".status").empty())
            r.status = number(label + ".status");
        return r;
    }
    /// Why the script skipped its work (the private socket or a real cgroup
    /// cannot be had here); empty when it did not.
    std::string refusal() const { return trimmed(file("skip")); }

    /// The ids a run's "Killing pid" lines name.
    std::set<std::string> signalled(const std::string& label) const
    {
        std::set<std::string> ids;
        for (const auto& line : logged(label + ".out"))
            if (line.rfind("DEBUG: Killing pid: ", 0) == 0)
                ids.insert(line.substr(line.rfind(' ') + 1));
        return ids;
    }

    /// The lines fate prints for these pids ended by SIGKILL.
    static Lines killed(const Lines& pids)
    {
        Lines result;
        for (const auto& pid : pids)
            result.push_back(pid + " ended 137");
        return result;
    }
};

TEST(CgroupReaperExecutable, ExportsExactlyTheClientAndTheDesktopFileLookup)
{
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
    EXPECT_EQ(functions, (std::set<std::string>{"cgmanager_context_quark", "cgroup_manager_connection",
                                                "cgroup_manager_unref", "pids_from_cgroup",
                                                "keyfile_for_appid", "verify_keyfile"}))
        << r.out;
}

TEST_F(CgroupReaper, ClientAsksForTheJobGroupAndLeavesTheSessionBusOpen)
{
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
start_manager probe --bus-name org.linuxcontainers.cgmanager0_0 "pids 10 20 30"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
"$PROBE" a b > job.out 2> job.err
"$PROBE" a > no-instance.out 2> no-instance.err
)sh"));
    const auto expected = [](const std::string& name, const std::string& group) {
        return Lines{
            "quark: CGMANAGER_CONTEXT", on_session_bus,
            "connection: shared",       "DEBUG: Looking for cg manager '" + name + "' group '" + group + "'",
            "pids: 30 20 10",           "after unref: open"};
    };
    EXPECT_EQ(logged("job.out"), expected(manager_name, "harnwick/a-b"));
    EXPECT_EQ(logged("no-instance.out"), expected(manager_name, "harnwick/a-"));
    EXPECT_EQ(file("job.err"), "");
    EXPECT_EQ(file("no-instance.err"), "");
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
    if (!refusal().empty())
        GTEST_SKIP() << refusal();
    EXPECT_EQ(logged("job.out"), (Lines{"quark: CGMANAGER_CONTEXT", "connection: private",
                                        "DEBUG: Looking for cg manager '(none)' group 'harnwick/a-b'",
                                        "pids: 30 20 10", "after unref: closed"}));
    EXPECT_EQ(file("job.err"), "");
    EXPECT_EQ(file_lines("probe.calls"), Lines{"GetTasksRecursive(\"freezer\", \"harnwick/a-b\")"});
}

TEST_F(CgroupReaper, KillsThroughThePrivateSocket)
{
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
private_socket_dir
sleep 30 & v1=$!
sleep 30 & v2=$!
echo $v1 $v2 > victims
start_manager private --address unix:path=/sys/fs/cgroup/cgmanager/sock "pids $v1 $v2" "pids"
run_reaper private
fate $v1 >> fates; fate $v2 >> fates
)sh"));
    if (!refusal().empty())
        GTEST_SKIP() << refusal();
    const Lines v = words(file("victims"));
    ASSERT_EQ(v.size(), 2u);
    expect_run(reaper_run("private"),
               text_of({looking("(none)"), killing(v[1]), killing(v[0]), looking("(none)")}), "", 0);
    EXPECT_EQ(file_lines("private.calls"), repeated(own_group_call, 2));
    EXPECT_EQ(file_lines("fates"), killed(v));
}

TEST_F(CgroupReaper, EmptySessionVariableStillMeansSessionBusAndAnEmptyReplyEndsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
start_manager empty --bus-name org.linuxcontainers.cgmanager0_0 "pids"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS= VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
run_reaper empty
)sh"));
    expect_run(reaper_run("empty"), text_of({on_session_bus, looking(manager_name)}), "", 0);
    EXPECT_EQ(file_lines("empty.calls"), Lines{own_group_call});
}

TEST_F(CgroupReaper, SessionBusThatNeverAnswersGivesUpAfterAboutASecond)
{
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
sleep 30 & bystander=$!
echo $bystander > bystander
start_manager mute --mute-socket "$WORK/mute.sock"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/mute.sock" VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1
run_reaper mute
fate $bystander > fates
)sh"));
    EXPECT_EQ(logged("mute.out"), Lines{on_session_bus});
    EXPECT_EQ(logged("mute.err"),
              (Lines{"WARNING: Unable to get cgmanager connection: Operation was cancelled",
                     "CRITICAL: main: assertion 'cgmanager != NULL' failed"}));
    EXPECT_EQ(number("mute.status"), 255);
    // GLib moves a whole-second timer to a second's boundary, so it fires
    // between 0.75 and 1.75 seconds after it is set.
    EXPECT_GE(number("mute.ms"), 700);
    EXPECT_LE(number("mute.ms"), 3000);
    EXPECT_EQ(file_lines("fates"), Lines{trimmed(file("bystander")) + " alive"});
}

TEST_F(CgroupReaper, PrivateSocketMissingOrNeverAnsweringEndsWith255)
{
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
private_socket_dir
run_reaper missing
start_manager mute --mute-socket /sys/fs/cgroup/cgmanager/sock
run_reaper mute
)sh"));
    if (!refusal().empty())
        GTEST_SKIP() << refusal();
    const std::string report = "CRITICAL: main: assertion 'cgmanager != NULL' failed";
    EXPECT_EQ(file("missing.out"), "");
    EXPECT_EQ(
        logged("missing.err"),
        (Lines{"WARNING: Unable to get cgmanager connection: Could not connect: No such file or directory",
               report}));
    EXPECT_EQ(number("missing.status"), 255);

    EXPECT_EQ(file("mute.out"), "");
    EXPECT_EQ(logged("mute.err"),
              (Lines{"WARNING: Unable to get cgmanager connection: Operation was cancelled", report}));
    EXPECT_EQ(number("mute.status"), 255);
    EXPECT_GE(number("mute.ms"), 700);
    EXPECT_LE(number("mute.ms"), 3000);
}

TEST_F(CgroupReaper, SparesItselfItsParentAndItsProcessGroup)
{
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
start_manager spared --bus-name org.linuxcontainers.cgmanager0_0 "pids caller parent group-member" "pids"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
run_reaper spared
sed -n 's/^group-member //p' spared.manager > member
fate "$(cat member)" > fates
)sh"));
    expect_run(reaper_run("spared"), text_of({on_session_bus, looking(manager_name)}), "", 0);
    EXPECT_EQ(file_lines("spared.calls"), Lines{own_group_call});
    const std::string member = trimmed(file("member"));
    ASSERT_FALSE(member.empty()) << file("spared.manager-err");
    EXPECT_EQ(file_lines("fates"), Lines{member + " alive"});
}

// kill() given any thread's id kills its whole process: the parent's second
// thread stands for the parent.
TEST_F(CgroupReaper, SparesItsParentsOtherThreads)
{
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
sleep 30 & victim=$!
echo $victim > victim
start_manager threads --bus-name org.linuxcontainers.cgmanager0_0 "pids parent-thread $victim" "pids"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
(export PARENT="$THREADED_PARENT"; run_reaper threads)
fate $victim > fates
)sh"));
    const std::string listed = file("threads.manager");
    const auto at = listed.find("parent-thread ");
    ASSERT_NE(at, std::string::npos) << listed << file("threads.manager-err");
    const std::string tid = words(listed.substr(at))[1];
    const std::string victim = trimmed(file("victim"));
    // Status 137 would be the parent's own end by SIGKILL.
    expect_run(reaper_run("threads"),
               text_of({"second thread " + tid, on_session_bus, looking(manager_name), killing(victim),
                        looking(manager_name)}),
               "", 0);
    EXPECT_EQ(file_lines("fates"), killed({victim}));
}

TEST_F(CgroupReaper, KillsInReverseReplyOrderAndAsksAgainAfterEverySweepThatKilled)
{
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
    expect_run(reaper_run("order"),
               text_of({on_session_bus, looking(manager_name), killing(v[2]), killing(v[1]), killing(v[0]),
                        looking(manager_name), killing(v[3]), looking(manager_name)}),
               "", 0);
    EXPECT_EQ(file_lines("order.calls"), repeated(own_group_call, 3));
    EXPECT_EQ(file_lines("fates"), killed(v));
}

TEST_F(CgroupReaper, ManagerErrorOrWrongReplyTypeEndsTheSweepsWithStatus0)
{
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
    EXPECT_EQ(number("error.status"), 0);
    EXPECT_EQ(file_lines("error.calls"), Lines{own_group_call});

    EXPECT_EQ(logged("wrong.out"), (Lines{on_session_bus, looking("test.WrongType")}));
    // GLib quotes with ‘ and ’; the reaper sets no locale, so GLib's log
    // writer, writing for the C locale, turns them into '?'.
    EXPECT_EQ(logged("wrong.err"),
              Lines{"WARNING: Unable to get PID list from cgroup manager: "
                    "Method ?GetTasksRecursive? returned type ?(s)?, but expected ?(ai)?"});
    EXPECT_EQ(number("wrong.status"), 0);
    EXPECT_EQ(file_lines("wrong.calls"), Lines{own_group_call});
}

TEST_F(CgroupReaper, AManagerNameThatIsNoBusNameIsAManagerError)
{
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
start_bus
sleep 30 & victim=$!
echo $victim > victim
start_manager named --bus-name org.linuxcontainers.cgmanager0_0 "pids $victim"
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1
(export VELMOR_KESTRUN_CG_MANAGER_NAME=; run_reaper empty)
(export VELMOR_KESTRUN_CG_MANAGER_NAME="not a bus name"; run_reaper spaces)
(export VELMOR_KESTRUN_CG_MANAGER_NAME="$(printf 'org.\377\376')"; run_reaper bytes)
fate $victim > fates
)sh"));
    // GLib's log writer shows bytes that are not UTF-8 as \xNN; the message
    // itself escapes them.
    const std::vector<std::pair<std::string, std::string>> runs{
        {"empty", ""}, {"spaces", "not a bus name"}, {"bytes", "org.\\xff\\xfe"}};
    for (const auto& [label, shown] : runs) {
        const std::string escaped = label == "bytes" ? "org.\\377\\376" : shown;
        EXPECT_EQ(logged(label + ".out"), (Lines{on_session_bus, looking(shown)})) << label;
        EXPECT_EQ(logged(label + ".err"), Lines{"WARNING: Unable to get PID list from cgroup manager: "
                                                "VELMOR_KESTRUN_CG_MANAGER_NAME '"
                                                + escaped + "' is not a bus name"})
            << label;
        EXPECT_EQ(number(label + ".status"), 0) << label;
    }
    EXPECT_EQ(file_lines("named.calls"), Lines{});
    EXPECT_EQ(file_lines("fates"), Lines{trimmed(file("victim")) + " alive"});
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
    const Lines ids = words(file("ids"));
    ASSERT_EQ(ids.size(), 3u);
    const std::string& leader = ids[0];
    expect_run(reaper_run("invalid"),
               text_of({on_session_bus, looking(manager_name), "DEBUG: Ignoring invalid pid: -" + leader,
                        "DEBUG: Ignoring invalid pid: -1", "DEBUG: Ignoring invalid pid: 0", killing(ids[2]),
                        looking(manager_name)}),
               "", 0);
    const Lines fates = file_lines("fates");
    ASSERT_EQ(fates.size(), 4u);
    EXPECT_EQ(fates[0], leader + " alive");
    EXPECT_EQ(fates[1], ids[1] + " alive");
    EXPECT_EQ(fates[2], ids[2] + " ended 137");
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
    EXPECT_EQ(logged("stuck.err"),
              Lines{"WARNING: Giving up after 5 seconds: 2 pids still listed after SIGKILL"});
    EXPECT_EQ(number("stuck.status"), 0);
    // Five seconds, and at most one pause of 200 ms and a call after them.
    EXPECT_GE(number("stuck.ms"), 5000);
    EXPECT_LE(number("stuck.ms"), 6500);

    // Two sweeps at once (the first signals new ids), then pauses of 10, 20,
    // 40, 80 and 160 ms and 200 ms from then on: about 31 calls in 5 seconds.
    // A sweep loop without pauses makes thousands.
    const Lines calls = file_lines("stuck.calls");
    EXPECT_GE(calls.size(), 20u);
    EXPECT_LE(calls.size(), 33u);
    EXPECT_EQ(calls, repeated(own_group_call, calls.size()));
    Lines expected{on_session_bus};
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
    const std::string victim = trimmed(file("victim"));
    const Lines sweep{looking(manager_name), killing(victim)};
    expect_run(reaper_run("slow"),
               text_of(joined({{on_session_bus}, sweep, sweep, sweep, {looking(manager_name)}})), "", 0);
    EXPECT_EQ(file_lines("slow.calls"), repeated(own_group_call, 4));
    // Two pauses, 10 and 20 ms.
    EXPECT_LT(number("slow.ms"), 1000);
    EXPECT_EQ(file_lines("fates"), killed({victim}));
}

TEST_F(CgroupReaper, EmptiesARealCgroupTreeAndSparesEverythingOutsideIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "creating freezer cgroups needs root";
    g_autofree char* name = g_strdup_printf("kestrun-reaper-%08x", g_random_int());
    const std::string group = std::string("/sys/fs/cgroup/freezer/") + name;
    const CgroupsRemovedAtEnd removed({group, group + "-beside"});
    env["GROUP"] = group;
    // The reaper runs in GROUP, with three trees of shells and sleeps: in the
    // group itself, in another session, and in GROUP/harnwick/job-1. Outside
    // it: a sleep in this script's group, one in the sibling group
    // GROUP-beside, the parent of a zombie left in the job group, and the
    // manager.
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
real_groups "$GROUP" "$GROUP-beside"
job=$GROUP/harnwick/job-1
mkdir -p "$job"
start_bus
start_real_manager
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0

sleep 60 & outside=$!
sleep 60 & beside=$!
echo $beside > "$GROUP-beside/cgroup.procs"

# A process killed in the job group whose parent, outside the group, never
# reaps it: a zombie there for as long as the parent lives.
sh -c 'sh -c "echo \$\$ > \"\$0/cgroup.procs\" && exec sleep 60" "$0" & echo $! > zombie.pid; exec sleep 60' "$job" &
zombie_parent=$!
wait_for zombie.pid .
zombie=$(cat zombie.pid)
wait_for "$job/tasks" "^$zombie\$"
kill -9 $zombie
tries=0
until [ "$(cut -d ' ' -f 3 /proc/$zombie/stat)" = Z ]; do
    tries=$((tries + 1)); [ "$tries" -le 100 ] || exit 1
    sleep 0.01
done
if grep -qx "$zombie" "$job/tasks"; then echo listed; else echo "not listed"; fi > zombie.listed

# tree.sh LEVELS [GROUP]: joins GROUP, then starts a sleep and, while LEVELS is
# above 0, two copies of itself a level down; every process notes its pid.
cat > tree.sh << 'END'
if [ $# -gt 1 ]; then echo $$ > "$2/cgroup.procs" || exit 1; fi
echo $$ >> tree.pids
if [ "$1" -gt 0 ]; then
    sh tree.sh $(($1 - 1)) &
    sh tree.sh $(($1 - 1)) &
fi
sleep 60 &
echo $! >> tree.pids
wait
END
sh tree.sh 2 "$GROUP" &
setsid sh tree.sh 1 "$GROUP" &
sh tree.sh 1 "$job" &
# 7 + 3 + 3 shells, each with its sleep.
tries=0
until [ "$(cat tree.pids 2> /dev/null | wc -l)" -eq 26 ]; do
    tries=$((tries + 1)); [ "$tries" -le 100 ] || { echo "the trees did not grow" >&2; exit 1; }
    sleep 0.05
done

# Run by a parent with a second thread, in the group too, as a job manager
# with threads of its own would run it.
(export PARENT="$THREADED_PARENT"; run_reaper real "$GROUP")
find "$GROUP" -name tasks -exec cat {} + > left
for pid in $(cat tree.pids); do presence $pid; done > tree.fates
echo $outside $beside $zombie_parent $manager > outside.pids
for pid in $(cat outside.pids); do presence $pid; done > outside.fates
# Whatever the reaper wrongly killed is gone already.
kill $outside $beside $zombie_parent 2> /dev/null || :
)sh"));
    if (!refusal().empty())
        GTEST_SKIP() << refusal();

    const std::string zombie = trimmed(file("zombie.pid"));
    RecordProperty("zombie_in_tasks_file", trimmed(file("zombie.listed")));
    // The reaper's status, passed on by its parent: SIGKILL sent to the
    // parent's second thread would have ended the parent with 137.
    EXPECT_EQ(number("real.status"), 0);
    EXPECT_EQ(file_lines("real.out").at(0).rfind("second thread ", 0), 0u) << file("real.out");
    // Neither a warning nor giving up after 5 s on ids that never go.
    EXPECT_EQ(file("real.err"), "");
    EXPECT_LT(number("real.ms"), 2000);

    // Every process of the trees was signalled, nothing else was, and all are gone.
    const Lines tree = file_lines("tree.pids");
    ASSERT_EQ(tree.size(), 26u);
    const Lines out = logged("real.out");
    const size_t sweeps = std::count(out.begin(), out.end(), looking(manager_name));
    EXPECT_EQ(signalled("real"), std::set<std::string>(tree.begin(), tree.end()))
        << "the zombie " << zombie << " is " << trimmed(file("zombie.listed")) << " in its group's tasks";
    Lines gone;
    for (const auto& pid : tree)
        gone.push_back(pid + " gone");
    EXPECT_EQ(file_lines("tree.fates"), gone);
    EXPECT_EQ(file("left"), "") << "tasks still in the groups after the reaper";
    // All are killed in the first sweep; the next finds them gone, or a few
    // paced ones follow while the last are on their way out.
    EXPECT_GE(sweeps, 2u);
    EXPECT_LE(sweeps, 6u) << file("real.out");

    Lines alive;
    for (const auto& pid : words(file("outside.pids")))
        alive.push_back(pid + " alive");
    ASSERT_EQ(alive.size(), 4u);
    EXPECT_EQ(file_lines("outside.fates"), alive);
}

// A sandboxed job: the reaper runs in a pid namespace below the manager's, so
// the ids it is given must be its own namespace's. Its bystander carries, in
// the sandbox, the number the leftover has outside it.
TEST_F(CgroupReaper, InAChildPidNamespaceKillsItsLeftoversAndNoBystander)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "creating freezer cgroups needs root";
    g_autofree char* name = g_strdup_printf("kestrun-reaper-%08x", g_random_int());
    const std::string group = std::string("/sys/fs/cgroup/freezer/") + name;
    const CgroupsRemovedAtEnd removed({group});
    env["GROUP"] = group;
    write_file(root + "/sandbox.sh", R"sh(. "$PRELUDE"
# The outer namespace's /proc is still mounted: the leftover reads its own id there.
sh -c 'echo $$ > "$0/cgroup.procs" && cut -d " " -f 4 /proc/self/stat > leftover.outside && exec sleep 60' "$GROUP" &
leftover=$!
wait_for leftover.outside .
mount -t proc sandbox /proc
# The next id handed out here is the leftover's outside.
echo $(($(cat leftover.outside) - 1)) > /proc/sys/kernel/ns_last_pid
sleep 60 & bystander=$!
# And one with the id that a task of a sibling sandbox has there.
echo 199 > /proc/sys/kernel/ns_last_pid
sleep 60 & sibling_bystander=$!
echo $leftover $bystander $sibling_bystander > sandbox.pids
run_reaper sandboxed "$GROUP"
for pid in $leftover $bystander $sibling_bystander; do fate $pid; done > sandbox.fates
)sh");
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
real_groups "$GROUP"
start_bus
start_real_manager
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
# In the group but outside the sandbox: not the sandboxed reaper's to see.
sh -c 'echo $$ > "$0/cgroup.procs" && exec sleep 60' "$GROUP" & unseen=$!
# In the group and in a sandbox beside the reaper's, where its id is 200.
unshare --pid --fork /bin/sh -c 'echo 199 > /proc/sys/kernel/ns_last_pid
sh -c "echo \$\$ > \"\$0/cgroup.procs\" && echo \$\$ > sibling.id && exec sleep 60" "$0" & wait' "$GROUP" &
wait_for sibling.id .
unshare --pid --fork --mount /bin/sh -c '/bin/sh "$0"; exit $?' sandbox.sh
presence $unseen | cut -d " " -f 2 > unseen.fate
)sh"));
    if (!refusal().empty())
        GTEST_SKIP() << refusal();

    const Lines pids = words(file("sandbox.pids"));
    ASSERT_EQ(pids.size(), 3u);
    ASSERT_EQ(pids[1], trimmed(file("leftover.outside"))) << "the bystander did not get the number wanted";
    ASSERT_EQ(pids[2], "200");
    ASSERT_EQ(trimmed(file("sibling.id")), "200");
    EXPECT_EQ(number("sandboxed.status"), 0);
    EXPECT_EQ(file("sandboxed.err"), "");
    // A killed process may be listed for a paced sweep or two more.
    EXPECT_EQ(signalled("sandboxed"), std::set<std::string>{pids[0]});
    EXPECT_LT(number("sandboxed.ms"), 2000);
    EXPECT_EQ(file_lines("sandbox.fates"), (Lines{pids[0] + " ended 137", pids[1] + " alive", "200 alive"}));
    EXPECT_EQ(trimmed(file("unseen.fate")), "alive");
}

// A job of a thousand processes: the CTest label "load".
class CgroupReaperLoad : public CgroupReaper {};

TEST_F(CgroupReaperLoad, EmptiesARealCgroupOfAThousandProcesses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "creating freezer cgroups needs root";
    g_autofree char* name = g_strdup_printf("kestrun-reaper-%08x", g_random_int());
    const std::string group = std::string("/sys/fs/cgroup/freezer/") + name;
    const CgroupsRemovedAtEnd removed({group});
    env["GROUP"] = group;
    ASSERT_NO_FATAL_FAILURE(in_namespace(R"sh(
real_groups "$GROUP"
start_bus
start_real_manager
export VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS=1 VELMOR_KESTRUN_CG_MANAGER_NAME=org.linuxcontainers.cgmanager0_0
# A shell in the group starts 999 sleeps and becomes the thousandth.
sh -c 'echo $$ > "$0/cgroup.procs" || exit 1
i=0; while [ $i -lt 999 ]; do sleep 60 & i=$((i + 1)); done; exec sleep 60' "$GROUP" &
tries=0
until [ "$(wc -l < "$GROUP/tasks")" -eq 1000 ]; do
    tries=$((tries + 1)); [ "$tries" -le 600 ] || { echo "the group did not fill" >&2; exit 1; }
    sleep 0.05
done
cp "$GROUP/tasks" group.pids
run_reaper real "$GROUP"
cat "$GROUP/tasks" > left
for pid in $(cat group.pids); do presence $pid; done > fates
)sh",
                                         std::chrono::seconds(90)));
    if (!refusal().empty())
        GTEST_SKIP() << refusal();

    EXPECT_EQ(number("real.status"), 0);
    EXPECT_EQ(file("real.err"), "");
    EXPECT_LT(number("real.ms"), 10000);
    const Lines pids = file_lines("group.pids");
    ASSERT_EQ(pids.size(), 1000u);
    EXPECT_EQ(signalled("real"), std::set<std::string>(pids.begin(), pids.end()));
    Lines gone;
    for (const auto& pid : pids)
        gone.push_back(pid + " gone");
    EXPECT_EQ(file_lines("fates"), gone);
    EXPECT_EQ(file("left"), "") << "tasks still in the group after the reaper";
    RecordProperty("reaper_ms", number("real.ms"));
}

}  // namespace
