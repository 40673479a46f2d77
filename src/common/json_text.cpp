#include "common/json_text.h"

namespace common::json_text {

std::optional<Json> parse(std::string_view text, const Json::parser_callback_t& watch) {
  if (text.starts_with(UTF8_BOM)) return std::nullopt;
  bool too_deep = false;
  // The depth that the parser reports for a container is the number of containers
  // around it. Containers below the bound are dropped unbuilt, so a deep document costs
  // no more than its text.
  auto bounded = [&](int depth, Json::parse_event_t event, Json& parsed) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    return !watch || watch(depth, event, parsed);
  };
  Json doc = Json::parse(text, bounded, /*allow_exceptions=*/false);
  if (doc.is_discarded() || too_deep) return std::nullopt;
  return doc;
}

}  // namespace common::json_text
