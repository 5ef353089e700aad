#include "desktop-entry.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "regular-file.h"

namespace velmor {
namespace kestrun {
namespace desktop_entry {

namespace {

constexpr const char* kSuffix = ".desktop";
// One file name is at most 255 bytes on the file systems we run on.
constexpr size_t kMaxFileName = 255;

std::string applications_dir(const std::string& data_dir)
{
    g_autofree gchar* dir = g_build_filename(data_dir.c_str(), "applications", nullptr);
    return dir;
}

std::string join(const std::string& dir, const std::string& name)
{
    return dir + "/" + name;
}

// Everything that tells one state of a file from another: whatever writes to
// a file or changes its metadata sets its change time.
bool same_state(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when the file in state was last changed before `before`, a reading of
// the clock that file times come from, taken before state was. A file changed
// in the same clock tick as it is read could change again without its times
// changing, so only a settled file may be kept. Times in whole seconds mark a
// file system with coarse times: there the file must be two seconds older.
bool settled(const struct stat& state, const timespec& before)
{
    const timespec& changed = state.st_ctim;
    if (changed.tv_nsec == 0)
        return changed.tv_sec + 2 <= before.tv_sec;
    return changed.tv_sec < before.tv_sec
           || (changed.tv_sec == before.tv_sec && changed.tv_nsec < before.tv_nsec);
}

// Files already parsed, by path, with the state they were parsed in: a tool
// that finds an id, makes its application and reads its metadata parses the
// entry once.
struct ParsedFile {
    struct stat state;
    KeyFilePtr keyfile;
};

constexpr size_t kParsedFilesKept = 8;

struct ParsedFiles {
    std::mutex mutex;
    std::map<std::string, ParsedFile> files;
};

ParsedFiles& parsed_files()
{
    static ParsedFiles parsed;
    return parsed;
}

KeyFilePtr shared(GKeyFile* keyfile)
{
    return KeyFilePtr(g_key_file_ref(keyfile));
}

// The key file of what file's name opens, when that is a regular file that
// loads. flags says whether every translation is kept; either way a file
// loads or fails alike and keeps every key that has no language.
KeyFilePtr parse(RegularFile& file, GKeyFileFlags flags)
{
    const std::optional<std::string> data = file.contents();
    KeyFilePtr keyfile(g_key_file_new());
    if (!data || !g_key_file_load_from_data(keyfile.get(), data->data(), data->size(), flags, nullptr))
        return nullptr;
    return keyfile;
}

// The key file at path when it is a regular file that loads; none otherwise.
KeyFilePtr load(const std::string& path)
{
    ParsedFiles& parsed = parsed_files();
    timespec before{};
    clock_gettime(CLOCK_REALTIME_COARSE, &before);
    std::optional<RegularFile> file = RegularFile::at(path);
    if (!file) {
        const std::lock_guard<std::mutex> lock(parsed.mutex);
        parsed.files.erase(path);
        return nullptr;
    }
    {
        const std::lock_guard<std::mutex> lock(parsed.mutex);
        const auto known = parsed.files.find(path);
        if (known != parsed.files.end() && same_state(known->second.state, file->status()))
            return shared(known->second.keyfile.get());
    }
    // Every translation is kept, so that a file kept parsed serves any language.
    KeyFilePtr keyfile = parse(*file, G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!keyfile)
        return nullptr;
    if (settled(file->status(), before)) {
        const std::lock_guard<std::mutex> lock(parsed.mutex);
        // A tool comes back to the few entries it works on; a listing passes
        // over thousands once, and keeping them all costs it more than the
        // parsing saves.
        if (parsed.files.size() >= kParsedFilesKept && parsed.files.count(path) == 0)
            parsed.files.erase(parsed.files.begin());
        parsed.files[path] = ParsedFile{file->status(), shared(keyfile.get())};
    }
    return keyfile;
}

// The same for a file that the listing of its folder has just shown to be a
// regular file: it is not looked at again before it is opened (the open checks
// what it finds), nor kept parsed, since a listing reads each file once. Nor
// are its translations kept: a listing reads only the keys judge() asks for,
// none of them translated, and keeping them costs a listing of entries with
// two translations each 7% of its work, more with a desktop's dozens.
KeyFilePtr load_listed(const std::string& path)
{
    RegularFile file = RegularFile::listed(path);
    return parse(file, G_KEY_FILE_NONE);
}

// Hidden=true: the entry is deleted, and with it every file of its id further
// down. Asked for only where the key is there: a missing key costs GLib an
// error made and freed, for every entry a listing looks at.
bool is_deleted(GKeyFile* keyfile)
{
    return g_key_file_has_key(keyfile, kEntryGroup, "Hidden", nullptr)
           && g_key_file_get_boolean(keyfile, kEntryGroup, "Hidden", nullptr);
}

// An application the desktop can start: an Exec line, Type Application (or no
// Type at all), and a TryExec program, if any, that can be found.
bool is_application(GKeyFile* keyfile)
{
    if (!g_key_file_has_key(keyfile, kEntryGroup, "Exec", nullptr))
        return false;
    g_autofree gchar* type = g_key_file_get_value(keyfile, kEntryGroup, "Type", nullptr);
    if (type != nullptr && std::strcmp(type, "Application") != 0)
        return false;
    if (!g_key_file_has_key(keyfile, kEntryGroup, "TryExec", nullptr))
        return true;
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* try_exec = g_key_file_get_string(keyfile, kEntryGroup, "TryExec", &error);
    // A value that cannot be read names no program that could be found.
    if (error != nullptr || try_exec == nullptr)
        return false;
    if (try_exec[0] == '\0')
        return true;
    g_autofree gchar* program = g_find_program_in_path(try_exec);
    return program != nullptr;
}

// What one file of an id says of it. Lookup and listing both decide an id by
// its files in lookup order through this, so the two cannot disagree: the
// first file that is not passed over decides.
enum class Verdict {
    // Not a file that loads, of another Type, no Exec, a TryExec program that
    // cannot be found: hides nothing further down.
    PassedOver,
    // Hidden=true: the id is not installed, whatever comes further down.
    Deleted,
    Application,
};

// The verdict of the file that loaded as keyfile; none: it did not load.
Verdict judge(GKeyFile* keyfile)
{
    if (keyfile == nullptr)
        return Verdict::PassedOver;
    if (is_deleted(keyfile))
        return Verdict::Deleted;
    return is_application(keyfile) ? Verdict::Application : Verdict::PassedOver;
}

// Calls examine with each file below dir that id can name: dir/<id>.desktop
// first, then for each '-' of id that follows the name of a sub-folder (a real
// one, not a link), the files that the rest of id names in it. Stops at the
// first file that examine says decides.
bool examine_files_of(const std::string& dir, const std::string& id,
                      const std::function<bool(const std::string&)>& examine)
{
    if (examine(join(dir, id + kSuffix)))
        return true;
    for (size_t dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1)) {
        const std::string folder = id.substr(0, dash);
        const std::string rest = id.substr(dash + 1);
        if (!is_safe_name(folder) || !is_safe_name(rest))
            continue;
        struct stat state {};
        const std::string sub = join(dir, folder);
        if (lstat(sub.c_str(), &state) == 0 && S_ISDIR(state.st_mode) && examine_files_of(sub, rest, examine))
            return true;
    }
    return false;
}

// A folder a listing entered: its path, its data directory (by lookup order)
// and the lengths of the sub-folder names on its path below applications/.
struct Folder {
    std::string path;
    size_t data_dir;
    std::vector<size_t> names;
};

// A *.desktop file a listing found: its id, the folder it is in, and whether
// the listing showed it as a regular file (not a link, nor of a type not told).
struct IdFile {
    std::string id;
    size_t folder;
    bool regular;
};

// Everything below the applications/ folders that an id can name.
struct Listing {
    std::vector<Folder> folders;
    std::vector<IdFile> files;

