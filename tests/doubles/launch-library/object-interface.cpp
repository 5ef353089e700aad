// The object interface, answered from the scenario. Every entry point first
// logs the call, then counts it (which may throw as scripted), then answers.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <velmor-kestrun/application-info.h>
#include <velmor-kestrun/application-instance.h>
#include <velmor-kestrun/registry.h>

#include "call-log.h"
#include "scenario.h"

namespace velmor {
namespace kestrun {

// Registry::Impl carries only one flag. It is set by the Registry constructor while getDefault is
// building its registry. registry_text reads it to print "default" or "private", and the
// destructor reads it to skip logging for the default registry.
class Registry::Impl {
public:
    bool is_default = false;
};

}  // namespace kestrun
}  // namespace velmor

namespace {

using namespace velmor::kestrun;
using launch_double::CallCounts;
using launch_double::log_call;
using launch_double::quoted;

// The log and the scenario name an id by its string form; the double must not
// call its own logged operator std::string to get it.
std::string id_text(const AppID& id)
{
    // The fields are read directly, so building a log line never adds a log entry or a count of
    // its own.
    const std::string& package = id.package;
    const std::string& version = id.version;
    const std::string& appname = id.appname;
    // An id with no package and no version prints as its bare appname, for example "calc".
    // Otherwise all three parts are joined, so package "p", appname "a", version "1" give "p_a_1".
    // Package "" with version "1" gives "_a_1".
    if (package.empty() && version.empty())
        return appname;
    return package + "_" + appname + "_" + version;
}

// Inverse of id_text. Text that split_full_id accepts, such as "p_a_1", becomes package "p", app
// "a", version "1". Anything else, such as "calc" or "a_b", becomes an id with only the appname
// set, so id_text returns the same text again.
AppID id_from_text(const std::string& text)
{
    std::string package, app, version;
    if (launch_double::split_full_id(text, package, app, version))
        return AppID(AppID::Package(package), AppID::AppName(app), AppID::Version(version));
    return AppID(AppID::Package(), AppID::AppName(text), AppID::Version());
}

// Label for a registry argument in the log: "NULL" for an empty handle, otherwise "default" or
// "private" by the Impl flag.
std::string registry_text(const std::shared_ptr<Registry>& registry)
{
    if (!registry)
        return "NULL";
    return registry->impl->is_default ? "default" : "private";
}

// Only the number of URLs is logged, never their text. Three URLs log as "3 urls".
std::string urls_text(std::size_t count)
{
    return std::to_string(count) + " urls";
}

// A list item that stands for an empty handle rather than an object.
bool is_null_item(const std::string& name)
{
    // The match is exact and case-sensitive, so "null" or " NULL" is taken as an ordinary name.
    return name == "NULL";
}

// "object" or "null" in key of group; anything else is reported and taken as "object".
bool hands_out_object(const std::string& group, const std::string& key)
{
    // A missing key counts as "object", so a scenario that says nothing hands out objects.
    // Repeated warnings with the same text are printed once, by warn_locked.
    const std::string answer = launch_double::value(group, key).value_or("object");
    if (answer == "null")
        return false;
    if (answer != "object")
        launch_double::warn("[" + group + "] " + key + ": \"" + answer + "\" is neither object nor null");
    return true;
}

// Appends one handle per name, in order, each made from the arguments and the
// name; an item NULL appends an empty handle.
template <typename Made, typename Handles, typename... Arguments>
void append_handles(Handles& result, const std::vector<std::string>& names, const Arguments&... arguments)
{
    // The arguments come before the name in the constructor call, as in ScriptedHelper(type,
    // name). With no arguments it is ScriptedInstance(name). Handles can be any container with
    // push_back, here a vector or a list. The names "a;NULL;b" give three handles, the middle one
    // empty.
    for (const std::string& name : names)
        result.push_back(is_null_item(name) ? nullptr : std::make_shared<Made>(arguments..., name));
}

// The common shape of the scripted objects: a receiver for the log, a
// scenario group for throws, and call counts of its own.
class Scripted {
protected:
    // receiver prefixes every log line this object writes. group names the scenario group where
    // its throw.<op> keys and its other answers are looked up.
    Scripted(std::string receiver, std::string group)
        : receiver_(std::move(receiver)), group_(std::move(group))
    {
    }

