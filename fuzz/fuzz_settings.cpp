// Session start reads the host's settings file and an export line of its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_text.h"
#include "kiv/plugin_session_start.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ps = kiv::plugin_session_start;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ps::parse_kiv(text);
  // Read as kiv reads its documents: the JSON library's own document builder overflows the
  // stack on a deep member that has further members after it.
  const auto settings = common::json_text::parse(text);
  if (!settings) return 0;
  const auto before = *settings;
  if (auto updated = ps::compute_settings_update(*settings, "C:/kiv/kiv.exe", "1")) {
    const auto& env = (*updated)["env"];
    if (!env.is_object() || env.size() != 2 || env.begin().key() != "KIV") __builtin_trap();
    // Every other member stays as it was, in its place.
    auto kept = *updated;
    auto original = *settings;
    kept.erase("env");
    original.erase("env");
    if (kept != original) __builtin_trap();
    // The settings value must never be surprised by a second round.
    if (ps::compute_settings_update(*updated, "C:/kiv/kiv.exe", "1")) __builtin_trap();
  }
  if (*settings != before) __builtin_trap();
  return 0;
}
