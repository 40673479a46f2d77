// The JSON reader against a public conformance corpus (JSONTestSuite: texts that every
// parser must take, must refuse, or may decide on) and against a strict parser of another
// language, Python's json module, on the same bytes.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/deep_json.h"
#include "common/json_text.h"
#include "selftest/env.h"

namespace {

using common::json_text::read;

struct Case {
  std::string name;
  std::string text;
  bool lossy = false;
};

// The form of tests/data/json_test_suite.txt: a backslash as \\, a control character as
// \x and two hex digits; everything else as itself.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
    } else if (field.substr(i, 2) == "\\\\") {
      out += '\\';
      ++i;
    } else {
      out += static_cast<char>(std::stoi(std::string(field.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    }
  }
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Case> corpus() {
  std::ifstream in(KIV_SOURCE_DIR "/tests/data/json_test_suite.txt", std::ios::binary);
  EXPECT_TRUE(in.good()) << "tests/data/json_test_suite.txt";
  std::vector<Case> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto tab = line.find('\t');
    const auto mark = line.find('\t', tab + 1);
    cases.push_back({line.substr(0, tab), unescape(std::string_view(line).substr(tab + 1, mark - tab - 1)),
                     mark != std::string::npos && line.substr(mark + 1) == "lossy"});
  }
  return cases;
}

// Texts of our own that files from a hand or a foreign tool may hold.
std::vector<Case> own_cases() {
  using namespace std::string_literals;
  const std::string deep_record = R"({"a":)" + stress::nested_arrays(600) + "}";
  return {
      {"own_huge_numbers", "[1e400, -1e999, 123e45678, 1e-400, 18446744073709551616]"},
      {"own_lone_surrogates", R"(["\ud800", "\udc00x", "\ud800\u0041", "\udbff\udbff\udfff"])"},
      {"own_surrogate_key", R"({"\ud800": 1, "\ud800": 2})"},
      {"own_repeated_top_keys", R"({"gen": 1, "a": {"x": 1, "x": 2}, "gen": 2, "gen": 3, "a": 0})"},
      {"own_nul_escape", R"(["\u0000"])"},
      {"own_nul_tail", "[1]\0"s},
      {"own_nul_then_text", "{\"a\":1}\0\"b\":2}"s},
      {"own_nul_in_string", "[\"a\0b\"]"s},
      {"own_bom", "\xEF\xBB\xBF{}"},
      {"own_latin1", "[\"caf\xE9\"]"},
      {"own_overlong", "[\"\xC0\xAF\"]"},
      {"own_surrogate_bytes", "[\"\xED\xA0\x80\"]"},
      {"own_beyond_unicode", "[\"\xF4\x90\x80\x80\"]"},
      {"own_form_feed_space", "\f[]"},
      {"own_nbsp_space", "\xC2\xA0[]"},
      {"own_trailing_space", " \t\r\n[] \t\r\n"},
      {"own_nan", "[NaN]"},
      {"own_infinity", "[-Infinity]"},
      {"own_comment", "[] // c"},
      {"own_single_quotes", "['a']"},
      {"own_deep_600", deep_record},
      {"own_deep_100000", stress::nested_arrays(100'000)},
      {"own_deep_then_damaged", stress::nested_arrays(600) + ","},
  };
}

// The corpus's texts that parsers may decide on, and what we decide. Every other one of
// them is taken: numbers of any size, and \u escapes of lone surrogates (as U+FFFD).
const std::map<std::string, std::string> REFUSED_BY_CHOICE{
    {"i_string_UTF-16LE_with_BOM.json", "UTF-16: kiv's files are UTF-8"},
    {"i_string_utf16BE_no_BOM.json", "UTF-16: kiv's files are UTF-8"},
    {"i_string_utf16LE_no_BOM.json", "UTF-16: kiv's files are UTF-8"},
    {"i_structure_UTF-8_BOM_empty_object.json", "kiv's files have no byte order mark"},
};

// Cases whose text the packaging changed: bytes that were not UTF-8 became U+FFFD, so they
// are judged by what they now hold. Those under i_ now hold a well-formed string and are
// taken; their original bytes (not UTF-8) are refused, as own_latin1, own_overlong,
// own_surrogate_bytes and own_beyond_unicode show. Those under n_ are refused still.
const std::set<std::string> LOSSY{
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_UTF-8_invalid_sequence.json",
    "i_string_UTF8_surrogate_U+D800.json",
    "i_string_invalid_utf-8.json",
    "i_string_iso_latin_1.json",
    "i_string_lone_utf8_continuation_byte.json",
    "i_string_not_in_unicode_range.json",
    "i_string_overlong_sequence_2_bytes.json",
    "i_string_overlong_sequence_6_bytes.json",
    "i_string_overlong_sequence_6_bytes_null.json",
    "i_string_truncated-utf-8.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "n_array_a_invalid_utf8.json",
    "n_array_invalid_utf8.json",
    "n_number_invalid-utf-8-in-bigger-int.json",
    "n_number_invalid-utf-8-in-exponent.json",
    "n_number_invalid-utf-8-in-int.json",
    "n_number_real_with_invalid_utf8_after_e.json",
    "n_object_lone_continuation_byte_in_key_and_trailing_comma.json",
    "n_string_invalid-utf-8-in-escape.json",
    "n_string_invalid_utf8_after_escape.json",
    "n_structure_incomplete_UTF8_BOM.json",
    "n_structure_lone-invalid-utf-8.json",
    "n_structure_single_eacute.json",
};

TEST(JsonConformance, TakesEveryYRefusesEveryNAndDecidesEachI) {
  const auto cases = corpus();
  ASSERT_EQ(cases.size(), 318u);
  std::set<std::string> lossy;
  for (const auto& c : cases) {
    if (c.lossy) lossy.insert(c.name);
    const bool taken = read(c.text).has_value();
    if (c.name.starts_with("y_")) {
      EXPECT_TRUE(taken) << c.name;
    } else if (c.name.starts_with("n_")) {
      EXPECT_FALSE(taken) << c.name;
    } else {
      EXPECT_EQ(taken, !REFUSED_BY_CHOICE.contains(c.name)) << c.name;
    }
  }
  EXPECT_EQ(lossy, LOSSY);
}

// What we and Python decide differently, and why.
const std::map<std::string, std::string> DIFFERENCES{
    // Python takes nesting up to its recursion limit (about 1000 levels); we build up to
    // MAX_DEPTH and refuse a deeper document as beyond that bound.
    {"own_deep_600", "beyond our depth bound"},
};

// "accept" and the repeated keys of the top-level object (escaped, in the order of their
// first repeat), or "refuse": the form in which scripts/json-strict-verdicts answers.
std::string our_verdict(const std::string& text) {
  const auto document = read(text, {.top_level = true});
  if (!document) return "refuse";
  std::string verdict = "accept";
  for (const auto& repeat : document->repeated_keys) verdict += "\t" + escape(repeat.key);
  return verdict;
}

TEST(JsonConformance, AgreesWithPythonsStrictParser) {
  std::vector<Case> cases = corpus();
  for (auto& c : own_cases()) cases.push_back(std::move(c));
  selftest::TempDir tmp;
  const auto input = tmp.path() / "cases.txt";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& c : cases) out << c.name << '\t' << escape(c.text) << '\n';
  }
  const std::string command =
      "/usr/bin/python3 '" KIV_SOURCE_DIR "/scripts/json-strict-verdicts' < '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << "python3 (scripts/bootstrap installs it): " << output;

  std::map<std::string, std::string> python;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    python[line.substr(0, tab)] = line.substr(tab + 1);
  }
  ASSERT_EQ(python.size(), cases.size());
  std::set<std::string> differ;
  for (const auto& c : cases) {
    const std::string ours = our_verdict(c.text);
    if (ours != python[c.name]) differ.insert(c.name);
    if (!DIFFERENCES.contains(c.name)) {
      EXPECT_EQ(ours, python[c.name]) << c.name;
    }
  }
  std::set<std::string> known;
  for (const auto& [name, why] : DIFFERENCES) known.insert(name);
  EXPECT_EQ(differ, known);
}

}  // namespace