    // The call is logged before it is counted, so a call that throws as scripted still shows in
    // the log. count_call raises only when a throw spec in the group falls due on this object's
    // count for op.
    void enter(const std::string& op, const std::string& arguments = {})
    {
        log_call(receiver_ + "::" + op + "(" + arguments + ")");
        launch_double::count_call(group_, op, counts_);
    }
    // Every scripted class calls this from its destructor, so the log shows when the tool releases
    // each handle.
    void log_destruction(const std::string& class_name) { log_call(receiver_ + "::~" + class_name + "()"); }
    const std::string& group() const { return group_; }

private:
    std::string receiver_;
    std::string group_;
    // Counts are kept per object, so a fresh handle for the same application starts counting each
    // op from zero, and an nth throw applies to calls on one handle.
    CallCounts counts_;
};

// Whether pid is the primary pid or one of the pids of the [instance name] group.
bool instance_owns(const std::string& name, pid_t pid)
{
    // A primary-pid that is missing or 0 disables the first check, so pid 0 matches only when it
    // is in pids. With primary-pid 100 and pids "100;101", pid 101 is owned and pid 102 is not.
    const std::string group = "instance " + name;
    const long primary = launch_double::number(group, "primary-pid", 0);
    if (primary != 0 && primary == pid)
        return true;
    const std::vector<long> all = launch_double::numbers(group, "pids");
    return std::find(all.begin(), all.end(), pid) != all.end();
}

// What an application's and a helper's instance answer alike.
template <typename Interface>
class ScriptedInstanceBase : public Interface, protected Scripted {
public:
    // For an instance named "web" the receiver is "Instance[web]" and the group is "instance web",
    // so its answers and throws come from [instance web]. A helper instance uses [helper-instance
    // web].
    ScriptedInstanceBase(const std::string& receiver, const std::string& group, const std::string& name)
        : Scripted(receiver + "[" + name + "]", group + " " + name), name_(name)
    {
    }
    // Both kinds of instance log "~Instance", told apart by their receiver prefix.
    ~ScriptedInstanceBase() override { log_destruction("Instance"); }

    std::string instanceId() override
    {
        enter("instanceId");
        // The name is returned as given, without a scenario lookup.
        return name_;
    }
    bool isRunning() override
    {
        enter("isRunning");
        // A missing "running" key means the instance is running.
        return launch_double::flag(group(), "running", true);
    }
    // stop has no scripted effect, so "running" keeps its value afterwards.
    void stop() override { enter("stop"); }

protected:
    std::string name_;
};

// Answers come from [instance <name>], the same group that instance_owns reads.
class ScriptedInstance final : public ScriptedInstanceBase<Application::Instance> {
public:
    explicit ScriptedInstance(const std::string& name) : ScriptedInstanceBase("Instance", "instance", name) {}

