#pragma once
// The JSON documents that kiv keeps in its files: one value with only white space around
// it (no byte order mark), nested no deeper than MAX_DEPTH.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace common::json_text {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a document may have; a deeper one is
// malformed. Real files stay within a few levels (a perch record or the wrapper state 1,
// an alarm file 2, plus whatever extra members a hand or another tool adds). The parser
// takes any depth, but the JSON library copies, compares and writes a document
// recursively, and its document builder copies a member whole when the object around it
// grows: a deep member followed by others overflows the stack. At this depth all of that
// takes under 1 MiB of stack even in an unoptimised sanitizer build; a thread has 8 MiB.
inline constexpr int MAX_DEPTH = 512;

// The JSON library skips a UTF-8 byte order mark in silence; kiv's files have none.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The document in `text`; nothing when the text is not one JSON value with only white
// space around it, starts with a byte order mark, or nests deeper than MAX_DEPTH. `watch`,
// when given, sees each parse event as the library's parser callback does (and its
// answer keeps or drops the value); a deeper container is dropped before it sees it.
std::optional<Json> parse(std::string_view text, const Json::parser_callback_t& watch = nullptr);

}  // namespace common::json_text
