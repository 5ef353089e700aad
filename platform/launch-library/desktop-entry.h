#pragma once

#include <glib.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "glib-owners.h"

// Where installed applications live and which files count as one. Both the
// installed side (ids, metadata) and the running side (launching) look entries
// up here, so the two never disagree about what an id names.
//
// The id of applications/<name>.desktop is <name>; a file in a sub-folder,
// applications/<sub>/<name>.desktop, has the id <sub>-<name>. Along the data
// directories (the user's first), the first file of an id that decides wins:
// an application entry makes the id installed, one with Hidden=true deletes
// it. Any other file of the id (not an entry, another Type, a TryExec program
// that cannot be found) is passed over and hides nothing further down.

namespace velmor {
namespace kestrun {
namespace desktop_entry {

/// The group every entry must have.
inline constexpr const char* kEntryGroup = "Desktop Entry";

/// A vetted entry: the file it came from and what it says.
struct Entry {
    /// Path of the entry file.
    std::string path;
    /// The loaded file.
    KeyFilePtr keyfile;
};

/// True when name can be the base name of an entry inside an applications/
/// directory and nothing else: not empty, UTF-8, no '/', no leading '.', no
/// control character, short enough for "<name>.desktop" to be one file name.
bool is_safe_name(const std::string& name);

/// The key file at path when it is a plain file that loads and has an Exec
/// key in group; none otherwise. Helper definitions are vetted the same way.
/// A file is parsed once while it stays unchanged; the key file returned is
/// shared and must not be modified.
KeyFilePtr load_vetted(const std::string& path, const char* group = kEntryGroup);

/// name as it can be shown in a message: control characters escaped and cut
/// short, since a rejected name may be anything a caller passed in.
std::string printable(const std::string& name);

/// The data directories in lookup order: the user's, then the system's.
std::vector<std::string> data_dirs();

/// The application entry that the id name resolves to; none when no data
/// directory holds one, or the first decisive file of the id is hidden.
std::optional<Entry> find(const std::string& name);

/// The ids of every installed application, sorted: each id of a file below
/// an applications/ folder (sub-folders included) that find() resolves.
/// Throws std::runtime_error when a folder that exists cannot be read.
std::set<std::string> installed();

}  // namespace desktop_entry
}  // namespace kestrun
}  // namespace velmor