    bool hasPid(pid_t pid) override
    {
        enter("hasPid", std::to_string(pid));
        // Uses the same rule as findInstance, so an instance found for a pid also reports owning
        // it.
        return instance_owns(name_, pid);
    }
    void pause() override { enter("pause"); }
    pid_t primaryPid() override
    {
        enter("primaryPid");
        // A missing or unparsable primary-pid gives 0.
        return static_cast<pid_t>(launch_double::number(group(), "primary-pid", 0));
    }
    void focus() override { enter("focus"); }
    std::vector<pid_t> pids() override
    {
        enter("pids");
        std::vector<pid_t> result;
        // Items that are not numbers were already dropped by numbers, with a warning.
        for (long pid : launch_double::numbers(group(), "pids"))
            result.push_back(static_cast<pid_t>(pid));
        return result;
    }
    void resume() override { enter("resume"); }
    void kill() override { enter("kill"); }
    bool waitForExit(std::chrono::milliseconds timeout) override
    {
        enter("waitForExit", std::to_string(timeout.count()));
        // The timeout is only logged. The call returns at once, true unless the scenario says
        // otherwise.
        return launch_double::flag(group(), "wait-for-exit", true);
    }
    bool hasUrls() override
    {
        enter("hasUrls");
        // hasUrls is false unless the scenario sets has-urls.
        return launch_double::flag(group(), "has-urls", false);
    }
};

// The lists and texts are read once, at construction, and kept, so the references handed out stay
// valid while this Info lives and do not change if the scenario file changes. The flag answers
// (terminal, splash, orientations, rotatesWindow, lifecycle) are read from the scenario on each
// call. Counts are this object's own, apart from the application's.
class ScriptedInfo final : public Application::Info, private Scripted {
public:
    // Info operations take their throws from the application's group.
    explicit ScriptedInfo(const std::string& id) : Scripted("Info[" + id + "]", "app " + id)
    {
        categories_ = launch_double::list(group(), "categories");
        keywords_ = launch_double::list(group(), "keywords");
        mime_types_ = launch_double::list(group(), "mime-types");
        name_ = Name(text("name"));
        description_ = Description(text("description"));
        icon_path_ = IconPath(text("icon-path"));
        generic_name_ = GenericName(text("generic-name"));
    }
    ~ScriptedInfo() override { log_destruction("Info"); }

    const std::vector<std::string>& categories() override
    {
        enter("categories");
        return categories_;
    }
    const std::vector<std::string>& keywords() override
    {
        enter("keywords");
        return keywords_;
    }
    const Name& name() override
    {
        enter("name");
        return name_;
    }
    const Description& description() override
    {
        enter("description");
        return description_;
    }
    const IconPath& iconPath() override
    {
        enter("iconPath");
        return icon_path_;
    }
    const GenericName& genericName() override
    {
        enter("genericName");
        return generic_name_;
    }
    const std::vector<std::string>& mimeTypes() override
    {
        enter("mimeTypes");
        return mime_types_;
    }
    Terminal terminal() override
    {
        enter("terminal");
        // Read fresh on each call, unlike the cached texts.
        return Terminal(on("terminal"));
    }
    Splash splash() override
    {
        enter("splash");
        // Six keys, all optional: missing texts are empty and missing flags are false.
        Splash splash;
        splash.title = Splash::Title(text("splash-title"));
        splash.image = Splash::Image(text("splash-image"));
        splash.backgroundColor = Splash::Color(text("splash-background-color"));
        splash.headerColor = Splash::Color(text("splash-header-color"));
        splash.footerColor = Splash::Color(text("splash-footer-color"));
        splash.showHeader = Splash::ShowHeader(on("splash-show-header"));
        return splash;
    }
    Orientations orientations() override
    {
        enter("orientations");
        Orientations orientations;
        // Each orientation is a separate flag, so a scenario can allow any combination, including
        // none.
        orientations.portrait = on("portrait");
        orientations.landscape = on("landscape");
        orientations.invertedPortrait = on("inverted-portrait");
        orientations.invertedLandscape = on("inverted-landscape");
        return orientations;
    }
    RotatesWindow rotatesWindow() override
    {
        enter("rotatesWindow");
        return RotatesWindow(on("rotates-window"));
    }
    Lifecycle lifecycle() override
    {
        enter("lifecycle");
        return Lifecycle(on("lifecycle"));
    }

private:
    // A missing key gives an empty string, and a missing or unparsable flag gives false.
    std::string text(const char* key) const { return launch_double::value(group(), key).value_or(""); }
    bool on(const char* key) const { return launch_double::flag(group(), key, false); }

    std::vector<std::string> categories_;
    std::vector<std::string> keywords_;
    std::vector<std::string> mime_types_;
    Name name_;
    Description description_;
    IconPath icon_path_;
    GenericName generic_name_;
};

class ScriptedApplication final : public Application, private Scripted {
public:
    // id_ keeps the id's text form. It names both the receiver and the [app <id>] group, and appId
    // parses it back.
    explicit ScriptedApplication(const std::string& id)
        : Scripted("Application[" + id + "]", "app " + id), id_(id)
    {
    }
    ~ScriptedApplication() override { log_destruction("Application"); }

