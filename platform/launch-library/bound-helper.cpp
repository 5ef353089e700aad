#include "bound-helper.h"

#include <glib.h>

#include <optional>
#include <stdexcept>

#include "desktop-entry.h"
#include "instance-records.h"
#include "launcher.h"
#include "running-instance.h"

namespace velmor {
namespace kestrun {

namespace {

constexpr const char* kHelperGroup = "Helper";

// What a helper type's file says.
struct HelperDefinition {
    std::string path;
    /// The Exec value as written, escapes and field codes included.
    std::string exec;
    bool multiple_instances = false;
};

// The definition of type, the user's first, as desktop entries are found;
// throws when a vetted file holds a malformed value.
std::optional<HelperDefinition> find_definition(const std::string& type)
{
    const std::string file = type + ".helper";
    for (const std::string& data_dir : desktop_entry::data_dirs()) {
        g_autofree gchar* path =
            g_build_filename(data_dir.c_str(), "velmor-kestrun", "helpers", file.c_str(), nullptr);
        const KeyFilePtr keyfile = desktop_entry::load_vetted(path, kHelperGroup);
        if (!keyfile)
            continue;
        HelperDefinition definition;
        definition.path = path;
        g_autofree gchar* exec = g_key_file_get_value(keyfile.get(), kHelperGroup, "Exec", nullptr);
        definition.exec = exec;
        g_autoptr(GError) error = nullptr;
        definition.multiple_instances =
            g_key_file_get_boolean(keyfile.get(), kHelperGroup, "MultipleInstances", &error);
        if (error != nullptr && !g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND))
            throw std::runtime_error("Invalid value of key 'MultipleInstances' in '" + definition.path
                                     + "': " + error->message);
        return definition;
    }
    return std::nullopt;
}

HelperDefinition definition_of(const std::string& type)
{
    std::optional<HelperDefinition> definition = find_definition(type);
    if (!definition)
        throw std::runtime_error("Unknown helper type '" + type + "'");
    return std::move(*definition);
}

}  // namespace

std::shared_ptr<Helper> Helper::create(Type type, AppID appid, std::shared_ptr<Registry> registry)
{
    const std::string name = type;
    if (!desktop_entry::is_safe_name(name))
        throw std::runtime_error("Invalid helper type '" + desktop_entry::printable(name) + "'");
    // Throws for a type that has no definition; launch reads it afresh.
    definition_of(name);
    if (!registry)
        registry = Registry::getDefault();
    // Throws, with the reason, for an id that names no installed application.
    Application::create(appid, registry);
    return std::make_shared<BoundHelper>(name, std::move(appid), std::move(registry));
}

BoundHelper::BoundHelper(std::string type, AppID appid, std::shared_ptr<Registry> registry)
    : type_(std::move(type)), appid_(std::move(appid)), registry_(std::move(registry))
{
}

AppID BoundHelper::appId()
{
    return appid_;
}

bool BoundHelper::hasInstances()
{
    return !instances().empty();
}

std::vector<std::shared_ptr<Helper::Instance>> BoundHelper::instances()
{
    std::vector<std::shared_ptr<Instance>> found;
    for (InstanceRecord& record : running_records(RecordQuery::helpers(type_, std::string(appid_))))
        found.push_back(std::make_shared<RecordedInstance>(std::move(record)));
    return found;
}

std::shared_ptr<Helper::Instance> BoundHelper::launch(std::vector<URL> urls)
{
    const HelperDefinition definition = definition_of(type_);
    // The command runs as an entry of its own, so that GIO expands its field
    // codes exactly as it does an application's.
    KeyFilePtr entry(g_key_file_new());
    g_key_file_set_string(entry.get(), desktop_entry::kEntryGroup, "Type", "Application");
    g_key_file_set_string(entry.get(), desktop_entry::kEntryGroup, "Name", type_.c_str());
    g_key_file_set_value(entry.get(), desktop_entry::kEntryGroup, "Exec", definition.exec.c_str());

    LaunchRequest request;
    request.app_id = appid_;
    request.entry = entry.get();
    request.source = definition.path;
    for (const URL& url : urls)
        request.urls.push_back(url.value());
    request.helper_type = type_;
    request.multiple_instances = definition.multiple_instances;

    if (definition.multiple_instances)
        return std::make_shared<RecordedInstance>(launch_and_record(request).front());
    // Looking for the running instance and starting one happen under a lock
    // of this helper's own, so two callers at once cannot both start the only
    // one. A start that hangs keeps only other starts of this helper waiting,
    // and those no longer than the lock's bound.
    const HelperStartLock start_lock(type_, request.app_id);
    std::vector<InstanceRecord> running = running_records(RecordQuery::helpers(type_, request.app_id));
    if (!running.empty())
        return std::make_shared<RecordedInstance>(std::move(running.front()));
    return std::make_shared<RecordedInstance>(launch_and_record(request).front());
}

std::vector<std::string> separately_stoppable_instances(const std::string& type, const std::string& app_id)
{
    const std::vector<InstanceRecord> records = running_records(RecordQuery::helpers(type, app_id));
    std::vector<std::string> ids;
    for (const InstanceRecord& record : records) {
        if (!record.multiple_instances)
            return {};
        ids.push_back(record.instance_id());
    }
    return ids;
}

}  // namespace kestrun
}  // namespace velmor
