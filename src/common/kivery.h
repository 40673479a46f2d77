#pragma once
// Where everything of kiv lives on disk: the home directory, the kivery, bin and pulses
// directories, and the files of one perch.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "selftest/check.h"

namespace common::kivery {

using std::filesystem::path;

// The home directory: QEP_HOME when set and non-empty, else LOCALAPPDATA/qep, else
// USERPROFILE/AppData/Local/qep; created when missing. Stops the program when there is
// no home or it cannot be created.
path qep_home();
path kivery_dir();  // home/kivery, created when missing
path bin_dir();     // home/bin, created when missing
path pulses_dir();  // home/pulses, created when missing

// Files of a perch; only what kivery_dir creates is created.
path ready_file(std::string_view id);
path info_file(std::string_view id);

// Marks that messages wait in the perch's spool (an empty .has-messages file in the
// perch folder). Best effort: a missing perch folder or any error is ignored.
void touch_has_messages(std::string_view id);

// Deletes the kivery directory's .session-cache; every error is ignored.
void clear_session_cache();

// The numeric pid of the perch record in `perch_dir`; absent when the record cannot be
// read or parsed, or its pid is a text such as "BUSY".
std::optional<std::uint32_t> read_pid(const path& perch_dir);

// Nanoseconds since 1970, "-", our pid. Stops the program when the clock is before 1970.
std::string generate_session_id();
std::string generate_session_id(std::chrono::system_clock::time_point now, std::uint32_t pid);

}  // namespace common::kivery

namespace common::kivery::tests {
extern const selftest::Check bin_dir_is_qep_home_bin_and_exists;
extern const selftest::Check platform_default_uses_localappdata_on_windows;
extern const selftest::Check qep_home_honors_env_override;
extern const selftest::Check qep_home_ignores_empty_env_override;
}  // namespace common::kivery::tests
