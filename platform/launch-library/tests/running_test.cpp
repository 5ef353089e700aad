// Started instances as the library records, finds, lists and stops them, with
// real child processes in private runtime and data directories.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <thread>

#include <velmor-kestrun/application-instance.h>
#include <velmor-kestrun/helper.h>
#include <velmor-kestrun/registry.h>
#include <velmor-kestrun/velmor-kestrun.h>

#include "running-instance.h"
#include "test-environment.h"

using test_env::alive;
using test_env::DataDir;
using test_env::error_of;
using test_env::live_children;
using test_env::record_files;
using test_env::wait_until;
using testing::ElementsAre;
using testing::HasSubstr;
using velmor::kestrun::AppID;
using velmor::kestrun::Application;
using velmor::kestrun::InstanceRecord;
using velmor::kestrun::RecordedInstance;
using velmor::kestrun::Registry;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<Application> installed(const std::string& name)
{
    return Application::create(AppID::find(name), Registry::getDefault());
}

std::vector<std::string> ids_of(const std::list<std::shared_ptr<Application>>& apps)
{
    std::vector<std::string> ids;
    for (const auto& app : apps)
        ids.push_back(app->appId());
    return ids;
}

std::vector<std::string> instance_ids(const std::vector<std::shared_ptr<Application::Instance>>& instances)
{
    std::vector<std::string> ids;
    for (const auto& instance : instances)
        ids.push_back(instance->instanceId());
    return ids;
}

// A record in the documented format, for a process the library did not start.
std::string write_record(pid_t pid, unsigned long long start_time, const std::string& app_id,
                         const std::string& extra = "")
{
    const std::string id = std::to_string(pid) + "-" + std::to_string(start_time);
    g_mkdir_with_parents(test_env::records_dir().c_str(), 0700);
    const std::string path = test_env::records_dir() + "/" + id + ".record";
    const std::string text = "[Instance]\nAppID=" + app_id + "\nInstanceID=" + id
                             + "\nPrimaryPid=" + std::to_string(pid)
                             + "\nStartTime=" + std::to_string(start_time) + "\nHasURLs=false\n" + extra;
    g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
    return path;
}

void new_session_cb(gpointer)
{
    setsid();
}

// `sleep 600` leading a session of its own, started behind the library's back.
pid_t start_stranger()
{
    const gchar* argv[] = {"sleep", "600", nullptr};
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, new_session_cb,
                       nullptr, &pid, &error))
        ADD_FAILURE() << error->message;
    return pid;
}

// What a daemon that forks twice leaves: `sleep 600` in a session whose
// leader has ended and been reaped, so that its id, the leader's pid, is
// free to be handed out again. The sleeper carries token, if any.
struct OrphanedSession {
    pid_t session = 0;
    pid_t process = 0;
};

OrphanedSession start_orphaned_session(const std::string& token = "")
{
    g_auto(GStrv) envp = g_get_environ();
    if (!token.empty())
        envp = g_environ_setenv(envp, "VELMOR_KESTRUN_INSTANCE_TOKEN", token.c_str(), TRUE);
    const gchar* argv[] = {"sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $$ $!", nullptr};
    g_autofree gchar* out = nullptr;
    OrphanedSession orphaned;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), envp, G_SPAWN_SEARCH_PATH, new_session_cb, nullptr,
                      &out, nullptr, nullptr, nullptr)
        || sscanf(out, "%d %d", &orphaned.session, &orphaned.process) != 2)
        ADD_FAILURE() << "no orphaned session";
    return orphaned;
}

}  // namespace

// Every fsync of this process, GLib's included, counted on its way to the kernel.
static std::atomic<int> disk_syncs{0};
extern "C" int fsync(int fd)
{
    ++disk_syncs;
    return static_cast<int>(syscall(SYS_fsync, fd));
}

class Running : public test_env::RunningTest {
protected:
    void SetUp() override
    {
        RunningTest::SetUp();
        for (const char* sample : {"long-sleep", "forking-shell", "missing-program"})
            test_env::install_example(DataDir::System1, std::string("applications/") + sample + ".desktop");
    }

