#pragma once

// Owners for GLib objects kept where g_autoptr cannot go: in members,
// containers, or handed between functions.

#include <memory>

#include <gio/gio.h>

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
/// A GObject of type T with its reference owned.
template <typename T>
using RefPtr = std::unique_ptr<T, ObjectUnref>;

struct KeyFileUnref {
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileUnref>;
