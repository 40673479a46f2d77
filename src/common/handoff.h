#pragma once
// What the plugin hand-off rests on: where the host installed our plugin, whether two
// paths name one file, and the environment variables that mark hand-off children and
// processes under a live wrapper.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "selftest/check.h"

namespace common::handoff {

using std::filesystem::path;

// Our plugin's id in the host's installed-plugins manifest.
inline constexpr std::string_view PLUGIN_ID = "qep@tarnly";

// Set in the environment of a process started as a hand-off child.
inline constexpr std::string_view KIV_HANDOFF_CHILD = "KIV_HANDOFF_CHILD";

// Set by a live wrapper in the environment of the poll process it runs, so that poll
// knows a wrapper waits for its exit status. Named like the tool's other variables
// (KIV_ prefix, what it marks) so that it cannot be mistaken for a variable of the host.
inline constexpr std::string_view UNDER_WRAPPER_ENV = "KIV_UNDER_WRAPPER";

// The "installPath" of the first installation record of our plugin in a parsed
// installed-plugins manifest ({"plugins": {"qep@tarnly": [{"installPath": ...}]}}),
// unchanged; none when any step of that road is missing or of another JSON type.
std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest);

// Whether the two paths name the same file: true at once when they are the same path
// component by component (a drive or UNC prefix, the root, the names; slash and backslash
// both separate; repeated and trailing separators and inner "." names do not count), else
// whether both resolve to the same existing file. False when either cannot be resolved.
bool is_same_file(const path& a, const path& b);

// Whether two paths are the same path component by component (the first test above);
// touches no file.
bool same_components(std::string_view a, std::string_view b);

}  // namespace common::handoff

namespace common::handoff::tests {
extern const selftest::Check empty_array_returns_none;
extern const selftest::Check env_var_constants_are_stable;
extern const selftest::Check extract_from_valid_manifest;
extern const selftest::Check handoff_child_env_constant_stable;
extern const selftest::Check is_same_file_literal_equality;
extern const selftest::Check is_same_file_nonexistent_returns_false;
extern const selftest::Check is_same_file_same_canonical_via_tempfile;
extern const selftest::Check malformed_structure_returns_none;
extern const selftest::Check missing_install_path_field_returns_none;
extern const selftest::Check missing_plugin_returns_none;
extern const selftest::Check under_wrapper_env_constant_stable;
}  // namespace common::handoff::tests
