/*
 * Answers the doubles' lookups from a key file named by VELMOR_KESTRUN_SCENARIO. Each lookup and
 * counter takes one mutex and calls refresh_locked first, which reloads whenever the variable no
 * longer matches the loaded path, so a test can switch scenarios by changing the environment.
 * Loading reads every throw.<op> key into a ThrowSpec keyed by group and op. count_call and
 * count_static_call bump a counter and, outside the lock, raise the scripted exception when its
 * spec falls due. Problems with values are printed to stderr, once per distinct message.
 */
#include "scenario.h"

#include <stdio.h>

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <glib.h>

#include "glib-owners.h"

namespace launch_double {
namespace {

// Int throws a bare int rather than an exception object, so only a catch-all handler stops it.
enum class ThrowKind { RuntimeError, RangeError, LogicError, Int };

// nth is compared with the counter of whoever counts the call: a per-object counter, or a static
// one. text becomes the exception's message.
struct ThrowSpec {
    unsigned nth = 0;  // 0: every call
    ThrowKind kind = ThrowKind::RuntimeError;
    std::string text;
};

// The whole state is replaced on each load, so throw specs, static counts and remembered warnings
// all start afresh when the scenario changes. file stays empty when the path is empty or cannot be
// read, and every lookup then finds nothing.
struct State {
    bool loaded = false;
    std::string path;
    KeyFilePtr file;
    // Keyed by group and op, where op is the key without its "throw." prefix.
    std::map<std::pair<std::string, std::string>, ThrowSpec> throws;
    // Keyed by group, scope and op joined with newlines, so each scope counts separately.
    std::map<std::string, unsigned> static_counts;
    std::set<std::string> warned;
};

// Tools may call in from several threads; observers run on the main loop.
std::mutex state_mutex;
State state;

void warn_locked(const std::string& problem)
{
    // A warning with exactly the same text as an earlier one is dropped.
    if (!state.warned.insert(problem).second)
        return;
    fprintf(stderr, "launch double: %s\n", problem.c_str());
    fflush(stderr);
}

std::string where(const std::string& group, const std::string& key)
{
    return state.path + ": [" + group + "] " + key;
}

std::string trimmed(std::string text)
{
    // An all-blank value becomes empty, and "  a b \n" becomes "a b".
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A key file has no remarks after a value, but the scenarios in our README
// annotate values that way; a '#' after a blank starts one. A value that
// begins with '#' (a colour) is kept.
std::string without_remark(const std::string& raw)
{
    // Starting at index 1 keeps a leading '#'. "#fff  # header" gives "#fff", while "a#b" stays
    // whole because its '#' follows no blank.
    for (std::size_t i = 1; i < raw.size(); ++i)
        if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t'))
            return trimmed(raw.substr(0, i));
    return trimmed(raw);
}

std::optional<std::string> value_locked(const std::string& group, const std::string& key)
{
    if (!state.file)
        return std::nullopt;
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* raw = g_key_file_get_string(state.file.get(), group.c_str(), key.c_str(), &error);
    // A missing group or key is an ordinary absence with no warning. Only a value GLib cannot read
    // is reported.
    if (raw == nullptr) {
        if (g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE))
            warn_locked(where(group, key) + ": " + error->message);
        return std::nullopt;
    }
    return without_remark(raw);
}

std::optional<ThrowSpec> parse_throw_spec(const std::string& group, const std::string& key,
                                          const std::string& text)
{
    // "<N> <kind> <text>": the text is the rest of the value, possibly empty.
    const auto count_end = text.find_first_of(" \t");
    // "2 range_error bad" gives nth 2, a range error and the text "bad". "* int" gives nth 0 and
    // an empty text.
    const std::string count = text.substr(0, count_end);
    const std::string after_count =
        count_end == std::string::npos ? std::string() : trimmed(text.substr(count_end));
    const auto kind_end = after_count.find_first_of(" \t");
    const std::string kind = after_count.substr(0, kind_end);

    ThrowSpec spec;
    spec.text = kind_end == std::string::npos ? std::string() : trimmed(after_count.substr(kind_end));
    if (count != "*") {
        guint64 nth = 0;
        // The minimum is 1, so "0" is rejected and only "*" means every call.
        if (!g_ascii_string_to_unsigned(count.c_str(), 10, 1, G_MAXUINT, &nth, nullptr)) {
            warn_locked(where(group, key) + ": call number \"" + count
                        + "\" is neither a positive number nor *");
            return std::nullopt;
        }
        spec.nth = static_cast<unsigned>(nth);
    }
    if (kind == "runtime_error")
        spec.kind = ThrowKind::RuntimeError;
    else if (kind == "range_error")
        spec.kind = ThrowKind::RangeError;
    else if (kind == "logic_error")
        spec.kind = ThrowKind::LogicError;
    else if (kind == "int")
        spec.kind = ThrowKind::Int;
    else {
        warn_locked(where(group, key) + ": unknown kind \"" + kind + "\"");
        return std::nullopt;
    }
    return spec;
}

// A spec that fails to parse is warned about and skipped, so that op then never throws.
void read_throw_specs_locked()
{
    const std::string prefix = "throw.";
    g_auto(GStrv) groups = g_key_file_get_groups(state.file.get(), nullptr);
    for (gchar** group = groups; *group != nullptr; ++group) {
        g_auto(GStrv) keys = g_key_file_get_keys(state.file.get(), *group, nullptr, nullptr);
        for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
            if (!g_str_has_prefix(*key, prefix.c_str()))
                continue;
            const std::optional<std::string> text = value_locked(*group, *key);
            if (!text)
                continue;
            if (std::optional<ThrowSpec> spec = parse_throw_spec(*group, *key, *text))
                state.throws[{*group, *key + prefix.size()}] = std::move(*spec);
        }
    }
}

void load_locked(const std::string& path)
{
    // Resetting first means a file that fails to load leaves the empty scenario, not the previous
    // one.
    state = State{};
    state.loaded = true;
    state.path = path;
    // No path means loaded but empty, so an unset variable does not cause a reload on each call.
    if (path.empty())
        return;

    KeyFilePtr file(g_key_file_new());
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &error)) {
        // A scenario that does not exist is the empty one, on purpose.
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            warn_locked("cannot read scenario " + path + ": " + error->message);
        return;
    }
    state.file = std::move(file);
    read_throw_specs_locked();
}

