// Session start reads the host's settings file and an export line of its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiv/plugin_session_start.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ps = kiv::plugin_session_start;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ps::parse_kiv(text);
  const auto settings = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (settings.is_discarded()) return 0;
  const auto before = settings;
  if (auto updated = ps::compute_settings_update(settings, "C:/kiv/kiv.exe", "1")) {
    const auto& env = (*updated)["env"];
    if (!env.is_object() || env.size() != 2 || env.begin().key() != "KIV") __builtin_trap();
    // The settings value must never be surprised by a second round.
    if (ps::compute_settings_update(*updated, "C:/kiv/kiv.exe", "1")) __builtin_trap();
  }
  if (settings != before) __builtin_trap();
  return 0;
}