    // The forking sample, started, once its shell has forked both children.
    std::shared_ptr<Application::Instance> start_forking_shell()
    {
        auto instance = installed("forking-shell")->launch();
        const pid_t primary = instance->primaryPid();
        EXPECT_GT(primary, 0);
        EXPECT_TRUE(wait_until([primary] { return live_children(primary).size() == 2; }));
        return instance;
    }
};

TEST_F(Running, AStartedSampleRunsWithItsPrimaryAndTheChildrenItForked)
{
    const auto app = installed("forking-shell");
    EXPECT_FALSE(app->hasInstances());
    const auto instance = start_forking_shell();

    const pid_t primary = instance->primaryPid();
    ASSERT_GT(primary, 0);
    const std::vector<pid_t> children = live_children(primary);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(test_env::proc(primary)->session, primary);
    EXPECT_EQ(instance->pids(), (std::vector<pid_t>{primary, children[0], children[1]}));
    EXPECT_TRUE(instance->isRunning());
    EXPECT_TRUE(instance->hasPid(children[1]));
    EXPECT_FALSE(instance->hasPid(getpid()));
    EXPECT_FALSE(instance->hasUrls());

    // Any other handle, registry or lookup finds the same instance.
    const auto found = installed("forking-shell")->instances();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->instanceId(), instance->instanceId());
    EXPECT_EQ(found[0]->primaryPid(), primary);
    EXPECT_TRUE(app->hasInstances());
    ASSERT_NE(app->findInstance(children[0]), nullptr);
    EXPECT_EQ(app->findInstance(children[0])->instanceId(), instance->instanceId());
    EXPECT_EQ(app->findInstance(getpid()), nullptr);
    EXPECT_THAT(ids_of(Registry::runningApps()), ElementsAre("forking-shell"));
    EXPECT_THAT(ids_of(Registry::runningApps(std::make_shared<Registry>())), ElementsAre("forking-shell"));
    EXPECT_FALSE(installed("long-sleep")->hasInstances());
    EXPECT_THAT(record_files(), ElementsAre(instance->instanceId() + ".record", "lock"));
}

// A start is recorded without waiting on the disk: the record is renamed
// into place, never synced, as a crash ends what it names too.
TEST_F(Running, AStartIsRecordedWithoutSyncingTheDisk)
{
    const int before = disk_syncs;
    const auto instance = installed("long-sleep")->launch();
    EXPECT_EQ(disk_syncs - before, 0);
    EXPECT_THAT(record_files(), ElementsAre(instance->instanceId() + ".record", "lock"));
}

TEST_F(Running, StopEndsEveryProcessAndTheRecordIsPrunedAfterwards)
{
    const auto instance = start_forking_shell();
    const std::vector<pid_t> pids = instance->pids();
    ASSERT_EQ(pids.size(), 3u);

    instance->stop();
    EXPECT_TRUE(instance->waitForExit(3s));
    for (const pid_t pid : pids)
        EXPECT_FALSE(alive(pid)) << pid;
    EXPECT_FALSE(instance->isRunning());
    EXPECT_EQ(instance->primaryPid(), 0);
    EXPECT_TRUE(instance->pids().empty());

    EXPECT_TRUE(Registry::runningApps().empty());
    EXPECT_FALSE(installed("forking-shell")->hasInstances());
    EXPECT_THAT(record_files(), ElementsAre("lock"));
}

TEST_F(Running, PrimaryPidIsZeroOnceThePrimaryHasEndedWhileItsChildrenRun)
{
    const auto instance = start_forking_shell();
    const pid_t primary = instance->primaryPid();
    const std::vector<pid_t> children = live_children(primary);
    ASSERT_EQ(kill(primary, SIGKILL), 0);
    ASSERT_TRUE(wait_until([primary] { return !alive(primary); }));

    EXPECT_EQ(instance->primaryPid(), 0);
    EXPECT_EQ(instance->pids(), children);
    EXPECT_TRUE(instance->isRunning());
    EXPECT_THAT(ids_of(Registry::runningApps()), ElementsAre("forking-shell"));

    instance->stop();
    EXPECT_TRUE(instance->waitForExit(3s));
    for (const pid_t child : children)
        EXPECT_FALSE(alive(child));
}

