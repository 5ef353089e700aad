#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launch_double {

// The scenario is the key file named by VELMOR_KESTRUN_SCENARIO. It is read on
// first use and read again whenever the variable names another file, which
// also starts the call counts of static operations afresh.

/// Prints "launch double: <problem>" on standard error, once per problem and scenario.
void warn(const std::string& problem);

/// True when the scenario has group.
bool has_group(const std::string& group);
/// The value of key in group, remark and surrounding blanks removed; nothing when absent or unreadable.
std::optional<std::string> value(const std::string& group, const std::string& key);
/// The non-empty, trimmed items of a ';'-separated list.
std::vector<std::string> split_list(const std::string& text);
/// The list in key of group; empty when absent.
std::vector<std::string> list(const std::string& group, const std::string& key);
/// True when item is one of the list in key of group.
bool listed(const std::string& group, const std::string& key, const std::string& item);
/// The flag in key of group ("true", "false", "1" or "0"); fallback when absent or malformed.
bool flag(const std::string& group, const std::string& key, bool fallback);
/// The integer in key of group; fallback when absent or malformed.
long number(const std::string& group, const std::string& key, long fallback);
/// The integers listed in key of group; malformed items are left out.
std::vector<long> numbers(const std::string& group, const std::string& key);

/// How often each operation has been called on one object.
using CallCounts = std::map<std::string, unsigned>;

/// Counts a call of op on an object whose scenario group is group, and throws
/// what the group's `throw.<op>` says is due on this call.
void count_call(const std::string& group, const std::string& op, CallCounts& counts);
/// The same for a static operation, or for a value that has no identity of
/// its own (an AppID), counted per scope.
void count_static_call(const std::string& group, const std::string& op, const std::string& scope = {});

/// Splits "package_app_version" into its three non-empty parts, none with
/// '_'; false for any other text.
bool split_full_id(const std::string& text, std::string& package, std::string& app, std::string& version);

}  // namespace launch_double