    std::string path_of(const IdFile& file) const
    {
        const Folder& folder = folders[file.folder];
        // The file's own name is what follows the sub-folders' in the id.
        size_t prefix = 0;
        for (const size_t name : folder.names)
            prefix += name + 1;
        return join(folder.path, file.id.substr(prefix) + kSuffix);
    }

    // By id, then in the order find() examines the files of one id: data
    // directory first, then the lengths of the sub-folder names, compared as
    // sequences. examine_files_of tries the file directly in a folder before
    // any sub-folder, and a shorter sub-folder name (an earlier '-') before a
    // longer one, so that comparison is its order.
    bool before(const IdFile& a, const IdFile& b) const
    {
        const int by_id = a.id.compare(b.id);
        if (by_id != 0)
            return by_id < 0;
        const Folder& in_a = folders[a.folder];
        const Folder& in_b = folders[b.folder];
        return std::tie(in_a.data_dir, in_a.names) < std::tie(in_b.data_dir, in_b.names);
    }
};

// Adds every *.desktop file below the listing's folder number `at` (sub-folders
// that are not links included) to listing: its id is prefix, then its path
// below that folder with '/' as '-'. These are exactly the files that find()
// can examine for that id: the same names pass, and it too enters only real
// sub-folders.
void collect_files(Listing& listing, size_t at, const std::string& prefix)
{
    const std::string dir = listing.folders[at].path;
    const std::string what = "the applications folder '" + dir + "'";
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(dir.c_str()), closedir);
    if (!entries) {
        // Most data directories have no applications folder, and a
        // sub-folder may go while it is listed: what is not there holds no
        // applications. Anything else would hide those it holds.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return;
        throw std::runtime_error("Cannot read " + what + ": " + g_strerror(error));
    }
    // Each part of an id passes the id check on its own, and so does the id.
    while (const dirent* entry = next_entry(entries.get(), what)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // The listing tells most file systems' file types: no lstat per file.
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat state {};
            is_folder = lstat(join(dir, name).c_str(), &state) == 0 && S_ISDIR(state.st_mode);
        }
        if (is_folder) {
            const std::string sub_prefix = prefix + name + "-";
            if (is_safe_name(name) && sub_prefix.size() < kMaxFileName) {
                Folder sub{join(dir, name), listing.folders[at].data_dir, listing.folders[at].names};
                sub.names.push_back(std::strlen(name));
                listing.folders.push_back(std::move(sub));
                collect_files(listing, listing.folders.size() - 1, sub_prefix);
            }
        } else if (g_str_has_suffix(name, kSuffix)) {
            const std::string stem(name, std::strlen(name) - std::strlen(kSuffix));
            std::string id = prefix + stem;
            if (is_safe_name(stem) && is_safe_name(id))
                listing.files.push_back(IdFile{std::move(id), at, entry->d_type == DT_REG});
        }
    }
}

}  // namespace

KeyFilePtr load_vetted(const std::string& path, const char* group)
{
    KeyFilePtr keyfile = load(path);
    if (!keyfile || !g_key_file_has_key(keyfile.get(), group, "Exec", nullptr))
        return nullptr;
    return keyfile;
}

bool is_safe_name(const std::string& name)
{
    if (name.empty() || name.size() > kMaxFileName - std::strlen(kSuffix))
        return false;
    // A leading '.' covers "." and ".." as well as hidden files.
    if (name.front() == '.')
        return false;
    for (const unsigned char c : name) {
        // '\0' is a control character too: a name cut short at it by a C call
        // must not find another application.
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    }
    // Ids are text: a name that is not UTF-8 is no id, whatever file it names.
    return g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

std::string printable(const std::string& name)
{
    constexpr size_t kShown = 64;
    std::string shown;
    size_t i = 0;
    while (i < name.size() && i < kShown) {
        const unsigned char c = name[i];
        const gunichar character =
            g_utf8_get_char_validated(name.data() + i, static_cast<gssize>(name.size() - i));
        if (c < 0x20 || c == 0x7f || character == static_cast<gunichar>(-1)
            || character == static_cast<gunichar>(-2)) {
            // A control character or a byte that is not part of UTF-8 text.
            g_autofree gchar* escaped = g_strdup_printf("\\x%02x", c);
            shown += escaped;
            ++i;
        } else {
            const size_t length = static_cast<size_t>(g_utf8_skip[c]);
            shown.append(name, i, length);
            i += length;
        }
    }
    if (i < name.size())
        shown += "...";
    return shown;
}

std::vector<std::string> data_dirs()
{
    std::vector<std::string> dirs;
    // A relative or empty directory would make the lookup depend on the
    // current directory; such entries are not data directories.
    const auto add = [&dirs](const char* dir) {
        if (dir != nullptr && g_path_is_absolute(dir))
            dirs.emplace_back(dir);
    };
    add(g_get_user_data_dir());
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir)
        add(*dir);
    return dirs;
}

std::optional<Entry> find(const std::string& name)
{
    if (!is_safe_name(name))
        return std::nullopt;
    std::optional<Entry> found;
    const auto examine = [&found](const std::string& path) {
        KeyFilePtr keyfile = load(path);
        const Verdict verdict = judge(keyfile.get());
        if (verdict == Verdict::Application)
            found = Entry{path, std::move(keyfile)};
        return verdict != Verdict::PassedOver;
    };
    for (const std::string& data_dir : data_dirs())
        if (examine_files_of(applications_dir(data_dir), name, examine))
            break;
    return found;
}

std::set<std::string> installed()
{
    // One pass over the folders gathers each id's files; each id is then
    // decided once, by its files in find()'s order, reading only as many as
    // it takes. Looking each id up again would probe every folder once more.
    Listing listing;
    const std::vector<std::string> dirs = data_dirs();
    for (size_t i = 0; i < dirs.size(); i++) {
        listing.folders.push_back(Folder{applications_dir(dirs[i]), i, {}});
        collect_files(listing, listing.folders.size() - 1, "");
    }
    std::vector<IdFile>& files = listing.files;
    std::sort(files.begin(), files.end(),
              [&listing](const IdFile& a, const IdFile& b) { return listing.before(a, b); });
    std::set<std::string> names;
    for (auto file = files.begin(); file != files.end();) {
        const std::string& id = file->id;
        for (; file != files.end() && file->id == id; ++file) {
            const std::string path = listing.path_of(*file);
            const KeyFilePtr keyfile = file->regular ? load_listed(path) : load(path);
            const Verdict verdict = judge(keyfile.get());
            if (verdict == Verdict::Application)
                names.insert(names.end(), id);
            if (verdict != Verdict::PassedOver)
                break;
        }
        while (file != files.end() && file->id == id)
            ++file;
    }
    return names;
}

}  // namespace desktop_entry
}  // namespace kestrun
}  // namespace velmor