// Every entry point takes the lock and calls this first.
void refresh_locked()
{
    const char* path = g_getenv("VELMOR_KESTRUN_SCENARIO");
    const std::string wanted = path != nullptr ? path : "";
    // Unset and empty both map to "", which matches the path stored for the empty scenario.
    if (!state.loaded || wanted != state.path)
        load_locked(wanted);
}

std::optional<ThrowSpec> due_locked(const std::string& group, const std::string& op, unsigned& count)
{
    // The count rises on every call, whether or not a spec exists. With nth 2, the first call
    // passes, the second throws and the third passes again.
    ++count;
    const auto spec = state.throws.find({group, op});
    if (spec == state.throws.end())
        return std::nullopt;
    if (spec->second.nth != 0 && spec->second.nth != count)
        return std::nullopt;
    return spec->second;
}

[[noreturn]] void raise(const ThrowSpec& spec)
{
    switch (spec.kind) {
        case ThrowKind::RangeError:
            throw std::range_error(spec.text);
        case ThrowKind::LogicError:
            throw std::logic_error(spec.text);
        case ThrowKind::Int:
            // The thrown value carries no meaning here beyond being an int.
            throw 42;
        case ThrowKind::RuntimeError:
            break;
    }
    // RuntimeError falls out of the switch to here, so every kind ends in a throw.
    throw std::runtime_error(spec.text);
}

}  // namespace

void warn(const std::string& problem)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    refresh_locked();
    warn_locked(problem);
}