    bool hasInstances() override
    {
        enter("hasInstances");
        // Any item counts, so a list holding only NULL still reports instances.
        return !launch_double::list(group(), "instances").empty();
    }
    std::shared_ptr<Instance> findInstance(pid_t pid) override
    {
        enter("findInstance", std::to_string(pid));
        // Only the instance handed out is made: every instance logs its destructor.
        for (const std::string& name : launch_double::list(group(), "instances"))
            if (instance_owns(name, pid))
                return std::make_shared<ScriptedInstance>(name);
        // The first listed instance that owns the pid wins. An empty handle comes back when none
        // owns it.
        return nullptr;
    }
    AppID appId() override
    {
        enter("appId");
        return id_from_text(id_);
    }
    std::shared_ptr<Info> info() override
    {
        enter("info");
        // The "info" key can be set to "null" to hand out an empty handle instead of an Info.
        if (!hands_out_object(group(), "info"))
            return nullptr;
        return std::make_shared<ScriptedInfo>(id_);
    }
    std::shared_ptr<Instance> launch(const std::vector<URL>& urls) override
    {
        enter("launch", urls_text(urls.size()));
        // The URLs are ignored apart from their count. The new instance is named by the "launch"
        // key, "launched" by default, so it answers from [instance launched].
        return std::make_shared<ScriptedInstance>(
            launch_double::value(group(), "launch").value_or("launched"));
    }
    std::vector<std::shared_ptr<Instance>> instances() override
    {
        enter("instances");
        std::vector<std::shared_ptr<Instance>> result;
        // Unlike findInstance, this makes one object for each listed name. Each logs its
        // destructor when the tool drops it, and NULL items become empty handles.
        append_handles<ScriptedInstance>(result, launch_double::list(group(), "instances"));
        return result;
    }

private:
    std::string id_;
};

class ScriptedHelperInstance final : public ScriptedInstanceBase<Helper::Instance> {
public:
    // Helper instances answer from [helper-instance <name>], separate from application instances
    // of the same name.
    explicit ScriptedHelperInstance(const std::string& name)
        : ScriptedInstanceBase("Helper::Instance", "helper-instance", name)
    {
    }
};

class ScriptedHelper final : public Helper, private Scripted {
public:
    // The group is shared by all helpers of one type. Keys that differ per helper are suffixed
    // with its id, such as "instances.<id>".
    ScriptedHelper(const std::string& type, const std::string& id)
        : Scripted("Helper[" + id + "]", "helper-type " + type), id_(id)
    {
    }
    ~ScriptedHelper() override { log_destruction("Helper"); }

    AppID appId() override
    {
        enter("appId");
        return id_from_text(id_);
    }
    bool hasInstances() override
    {
        enter("hasInstances");
        // Any listed item, NULL included, counts as an instance.
        return !launch_double::list(group(), "instances." + id_).empty();
    }
    std::vector<std::shared_ptr<Instance>> instances() override
    {
        enter("instances");
        std::vector<std::shared_ptr<Instance>> result;
        append_handles<ScriptedHelperInstance>(result, launch_double::list(group(), "instances." + id_));
        return result;
    }
    std::shared_ptr<Instance> launch(std::vector<URL> urls) override
    {
        enter("launch", urls_text(urls.size()));
        // As for an application, only the URL count is used, and the instance is named by the type
        // group's "launch" key.
        return std::make_shared<ScriptedHelperInstance>(
            launch_double::value(group(), "launch").value_or("launched"));
    }

private:
    std::string id_;
};

std::list<std::shared_ptr<Application>> applications_listed(const std::string& key)
{
    // Names come from the [registry] key ("running" or "installed"), and NULL items become empty
    // handles.
    std::list<std::shared_ptr<Application>> result;
    append_handles<ScriptedApplication>(result, launch_double::list("registry", key));
    return result;
}

// Set while getDefault builds its registry: that construction is the
// library's own, not a call of the tool, so it is neither logged nor thrown.
// Per thread, so that a registry a tool makes meanwhile is still its own.
thread_local bool building_default = false;

}  // namespace