TEST_F(Running, PauseResumeAndKillReachEveryProcess)
{
    const auto instance = start_forking_shell();
    const std::vector<pid_t> pids = instance->pids();
    const auto all_in_state = [&pids](char state) {
        for (const pid_t pid : pids)
            if (test_env::proc(pid)->state != state)
                return false;
        return true;
    };

    instance->pause();
    EXPECT_TRUE(wait_until([&] { return all_in_state('T'); }));
    // Stopped is still running: the wait runs out after its 200 ms.
    const gint64 began = g_get_monotonic_time();
    EXPECT_FALSE(instance->waitForExit(200ms));
    EXPECT_GE(g_get_monotonic_time() - began, 190 * 1000);
    EXPECT_LT(g_get_monotonic_time() - began, 3 * G_USEC_PER_SEC);
    instance->resume();
    EXPECT_TRUE(wait_until([&] { return all_in_state('S'); }));
    instance->kill();
    EXPECT_TRUE(instance->waitForExit(3s));
    for (const pid_t pid : pids)
        EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(Running, APidNowHeldByAnUnrelatedProcessIsNotTheInstance)
{
    const pid_t stranger = start_stranger();
    ASSERT_GT(stranger, 0);
    ASSERT_TRUE(
        wait_until([stranger] { return alive(stranger) && test_env::proc(stranger)->session == stranger; }));
    const unsigned long long start_time = test_env::proc(stranger)->start_time;

    // With its true start time the stranger is taken for the record's
    // instance: the record below differs from a real one in that alone.
    const std::string genuine = write_record(stranger, start_time, "long-sleep");
    ASSERT_EQ(installed("long-sleep")->instances().size(), 1u);
    ASSERT_EQ(unlink(genuine.c_str()), 0);

    write_record(stranger, start_time + 1, "long-sleep");
    EXPECT_TRUE(installed("long-sleep")->instances().empty());
    EXPECT_TRUE(Registry::runningApps().empty());
    EXPECT_FALSE(velmor_kestrun_stop_application("long-sleep"));
    EXPECT_TRUE(alive(stranger));
    EXPECT_THAT(record_files(), ElementsAre("lock"));

    // Nor is a live process that leads no session of its own: this one.
    write_record(getpid(), test_env::proc(getpid())->start_time, "long-sleep");
    EXPECT_TRUE(installed("long-sleep")->instances().empty());
    EXPECT_THAT(record_files(), ElementsAre("lock"));

    // A handle held while its pid went to the stranger.
    InstanceRecord reused;
    reused.app_id = "long-sleep";
    reused.primary_pid = stranger;
    reused.start_time = start_time + 1;
    RecordedInstance held(reused);
    EXPECT_EQ(held.primaryPid(), 0);
    EXPECT_FALSE(held.isRunning());
    EXPECT_TRUE(held.pids().empty());

    // Pid 0 is no process: as a session it would be every process that the
    // kernel counts in none (pid 1 here among them). Listed only, never stopped.
    write_record(0, 0, "long-sleep");
    EXPECT_TRUE(installed("long-sleep")->instances().empty());
    EXPECT_TRUE(Registry::runningApps().empty());
    EXPECT_THAT(record_files(), ElementsAre("lock"));
}

TEST_F(Running, OnceThePrimaryHasEndedOnlyProcessesCarryingTheTokenAreTheInstance)
{
    // As if the instance had started before this test program, then ended,
    // and a stranger's session had taken its pid.
    const unsigned long long earlier = test_env::proc(getpid())->start_time;
    const std::string token = "0123456789abcdef0123456789abcdef";
    const OrphanedSession stranger = start_orphaned_session();
    ASSERT_TRUE(alive(stranger.process));
    write_record(stranger.session, earlier, "long-sleep", "Token=" + token + "\n");
    // A record from before tokens cannot tie anything to a primary that has gone.
    write_record(stranger.session, earlier + 1, "long-sleep", "HelperType=sleeper\nMultipleInstances=true\n");
    EXPECT_TRUE(installed("long-sleep")->instances().empty());
    EXPECT_TRUE(Registry::runningApps().empty());
    g_auto(GStrv) helpers = velmor_kestrun_list_helpers("sleeper");
    EXPECT_THAT(helpers, testing::Pointee(nullptr));
    EXPECT_FALSE(velmor_kestrun_stop_application("long-sleep"));
    EXPECT_FALSE(velmor_kestrun_stop_helper("sleeper", "long-sleep"));
    EXPECT_TRUE(alive(stranger.process));
    EXPECT_THAT(record_files(), ElementsAre("lock"));

    // What the instance left carries its token, and started after its primary.
    const OrphanedSession left = start_orphaned_session(token);
    write_record(left.session, earlier, "long-sleep", "Token=" + token + "\n");
    const auto instances = installed("long-sleep")->instances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0]->pids(), std::vector<pid_t>{left.process});
    const std::string later = write_record(left.session, test_env::proc(left.process)->start_time + 1,
                                           "long-sleep", "Token=" + token + "\n");
    EXPECT_EQ(installed("long-sleep")->instances().size(), 1u);
    EXPECT_FALSE(g_file_test(later.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(Running, SendSignalSparesAProcessWhoseStartTimeDiffers)
{
    const pid_t stranger = start_stranger();
    ASSERT_TRUE(
        wait_until([stranger] { return alive(stranger) && test_env::proc(stranger)->session == stranger; }));
    std::optional<velmor::kestrun::processes::Process> process = velmor::kestrun::processes::lookup(stranger);
    ASSERT_TRUE(process);
    process->start_time += 1;
    // Another process that took a freed pid: the one meant has ended.
    EXPECT_TRUE(velmor::kestrun::processes::send_signal(*process, SIGKILL));
    EXPECT_FALSE(wait_until([stranger] { return !alive(stranger); }, 300ms));
    process->start_time -= 1;
    EXPECT_TRUE(velmor::kestrun::processes::send_signal(*process, SIGKILL));
    EXPECT_TRUE(wait_until([stranger] { return !alive(stranger); }));
}

TEST_F(Running, FilesThatAreNoRecordsOfOursAreIgnoredAndPruned)
{
    const auto instance = installed("long-sleep")->launch();
    const std::string dir = test_env::records_dir();
    const pid_t pid = instance->primaryPid();
    const std::string id = instance->instanceId();
    const auto put = [&dir](const std::string& name, const std::string& text) {
        g_file_set_contents((dir + "/" + name).c_str(), text.c_str(), -1, nullptr);
    };
    put("garbage.record", "\x01not a key file");
    put("empty.record", "");
    // Genuine-looking, but naming an id that is no application's.
    put("unsafe.record", "[Instance]\nAppID=../../etc/passwd\nInstanceID=" + id
                             + "\nPrimaryPid=" + std::to_string(pid)
                             + "\nStartTime=" + id.substr(id.find('-') + 1) + "\nHasURLs=false\n");
    // A record under a name that is not its instance's.
    g_autofree gchar* real = nullptr;
    ASSERT_TRUE(g_file_get_contents((dir + "/" + id + ".record").c_str(), &real, nullptr, nullptr));
    put("1-1.record", real);
    // Left by a writer that died before it could rename it.
    put(id + ".record.Ab12Z9", real);
    put("notes.txt", "not ours to touch");
    // A FIFO would hold a reader for ever; a huge file would cost its size.
    ASSERT_EQ(mkfifo((dir + "/fifo.record").c_str(), 0600), 0);
    const pid_t stranger = start_stranger();
    ASSERT_TRUE(
        wait_until([stranger] { return alive(stranger) && test_env::proc(stranger)->session == stranger; }));
    write_record(stranger, test_env::proc(stranger)->start_time, "long-sleep",
                 "#" + std::string(1 << 20, 'x') + "\n");

    // A record reached through a link is never followed; the link goes, its
    // target stays.
    const auto linked = installed("forking-shell")->launch();
    const std::string linked_record = linked->instanceId() + ".record";
    const std::string target = test_env::root() + "/" + linked_record;
    ASSERT_EQ(rename((dir + "/" + linked_record).c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (dir + "/" + linked_record).c_str()), 0);

    EXPECT_THAT(instance_ids(installed("long-sleep")->instances()), ElementsAre(id));
    EXPECT_THAT(ids_of(Registry::runningApps()), ElementsAre("long-sleep"));
    EXPECT_THAT(record_files(), ElementsAre(id + ".record", "lock", "notes.txt"));
    EXPECT_TRUE(g_file_test(target.c_str(), G_FILE_TEST_IS_REGULAR));
    linked->stop();
}

// A name that turns into a FIFO between the look at it and the open never
// holds a listing. Each FIFO keeps a name of its own, so that a watchdog can
// open them all for writing (which lets a blocked reader go) if one has hung.
TEST_F(Running, ARecordSwappedForAFifoDuringAListingNeverBlocksIt)
{
    const std::string dir = test_env::records_dir();
    Registry::runningApps();
    std::vector<std::string> fifos;
    for (int i = 0; i < 8; ++i) {
        fifos.push_back(dir + "/fifo-" + std::to_string(i));
        ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
    }
    std::atomic<bool> listing_done{false};
    std::atomic<bool> hung{false};
    std::thread swapper([&] {
        for (int round = 0; !listing_done; ++round) {
            const std::string name = dir + "/" + std::to_string(round % 8) + "-1.record";
            g_file_set_contents((dir + "/swap.file").c_str(), "x", -1, nullptr);
            rename((dir + "/swap.file").c_str(), name.c_str());
            link(fifos[round % 8].c_str(), (dir + "/swap.fifo").c_str());
            rename((dir + "/swap.fifo").c_str(), name.c_str());
        }
    });
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!listing_done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        while (!listing_done) {
            hung = true;
            for (const std::string& fifo : fifos) {
                const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    close(fd);
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until)
        Registry::runningApps();
    listing_done = true;
    swapper.join();
    watchdog.join();
    EXPECT_FALSE(hung) << "a listing waited on a FIFO";
}

TEST_F(Running, AStartThatCannotBeRecordedEndsEverythingItStarted)
{
    // Each writes its pid and forks a sleeper that would outlive it.
    const std::string forker = "sh -c 'echo $$ > \"$0\"; sleep 600 & exec sleep 600' ";
    test_env::write_entry_file(DataDir::User, "forker.desktop",
                               "[Desktop Entry]\nExec=" + forker + test_env::root() + "/app.pid\n");
    test_env::write_helper(
        DataDir::User, "forker",
        "[Helper]\nExec=" + forker + test_env::root() + "/helper.pid\nMultipleInstances=true\n");
    ASSERT_EQ(g_mkdir_with_parents(test_env::records_dir().c_str(), 0700), 0);
    const int lock = open((test_env::records_dir() + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    // Both wait out the lock's bound at once.
    std::string helper_error;
    std::thread helper_start([&helper_error] {
        helper_error = error_of([] {
            velmor::kestrun::Helper::create(velmor::kestrun::Helper::Type("forker"), AppID::find("forker"),
                                            nullptr)
                ->launch({});
        });
    });
    const std::string app_error = error_of([] { installed("forker")->launch(); });
    helper_start.join();
    close(lock);

    for (const std::string& error : {app_error, helper_error})
        EXPECT_THAT(error, HasSubstr("is still held by another process"));
    for (const char* pid_file : {"/app.pid", "/helper.pid"}) {
        g_autofree gchar* text = nullptr;
        ASSERT_TRUE(g_file_get_contents((test_env::root() + pid_file).c_str(), &text, nullptr, nullptr));
        EXPECT_THAT(test_env::live_in_session(atoi(text)), ElementsAre()) << pid_file;
    }
    EXPECT_THAT(record_files(), ElementsAre("lock"));
}

TEST_F(Running, UrlsAndTheAppIdReachTheProgram)
{
    // A '%' in the entry's path is no field code of the Exec line.
    const std::string entry = test_env::write_entry_file(
        DataDir::User, "writer%u.desktop",
        "[Desktop Entry]\nType=Application\n"
        "Exec=sh -c 'printf \"%%s %%s\" \"$VELMOR_KESTRUN_APP_ID\" \"$1\" > \"$0\"; exec sleep 600' %f %k\n");
    const std::string out = test_env::root() + "/written";

    const auto instance = installed("writer%u")->launch({Application::URL(out)});
    EXPECT_TRUE(instance->hasUrls());
    g_autofree gchar* written = nullptr;
    EXPECT_TRUE(wait_until([&] {
        g_clear_pointer(&written, g_free);
        return g_file_get_contents(out.c_str(), &written, nullptr, nullptr) && written == "writer%u " + entry;
    })) << (written ? written : "(nothing written)");
}

TEST_F(Running, EntriesThatCannotStartThrowAClearError)
{
    EXPECT_THAT(error_of([] { installed("missing-program")->launch(); }),
                HasSubstr("the program its Exec (or TryExec) line names is not installed"));
    test_env::write_entry_file(DataDir::User, "link.desktop", "[Desktop Entry]\nType=Link\nExec=true\n");
    // A link is no application: never found, so never started.
    EXPECT_TRUE(AppID::find("link").empty());
    EXPECT_THAT(record_files(), ElementsAre());
    // Nor is anything started with a URL that is not UTF-8.
    EXPECT_THAT(error_of([] { installed("long-sleep")->launch({Application::URL("caf\xe9")}); }),
                HasSubstr("the URL 'caf\\351' is not UTF-8"));
    EXPECT_THAT(record_files(), ElementsAre());

    // An entry without a Type is started all the same.
    test_env::write_entry_file(DataDir::User, "untyped.desktop", "[Desktop Entry]\nExec=sleep 600\n");
    EXPECT_TRUE(installed("untyped")->launch()->isRunning());
}

TEST_F(Running, AnUnusableRecordsDirectoryIsAClearError)
{
    ASSERT_TRUE(g_file_set_contents(test_env::records_dir().c_str(), "a file", -1, nullptr));
    const std::string cannot_make =
        "Cannot make the instance records directory '" + test_env::records_dir() + "'";
    EXPECT_THAT(error_of([] { Registry::runningApps(); }), HasSubstr(cannot_make));
    EXPECT_THAT(error_of([] { installed("long-sleep")->launch(); }), HasSubstr(cannot_make));
    EXPECT_THAT(error_of([] { installed("long-sleep")->instances(); }), HasSubstr(cannot_make));
    EXPECT_EQ(velmor_kestrun_list_helpers("sleeper"), nullptr);
    EXPECT_FALSE(velmor_kestrun_stop_application("long-sleep"));

    // A link would take the records somewhere else: refused, not followed.
    const std::string elsewhere = test_env::root() + "/elsewhere";
    ASSERT_EQ(unlink(test_env::records_dir().c_str()), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), test_env::records_dir().c_str()), 0);
    EXPECT_THAT(error_of([] { installed("long-sleep")->launch(); }), HasSubstr("is a symbolic link"));
    EXPECT_TRUE(test_env::record_files().empty());
    g_autoptr(GDir) dir = g_dir_open(elsewhere.c_str(), 0, nullptr);
    EXPECT_EQ(g_dir_read_name(dir), nullptr);
    ASSERT_EQ(unlink(test_env::records_dir().c_str()), 0);
    ASSERT_EQ(rmdir(elsewhere.c_str()), 0);

    // Where others may write, or in another user's directory, a record may
    // name anyone's process: refused, nothing started or signalled.
    const pid_t stranger = start_stranger();
    ASSERT_TRUE(
        wait_until([stranger] { return alive(stranger) && test_env::proc(stranger)->session == stranger; }));
    write_record(stranger, test_env::proc(stranger)->start_time, "long-sleep");
    const std::string records = test_env::records_dir();
    const std::vector<std::string> files = record_files();
    for (const mode_t mode : {0777, 0770, 0720}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(records.c_str(), mode), 0);
        EXPECT_THAT(error_of([] { installed("long-sleep")->instances(); }),
                    HasSubstr("'" + records + "' may be written by other users"));
        EXPECT_FALSE(velmor_kestrun_stop_application("long-sleep"));
        EXPECT_THAT(error_of([] { installed("long-sleep")->launch(); }),
                    HasSubstr("may be written by other users"));
    }
    ASSERT_EQ(chmod(records.c_str(), 0700), 0);
    if (chown(records.c_str(), 4242, -1) != 0)
        GTEST_SKIP() << "only root can give the directory to another user";
    EXPECT_THAT(error_of([] { Registry::runningApps(); }), HasSubstr("belongs to another user (uid 4242)"));
    EXPECT_FALSE(velmor_kestrun_stop_application("long-sleep"));
    EXPECT_TRUE(alive(stranger));
    EXPECT_EQ(record_files(), files);
}

// A wait given up at its bound leaves nothing behind: once the holder lets
// go, the lock is free again at once.
TEST_F(Running, ALockHeldPastItsBoundFailsTheCallAndIsFreeOnceReleased)
{
    Registry::runningApps();
    const std::string lock = test_env::records_dir() + "/lock";
    const int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(error_of([] { Registry::runningApps(); }),
              "The instance records lock '" + lock + "' is still held by another process after 3 seconds");
    close(held);
    // Time for the waiter given up on to take the lock, if it were to keep it.
    g_usleep(200 * 1000);
    const gint64 began = g_get_monotonic_time();
    EXPECT_EQ(error_of([] { Registry::runningApps(); }), "(no exception)");
    EXPECT_LT(g_get_monotonic_time() - began, G_USEC_PER_SEC);
}

TEST_F(Running, ProceduralStartAndStop)
{
    EXPECT_TRUE(velmor_kestrun_start_application("long-sleep", nullptr));
    EXPECT_THAT(ids_of(Registry::runningApps()), ElementsAre("long-sleep"));
    const auto instances = installed("long-sleep")->instances();
    ASSERT_EQ(instances.size(), 1u);

    EXPECT_TRUE(velmor_kestrun_stop_application("long-sleep"));
    EXPECT_TRUE(instances[0]->waitForExit(3s));
    EXPECT_FALSE(velmor_kestrun_stop_application("long-sleep"));
    EXPECT_FALSE(velmor_kestrun_stop_application(nullptr));
}

TEST_F(Running, IdsThatNameNoApplicationAreRefused)
{
    // Each would reach the sample through a path, or names nothing at all.
    const std::string escapes[] = {"",
                                   "../applications/long-sleep",
                                   "./long-sleep",
                                   "long-sleep\n",
                                   "long-sleep/",
                                   std::string(5000, 'a'),
                                   "no-such-app"};
    for (const std::string& id : escapes) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(velmor_kestrun_start_application(id.c_str(), nullptr));
        EXPECT_TRUE(AppID::find(id).empty());
    }
    // Cut short at the NUL by any C call, it would name the sample.
    EXPECT_THROW(Application::create(AppID(AppID::Package(), AppID::AppName(std::string("long-sleep\0x", 12)),
                                           AppID::Version()),
                                     Registry::getDefault())
                     ->launch(),
                 std::runtime_error);
    EXPECT_FALSE(velmor_kestrun_start_application(nullptr, nullptr));
    EXPECT_THAT(record_files(), ElementsAre());
}

TEST_F(Running, ConcurrentStartsAndStopsKeepExactlyTheLiveInstancesRecorded)
{
    constexpr int kThreads = 20;
    std::vector<std::string> ids(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&ids, &failures, i] {
            try {
                const auto app = Application::create(AppID::find("long-sleep"), std::make_shared<Registry>());
                const auto instance = app->launch();
                ids[i] = instance->instanceId();
                // A listing prunes while others write.
                Registry::runningApps();
                if (i % 2 == 1) {
                    instance->stop();
                    if (!instance->waitForExit(5s))
                        ++failures;
                }
            } catch (const std::runtime_error& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(failures, 0);

    std::vector<std::string> live;
    for (int i = 0; i < kThreads; i += 2)
        live.push_back(ids[i]);
    std::sort(live.begin(), live.end());
    std::vector<std::string> listed = instance_ids(installed("long-sleep")->instances());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, live);

    std::vector<std::string> expected_files;
    for (const std::string& id : live)
        expected_files.push_back(id + ".record");
    expected_files.push_back("lock");
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(record_files(), expected_files);
}
