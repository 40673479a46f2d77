#pragma once
// The pure parts of the session-start hook: finding the executable path in shell export
// lines, and repairing the KIV and LIVE variables in the host's settings document.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "selftest/check.h"

namespace kiv::plugin_session_start {

// The value of the last line that reads: export KIV="value" (exactly that prefix at the
// start of the line; anything after the closing quote is ignored). A line without a
// closing quote is passed over. Absent when no line gives a value.
std::optional<std::string> parse_kiv(std::string_view text);

// Absent when `current` is not an object, or its `env` object already holds the texts
// `kiv` as KIV and `live` as LIVE. Otherwise a copy of `current` whose `env` is exactly
// {KIV, LIVE}: an existing `env` keeps its place among its siblings, a missing one is
// appended. `current` is never changed.
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              std::string_view kiv, std::string_view live);

}  // namespace kiv::plugin_session_start

namespace kiv::plugin_session_start::tests {
extern const selftest::Check drift_returns_updated_value_preserving_sibling_order;
extern const selftest::Check match_returns_none;
extern const selftest::Check missing_env_object_is_created_preserving_siblings;
extern const selftest::Check non_object_env_is_replaced;
extern const selftest::Check non_object_root_returns_none;
extern const selftest::Check parse_kiv_returns_last_export_line;
extern const selftest::Check parse_kiv_returns_none_when_absent;
extern const selftest::Check partial_drift_returns_some;
}  // namespace kiv::plugin_session_start::tests