namespace velmor {
namespace kestrun {

// The default id has all three parts empty, so empty() is true for it.
AppID::AppID() = default;

AppID::AppID(Package package, AppName appname, Version version)
    : package(std::move(package)), appname(std::move(appname)), version(std::move(version))
{
}

bool AppID::empty() const
{
    // empty() is true only when all three parts are empty. Any non-empty package or version yields
    // at least an underscore.
    const std::string self = id_text(*this);
    log_call("AppID[" + self + "]::empty()");
    // The counter is kept per id text, so an nth throw for empty counts calls on one id separately
    // from calls on another.
    launch_double::count_static_call("AppID", "empty", self);
    return self.empty();
}

AppID::operator std::string() const
{
    // Same shape as empty(): logged, counted per id text, then answered from the fields.
    const std::string self = id_text(*this);
    log_call("AppID[" + self + "]::operator std::string()");
    launch_double::count_static_call("AppID", "string", self);
    return self;
}

AppID AppID::find(const std::string& text)
{
    log_call("AppID::find(" + quoted(text) + ")");
    launch_double::count_static_call("AppID", "find");
    // The key is "find." followed by the exact text, for example find.calc = p_calc_1. A missing
    // key gives the empty default id.
    const std::optional<std::string> found = launch_double::value("AppID", "find." + text);
    return found ? id_from_text(*found) : AppID();
}

AppID AppID::parse(const std::string& text)
{
    log_call("AppID::parse(" + quoted(text) + ")");
    launch_double::count_static_call("AppID", "parse");
    std::string package, app, version;
    // Purely syntactic, without a scenario lookup: anything but three non-empty
    // underscore-separated parts yields the empty id.
    if (!launch_double::split_full_id(text, package, app, version))
        return AppID();
    return AppID(Package(package), AppName(app), Version(version));
}

bool AppID::valid(const std::string& text)
{
    log_call("AppID::valid(" + quoted(text) + ")");
    launch_double::count_static_call("AppID", "valid");
    std::string package, app, version;
    // Same rule as parse, so valid(text) is true exactly when parse(text) is not the empty id.
    return launch_double::split_full_id(text, package, app, version);
}

namespace {

// Looks up "discover.<key>" in [AppID]. A found value is turned into an id by id_from_text, and a
// missing one gives the empty id.
AppID discovered(const std::string& key)
{
    const std::optional<std::string> found = launch_double::value("AppID", "discover." + key);
    return found ? id_from_text(*found) : AppID();
}

}  // namespace

AppID AppID::discover(const std::string& package, ApplicationWildcard appwildcard,
                      VersionWildcard versionwildcard)
{
    // The wildcards are logged as integers, but the lookup uses only the package, so every
    // wildcard combination for one package gets the same answer.
    log_call("AppID::discover(" + quoted(package) + ", " + std::to_string(static_cast<int>(appwildcard))
             + ", " + std::to_string(static_cast<int>(versionwildcard)) + ")");
    launch_double::count_static_call("AppID", "discover");
    return discovered(package);
}

AppID AppID::discover(const std::string& package, const std::string& appname, VersionWildcard versionwildcard)
{
    log_call("AppID::discover(" + quoted(package) + ", " + quoted(appname) + ", "
             + std::to_string(static_cast<int>(versionwildcard)) + ")");
    launch_double::count_static_call("AppID", "discover");
    // The key joins package and appname with a space, as in "discover.p calc".
    return discovered(package + " " + appname);
}

AppID AppID::discover(const std::string& package, const std::string& appname, const std::string& version)
{
    log_call("AppID::discover(" + quoted(package) + ", " + quoted(appname) + ", " + quoted(version) + ")");
    launch_double::count_static_call("AppID", "discover");
    // With all three given, the key is "discover.p calc 1" for package p, appname calc, version 1.
    return discovered(package + " " + appname + " " + version);
}

bool operator==(const AppID& a, const AppID& b)
{
    // Compares the fields directly, so comparing ids is neither logged nor counted.
    return a.package == b.package && a.appname == b.appname && a.version == b.version;
}

bool operator!=(const AppID& a, const AppID& b)
{
    return !(a == b);
}

Registry::Registry() : impl(std::make_unique<Impl>())
{
    // While getDefault builds its registry, the object is only marked as default, with no log line
    // and no count.
    if (building_default) {
        impl->is_default = true;
        return;
    }
    log_call("Registry::Registry()");
    launch_double::count_static_call("registry", "Registry");
}

Registry::~Registry()
{
    // The default registry is released at process exit, not by the tool.
    if (!impl->is_default)
        log_call("Registry::~Registry()");
}

// Every call is logged and counted, but the registry is built only once, by the first caller, and
// every call returns the same pointer.
std::shared_ptr<Registry> Registry::getDefault()
{
    log_call("Registry::getDefault()");
    launch_double::count_static_call("registry", "getDefault");
    static const std::shared_ptr<Registry> shared = [] {
        // The flag is per thread and set only around this construction, so a Registry the tool
        // makes elsewhere is still logged.
        building_default = true;
        auto registry = std::make_shared<Registry>();
        building_default = false;
        return registry;
    }();
    return shared;
}

std::list<std::shared_ptr<Application>> Registry::runningApps(std::shared_ptr<Registry> registry)
{
    // The registry argument is only logged. The answer is the same for a null, default or private
    // registry.
    log_call("Registry::runningApps(" + registry_text(registry) + ")");
    launch_double::count_static_call("registry", "runningApps");
    return applications_listed("running");
}

std::list<std::shared_ptr<Application>> Registry::installedApps(std::shared_ptr<Registry> registry)
{
    log_call("Registry::installedApps(" + registry_text(registry) + ")");
    launch_double::count_static_call("registry", "installedApps");
    return applications_listed("installed");
}

std::list<std::shared_ptr<Helper>> Registry::runningHelpers(const Helper::Type& type,
                                                            std::shared_ptr<Registry> registry)
{
    log_call("Registry::runningHelpers(" + quoted(type.value()) + ", " + registry_text(registry) + ")");
    launch_double::count_static_call("registry", "runningHelpers");
    std::list<std::shared_ptr<Helper>> result;
    // Names come from [helper-type <type>] "running", and each becomes ScriptedHelper(type, name),
    // so its id is the listed name.
    append_handles<ScriptedHelper>(result, launch_double::list("helper-type " + type.value(), "running"),
                                   type.value());
    return result;
}

std::shared_ptr<Application> Application::create(const AppID& appid,
                                                 const std::shared_ptr<Registry>& registry)
{
    const std::string id = id_text(appid);
    const std::string group = "app " + id;
    log_call("Application::create(" + id + ", " + registry_text(registry) + ")");
    // The counter is bumped before the group check, so a scripted throw.create takes precedence
    // over the missing-group error.
    launch_double::count_static_call(group, "create");
    // An application absent from the scenario is an error, not an empty handle. create = null is
    // the way to script an empty handle.
    if (!launch_double::has_group(group))
        throw std::runtime_error("no application " + id + " in the scenario");
    if (!hands_out_object(group, "create"))
        return nullptr;
    return std::make_shared<ScriptedApplication>(id);
}

// Only the type must exist in the scenario. The app id becomes the helper's id without being
// checked against any list.
std::shared_ptr<Helper> Helper::create(Type type, AppID appid, std::shared_ptr<Registry> registry)
{
    const std::string id = id_text(appid);
    const std::string group = "helper-type " + type.value();
    log_call("Helper::create(" + quoted(type.value()) + ", " + id + ", " + registry_text(registry) + ")");
    launch_double::count_static_call(group, "create");
    if (!launch_double::has_group(group))
        throw std::runtime_error("no helper type " + type.value() + " in the scenario");
    if (!hands_out_object(group, "create"))
        return nullptr;
    return std::make_shared<ScriptedHelper>(type.value(), id);
}

}  // namespace kestrun
}  // namespace velmor