bool has_group(const std::string& group)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    refresh_locked();
    // With no loaded file every group is absent.
    return state.file && g_key_file_has_group(state.file.get(), group.c_str());
}

std::optional<std::string> value(const std::string& group, const std::string& key)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    refresh_locked();
    return value_locked(group, key);
}

std::vector<std::string> split_list(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    // The <= keeps the last segment after the final ';'. " a ; ;b;" gives ["a", "b"], blank items
    // are dropped, and an empty text gives nothing.
    while (start <= text.size()) {
        auto end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = trimmed(text.substr(start, end - start));
        if (!item.empty())
            items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

std::vector<std::string> list(const std::string& group, const std::string& key)
{
    // A missing key gives an empty list.
    return split_list(value(group, key).value_or(""));
}

bool listed(const std::string& group, const std::string& key, const std::string& item)
{
    // Items are compared exactly, after the trimming done by split_list.
    for (const std::string& entry : list(group, key))
        if (entry == item)
            return true;
    return false;
}

bool flag(const std::string& group, const std::string& key, bool fallback)
{
    const std::optional<std::string> text = value(group, key);
    if (!text)
        return fallback;
    // Only these four spellings count, so "True" or "yes" is warned about and falls back.
    if (*text == "true" || *text == "1")
        return true;
    if (*text == "false" || *text == "0")
        return false;
    warn("[" + group + "] " + key + ": \"" + *text + "\" is not true or false");
    return fallback;
}

namespace {

std::optional<long> parse_number(const std::string& group, const std::string& key, const std::string& text)
{
    gint64 parsed = 0;
    // Accepts only decimal text within the range of long. Anything else is warned about and
    // treated as absent.
    if (g_ascii_string_to_signed(text.c_str(), 10, G_MINLONG, G_MAXLONG, &parsed, nullptr))
        return static_cast<long>(parsed);
    warn("[" + group + "] " + key + ": \"" + text + "\" is not a number");
    return std::nullopt;
}

}  // namespace

long number(const std::string& group, const std::string& key, long fallback)
{
    const std::optional<std::string> text = value(group, key);
    if (!text)
        return fallback;
    return parse_number(group, key, *text).value_or(fallback);
}

std::vector<long> numbers(const std::string& group, const std::string& key)
{
    std::vector<long> result;
    // Items that are not numbers are dropped, each warned about once by its text.
    for (const std::string& item : list(group, key))
        if (std::optional<long> parsed = parse_number(group, key, item))
            result.push_back(*parsed);
    return result;
}

void count_call(const std::string& group, const std::string& op, CallCounts& counts)
{
    std::optional<ThrowSpec> due;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        refresh_locked();
        // counts belongs to the calling object, but it is updated under the state lock like
        // everything else.
        due = due_locked(group, op, counts[op]);
    }
    if (due)
        raise(*due);
}

void count_static_call(const std::string& group, const std::string& op, const std::string& scope)
{
    std::optional<ThrowSpec> due;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        refresh_locked();
        // The throw spec is found by group and op alone, but each scope keeps its own counter.
        // AppID empty() on two different ids counts each id separately.
        due = due_locked(group, op, state.static_counts[group + '\n' + scope + '\n' + op]);
    }
    if (due)
        raise(*due);
}

bool split_full_id(const std::string& text, std::string& package, std::string& app, std::string& version)
{
    // Exactly two underscores and three non-empty parts: "p_a_1" passes, while "p_a", "p_a_1_x"
    // and "p__1" fail. On failure the outputs are left untouched.
    const auto first = text.find('_');
    if (first == std::string::npos)
        return false;
    const auto second = text.find('_', first + 1);
    if (second == std::string::npos || text.find('_', second + 1) != std::string::npos)
        return false;
    std::string p = text.substr(0, first);
    std::string a = text.substr(first + 1, second - first - 1);
    std::string v = text.substr(second + 1);
    if (p.empty() || a.empty() || v.empty())
        return false;
    package = std::move(p);
    app = std::move(a);
    version = std::move(v);
    return true;
}

}  // namespace launch_double
