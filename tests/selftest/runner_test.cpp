// The runner over test-only tables: selection, listing, threads, failing checks, option
// errors and the report formats.
#include "selftest/runner.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/child.h"
#include "../support/file_systems.h"
#include "../support/run_helper.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "selftest/check.h"

using selftest::CheckDescriptor;
using selftest::HomeUse;
using selftest_testing::run;
using selftest_testing::without_times;

namespace {

// Which checks ran, in the order they ran.
std::mutex ran_mutex;
std::vector<std::string> ran_names;
void ran(std::string name) {
  std::lock_guard lock(ran_mutex);
  ran_names.push_back(std::move(name));
}
std::vector<std::string> take_ran() {
  std::lock_guard lock(ran_mutex);
  return std::exchange(ran_names, {});
}

}  // namespace

// --- a table to select from ---------------------------------------------------------------
namespace pick::tests {
KIV_CHECK(alpha_one) { ran("alpha::tests::one"); }
KIV_CHECK(alpha_two) { ran("alpha::tests::two"); }
KIV_CHECK(beta_one) { ran("beta::tests::one"); }
KIV_CHECK(beta_one_more) { ran("beta::tests::one_more"); }
}  // namespace pick::tests

namespace {

const std::array PICK{
    CheckDescriptor{"alpha::tests::one", &pick::tests::alpha_one},
    CheckDescriptor{"alpha::tests::two", &pick::tests::alpha_two},
    CheckDescriptor{"beta::tests::one", &pick::tests::beta_one},
    CheckDescriptor{"beta::tests::one_more", &pick::tests::beta_one_more},
};

std::string listing(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + ": test\n";
  return out + std::to_string(names.size()) + (names.size() == 1 ? " test\n" : " tests\n");
}

struct SelectionCase {
  std::vector<std::string> args;
  std::vector<std::string> chosen;
};

const SelectionCase SELECTION_CASES[] = {
    {{}, {"alpha::tests::one", "alpha::tests::two", "beta::tests::one", "beta::tests::one_more"}},
    {{"one"}, {"alpha::tests::one", "beta::tests::one", "beta::tests::one_more"}},
    {{"two", "more"}, {"alpha::tests::two", "beta::tests::one_more"}},
    {{"two", "two"}, {"alpha::tests::two"}},
    {{"tests::"}, {"alpha::tests::one", "alpha::tests::two", "beta::tests::one", "beta::tests::one_more"}},
    {{"--exact", "beta::tests::one"}, {"beta::tests::one"}},
    {{"beta::tests::one", "--exact"}, {"beta::tests::one"}},
    {{"--exact", "one"}, {}},
    {{"nothing"}, {}},
    {{"--skip", "alpha"}, {"beta::tests::one", "beta::tests::one_more"}},
    {{"--skip", "alpha", "--skip=more"}, {"beta::tests::one"}},
    {{"one", "--skip", "beta"}, {"alpha::tests::one"}},
    {{"--exact", "--skip", "beta::tests::one"},
     {"alpha::tests::one", "alpha::tests::two", "beta::tests::one_more"}},
};

TEST(RunnerSelection, ListShowsTheSelectedChecksAndRunsNone) {
  for (const auto& c : SELECTION_CASES) {
    auto args = c.args;
    args.push_back("--list");
    const auto r = run(PICK, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing(c.chosen)) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(take_ran().empty());
}

TEST(RunnerSelection, RunsExactlyTheSelectedChecksOnce) {
  for (const auto& c : SELECTION_CASES) {
    auto args = c.args;
    args.insert(args.end(), {"--test-threads", "2"});
    const auto r = run(PICK, args);
    EXPECT_EQ(r.status, 0);
    auto got = take_ran();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.chosen) << testing::PrintToString(c.args);
    const std::string counts = std::to_string(c.chosen.size()) +
                               " passed; 0 failed; 0 ignored; 0 measured; " +
                               std::to_string(PICK.size() - c.chosen.size()) + " filtered out;";
    EXPECT_NE(r.out.find(counts), std::string::npos) << r.out;
  }
}

TEST(RunnerSelection, ExactRunsOneCheckAndSaysSo) {
  const auto r = run(PICK, {"--exact", "alpha::tests::two"});
  EXPECT_EQ(without_times(r.out),
            "running 1 test\n"
            "test alpha::tests::two ... ok\n"
            "\n"
            "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; finished in <t>\n");
  EXPECT_EQ(take_ran(), std::vector<std::string>{"alpha::tests::two"});
}

// --- threads ------------------------------------------------------------------------------

// Gate checks: each waits until `gate_needed` of them are running at once. The wait is
// bounded (by one deadline for all) only so that a runner that does not run them side by
// side fails instead of hanging: a fail-safe far beyond the milliseconds that starting
// the threads takes under any load, not a measure.
std::mutex gate_mutex;
std::condition_variable gate_cv;
int gate_arrived = 0;
int gate_needed = 0;
std::set<std::thread::id> gate_threads;

std::chrono::steady_clock::time_point gate_deadline;

void pass_gate() {
  std::unique_lock lock(gate_mutex);
  gate_threads.insert(std::this_thread::get_id());
  ++gate_arrived;
  gate_cv.notify_all();
  if (!gate_cv.wait_until(lock, gate_deadline, [] { return gate_arrived >= gate_needed; }))
    selftest::fail("only " + std::to_string(gate_arrived) + " checks ran at once");
}

void reset_gate(int needed) {
  std::lock_guard lock(gate_mutex);
  gate_arrived = 0;
  gate_needed = needed;
  gate_threads.clear();
  gate_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

}  // namespace

namespace gate::tests {
KIV_CHECK(g1) { pass_gate(); }
KIV_CHECK(g2) { pass_gate(); }
KIV_CHECK(g3) { pass_gate(); }
KIV_CHECK(g4) { pass_gate(); }
}  // namespace gate::tests

namespace {

const std::array GATES{
    CheckDescriptor{"gate::tests::g1", &gate::tests::g1},
    CheckDescriptor{"gate::tests::g2", &gate::tests::g2},
    CheckDescriptor{"gate::tests::g3", &gate::tests::g3},
    CheckDescriptor{"gate::tests::g4", &gate::tests::g4},
};

TEST(RunnerThreads, OneThreadRunsEveryCheckOnOneThread) {
  reset_gate(1);
  const auto r = run(GATES, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(gate_threads.size(), 1u);
}

TEST(RunnerThreads, AsManyThreadsAsAskedRunChecksAtOnce) {
  reset_gate(4);
  const auto r = run(GATES, {"--test-threads=4"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(gate_threads.size(), 4u);
}

}  // namespace

namespace start::tests {
KIV_CHECK(a_plain) {
  ran("a_plain");
  pass_gate();
}
KIV_CHECK(b_plain) {
  ran("b_plain");
  pass_gate();
}
KIV_CHECK(c_waits) {
  ran("c_waits");
  pass_gate();
}
}  // namespace start::tests

namespace {

// The two checks started first pass the gate together; the third starts only when one of
// them has ended.
TEST(RunnerThreads, ChecksThatHoldTheHomeThemselvesStartFirstOnSeveralThreads) {
  const std::array table{
      CheckDescriptor{"start::tests::a_plain", &start::tests::a_plain},
      CheckDescriptor{"start::tests::b_plain", &start::tests::b_plain},
      CheckDescriptor{"start::tests::c_waits", &start::tests::c_waits, HomeUse::scoped},
  };
  reset_gate(2);
  EXPECT_EQ(run(table, {"--test-threads", "2"}).status, 0);
  const auto started = take_ran();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2], "b_plain") << testing::PrintToString(started);

  reset_gate(1);
  const auto serial = run(table, {"--test-threads", "1"});
  EXPECT_EQ(take_ran(), (std::vector<std::string>{"a_plain", "b_plain", "c_waits"}));
  EXPECT_NE(serial.out.find("b_plain ... ok\ntest start::tests::c_waits ... ok\n"), std::string::npos)
      << serial.out;
}

// --- failing checks -----------------------------------------------------------------------

unsigned require_line = 0;

}  // namespace

namespace failing::tests {
KIV_CHECK(a_passes) {}
KIV_CHECK(b_require_eq) {
  require_line = __LINE__ + 1;  // the line of the failing require below
  selftest::require_eq(1, 2, "one is not two");
}
KIV_CHECK(c_runtime_error) { throw std::runtime_error("boom"); }
KIV_CHECK(d_not_an_exception) { throw 7; }
KIV_CHECK(e_fatal_stop) { platform::fatal("Failed to create kivery directory", "Permission denied"); }
KIV_CHECK(f_passes) {}
KIV_CHECK(g_hostile_text) { selftest::fail(std::string("bad <&>\"' \x01 \xff ]]> \xef\xbf\xbf end")); }
}  // namespace failing::tests

namespace {

const std::array FAILING{
    CheckDescriptor{"failing::tests::a_passes", &failing::tests::a_passes},
    CheckDescriptor{"failing::tests::b_require_eq", &failing::tests::b_require_eq},
    CheckDescriptor{"failing::tests::c_runtime_error", &failing::tests::c_runtime_error},
    CheckDescriptor{"failing::tests::d_not_an_exception", &failing::tests::d_not_an_exception},
    CheckDescriptor{"failing::tests::e_fatal_stop", &failing::tests::e_fatal_stop},
    CheckDescriptor{"failing::tests::f_passes", &failing::tests::f_passes},
    CheckDescriptor{"failing::tests::g_hostile_text", &failing::tests::g_hostile_text},
};

std::string at_line(unsigned line) { return "  at tests/selftest/runner_test.cpp:" + std::to_string(line); }

TEST(RunnerFailures, AFailingCheckFailsTheRunAndTheOthersStillRun) {
  for (const char* threads : {"1", "3"}) {
    const auto r = run(FAILING, {"--test-threads", threads});
    EXPECT_EQ(r.status, 1);
    const std::string out = r.out;
    for (const char* line :
         {"test failing::tests::a_passes ... ok\n", "test failing::tests::f_passes ... ok\n",
          "test failing::tests::b_require_eq ... FAILED\n",
          "test failing::tests::c_runtime_error ... FAILED\n",
          "test failing::tests::d_not_an_exception ... FAILED\n",
          "test failing::tests::e_fatal_stop ... FAILED\n"})
      EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // Each failure with its message and where it stopped; a check that threw something
    // other than a failure stop is placed at its own definition.
    const std::string sections[] = {
        "---- failing::tests::b_require_eq ----\none is not two\n  left: 1\n right: 2\n" +
            at_line(require_line),
        "---- failing::tests::c_runtime_error ----\ncheck threw: boom\n" +
            at_line(failing::tests::c_runtime_error.line),
        "---- failing::tests::d_not_an_exception ----\ncheck threw a value that is not an exception\n" +
            at_line(failing::tests::d_not_an_exception.line),
        "---- failing::tests::e_fatal_stop ----\nFailed to create kivery directory: Permission denied\n" +
            at_line(failing::tests::e_fatal_stop.line),
    };
    for (const auto& s : sections) EXPECT_NE(out.find(s), std::string::npos) << s << "\n---\n" << out;
    EXPECT_NE(out.find("\nfailures:\n    failing::tests::b_require_eq\n    failing::tests::c_runtime_error\n"
                       "    failing::tests::d_not_an_exception\n    failing::tests::e_fatal_stop\n"
                       "    failing::tests::g_hostile_text\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("test result: FAILED. 2 passed; 5 failed; 0 ignored; 0 measured; 0 filtered out;"),
              std::string::npos)
        << out;
  }
}

TEST(RunnerFailures, PrettyReportHasTheDocumentedShape) {
  const std::array table{FAILING[0], FAILING[1]};
  const auto r = run(table, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      without_times(r.out),
      "running 2 tests\n"
      "test failing::tests::a_passes ... ok\n"
      "test failing::tests::b_require_eq ... FAILED\n"
      "\n"
      "failures:\n"
      "\n"
      "---- failing::tests::b_require_eq ----\n"
      "one is not two\n"
      "  left: 1\n"
      " right: 2\n" +
          at_line(require_line) +
          "\n"
          "\n"
          "failures:\n"
          "    failing::tests::b_require_eq\n"
          "\n"
          "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in <t>\n");
}

TEST(RunnerFailures, TerseReportShowsOneMarkPerCheck) {
  const std::array table{FAILING[0], FAILING[1]};
  const auto r = run(table, {"-q", "--test-threads", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("running 2 tests\n.F\n\nfailures:\n")) << r.out;
}

TEST(RunnerFailures, ColourOnlyWhenAskedOrOnATerminal) {
  const std::array table{FAILING[0], FAILING[1]};
  const auto always = run(table, {"--color", "always"});
  EXPECT_NE(always.out.find("... \x1b[32mok\x1b[0m\n"), std::string::npos) << always.out;
  EXPECT_NE(always.out.find("... \x1b[31mFAILED\x1b[0m\n"), std::string::npos) << always.out;
  for (const char* when : {"never", "auto"})  // auto: the report goes to a string, not a terminal
    EXPECT_EQ(run(table, {"--color", when}).out.find('\x1b'), std::string::npos) << when;
}

// --- option errors ------------------------------------------------------------------------

TEST(RunnerOptions, WrongOptionsExitTwoAndRunNothing) {
  const std::vector<std::string> cases[] = {
      {"--bogus"},
      {"-x"},
      {"--test-threads"},
      {"--test-threads", "0"},
      {"--test-threads", "two"},
      {"--test-threads", "-1"},
      {"--format", "xml"},
      {"--color", "sometimes"},
      {"--exact=yes"},
      {"--format", "json", "--format", "junit"},
      {"-q", "--format", "json"},
      {"alpha", "--list", "--skip"},
      // Every option but --skip and the filters may be given once, in either spelling.
      {"--list", "--list"},
      {"--exact", "--exact"},
      {"-q", "--quiet"},
      {"-q", "-q"},
      {"-h", "--help"},
      {"--ignored", "--ignored"},
      {"--include-ignored", "--include-ignored"},
      {"--nocapture", "--nocapture"},
      {"--color", "never", "--color=never"},
      {"--test-threads", "1", "--test-threads", "1"},
      {"--ignored", "--include-ignored"},
  };
  for (const auto& args : cases) {
    const auto r = run(PICK, args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("Usage: kiv-selftest"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(take_ran().empty());
}

TEST(RunnerOptions, HelpPrintsTheUsage) {
  for (const char* flag : {"-h", "--help"}) {
    const auto r = run(PICK, {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: kiv-selftest [OPTIONS] [FILTER]...\n")) << r.out;
  }
  EXPECT_TRUE(take_ran().empty());
}

// --- the table's own rule -----------------------------------------------------------------

TEST(RunnerTable, RepeatedOrMisplacedNamesAreRefused) {
  const std::array repeated{PICK[0], PICK[1], PICK[1]};
  const std::array misplaced{PICK[1], PICK[0]};
  const std::array no_entry{CheckDescriptor{"x::tests::y", nullptr}};
  static_assert(selftest::names_ascending(std::span<const CheckDescriptor>{}));
  EXPECT_TRUE(selftest::names_ascending(PICK));
  EXPECT_FALSE(selftest::names_ascending(repeated));
  EXPECT_FALSE(selftest::names_ascending(misplaced));

  EXPECT_EQ(selftest::table_fault(repeated), "check name repeated: alpha::tests::two");
  EXPECT_EQ(selftest::table_fault(misplaced),
            "check table out of order: alpha::tests::two before alpha::tests::one");
  EXPECT_EQ(selftest::table_fault(no_entry), "check x::tests::y has no entry");
  for (std::span<const CheckDescriptor> table :
       {std::span<const CheckDescriptor>(repeated), std::span<const CheckDescriptor>(misplaced)}) {
    const auto r = run(table, {"--list"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
}

TEST(RunnerTable, OrderIsByUnsignedBytes) {
  // Upper case before lower case, and bytes above 0x7f after every ASCII byte (a signed
  // comparison would put them first).
  EXPECT_TRUE(
      selftest::names_ascending(std::array{CheckDescriptor{"a::B", nullptr}, CheckDescriptor{"a::b", nullptr},
                                           CheckDescriptor{"a::\xc3\xa9", nullptr}}));
}

// --- machine-readable reports -------------------------------------------------------------

// A small XML well-formedness check: one root element, tags nested and closed in order,
// quoted attributes without '<' and without repeats, known entity references only, and
// only characters that XML 1.0 allows.
class XmlChecker {
 public:
  explicit XmlChecker(std::string_view doc) : s_(doc) {}

  std::optional<std::string> fault() {
    if (!platform::text::is_valid_utf8(s_)) return "not UTF-8";
    for (std::size_t i = 0; i < s_.size(); ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return "control character at " + std::to_string(i);
      if (s_.compare(i, 3, "\xef\xbf\xbe") == 0 || s_.compare(i, 3, "\xef\xbf\xbf") == 0)
        return "U+FFFE or U+FFFF at " + std::to_string(i);
    }
    if (s_.starts_with("<?xml")) {
      const auto end = s_.find("?>");
      if (end == std::string_view::npos) return "unclosed declaration";
      pos_ = end + 2;
    }
    skip_space();
    if (auto e = element()) return e;
    skip_space();
    if (pos_ != s_.size()) return "content after the root element at " + std::to_string(pos_);
    return std::nullopt;
  }

  std::map<std::string, int> elements;  // element name -> how many

 private:
  bool skip_space() {
    const auto start = pos_;
    while (pos_ < s_.size() && std::string_view(" \t\r\n").find(s_[pos_]) != std::string_view::npos) ++pos_;
    return pos_ > start;
  }
  bool eat(std::string_view what) {
    if (s_.substr(pos_, what.size()) != what) return false;
    pos_ += what.size();
    return true;
  }
  std::string name() {
    const auto start = pos_;
    auto ok = [&](char c, bool first) {
      return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
             (!first && (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'));
    };
    while (pos_ < s_.size() && ok(s_[pos_], pos_ == start)) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  static std::optional<std::string> references(std::string_view text) {
    for (auto amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
      const auto semi = text.find(';', amp);
      if (semi == std::string_view::npos) return "unterminated reference";
      const auto ref = text.substr(amp + 1, semi - amp - 1);
      static const std::set<std::string_view> known{"amp", "lt", "gt", "quot", "apos"};
      const bool numeric = ref.size() > 1 && ref[0] == '#' &&
                           std::all_of(ref.begin() + 1, ref.end(), [](char c) { return std::isdigit(c); });
      if (!known.contains(ref) && !numeric) return "unknown reference &" + std::string(ref) + ";";
    }
    return std::nullopt;
  }
  std::optional<std::string> element() {
    if (!eat("<")) return "expected an element at " + std::to_string(pos_);
    const std::string tag = name();
    if (tag.empty()) return "element without a name at " + std::to_string(pos_);
    ++elements[tag];
    std::set<std::string> attributes;
    for (;;) {
      const bool spaced = skip_space();
      if (eat("/>")) return std::nullopt;
      if (eat(">")) break;
      if (!spaced) return "attribute not separated at " + std::to_string(pos_);
      const std::string attribute = name();
      if (attribute.empty() || !attributes.insert(attribute).second) return "bad attribute in <" + tag + ">";
      skip_space();
      if (!eat("=")) return "attribute without value in <" + tag + ">";
      skip_space();
      const char quote = pos_ < s_.size() ? s_[pos_] : '\0';
      if (quote != '"' && quote != '\'') return "unquoted attribute in <" + tag + ">";
      const auto end = s_.find(quote, ++pos_);
      if (end == std::string_view::npos) return "unclosed attribute in <" + tag + ">";
      const auto value = s_.substr(pos_, end - pos_);
      if (value.find('<') != std::string_view::npos) return "'<' in an attribute of <" + tag + ">";
      if (auto e = references(value)) return e;
      pos_ = end + 1;
    }
    for (;;) {
      const auto lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return "<" + tag + "> is never closed";
      const auto text = s_.substr(pos_, lt - pos_);
      if (text.find("]]>") != std::string_view::npos) return "]]> in text";
      if (auto e = references(text)) return e;
      pos_ = lt;
      if (eat("</")) {
        if (name() != tag) return "</...> does not close <" + tag + ">";
        skip_space();
        if (!eat(">")) return "unfinished end tag of <" + tag + ">";
        return std::nullopt;
      }
      if (auto e = element()) return e;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

TEST(RunnerReports, XmlCheckerRejectsMalformedDocuments) {
  for (const char* bad : {"<a>", "<a></b>", "<a x=1/>", "<a x='1' x='2'/>", "<a>&nbsp;</a>", "<a>x<</a>",
                          "<a/><b/>", "<a>\x01</a>", "<a x='<'/>", "<a>]]></a>"})
    EXPECT_TRUE(XmlChecker(bad).fault().has_value()) << bad;
  EXPECT_EQ(XmlChecker("<?xml version=\"1.0\"?>\n<a x=\"&amp;&#10;\"><b/>t&lt;</a>\n").fault(), std::nullopt);
}

TEST(RunnerReports, JunitIsWellFormedWithOneTestcasePerCheck) {
  const auto r = run(FAILING, {"--format", "junit"});
  EXPECT_EQ(r.status, 1);
  XmlChecker xml(r.out);
  EXPECT_EQ(xml.fault(), std::nullopt) << r.out;
  EXPECT_EQ(xml.elements["testsuites"], 1);
  EXPECT_EQ(xml.elements["testsuite"], 1);
  EXPECT_EQ(xml.elements["testcase"], static_cast<int>(FAILING.size()));
  EXPECT_EQ(xml.elements["failure"], 5);
  EXPECT_NE(r.out.find("<testcase classname=\"failing::tests\" name=\"a_passes\" time=\""),
            std::string::npos);
  EXPECT_NE(r.out.find("tests=\"7\" failures=\"5\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bad &lt;&amp;&gt;&quot;&apos; \\u{1} \\x{ff} ]]&gt; \\u{ffff} end"),
            std::string::npos)
      << r.out;
}

TEST(RunnerReports, JsonIsOneValidObjectPerLine) {
  const auto r = run(FAILING, {"--format=json"});
  EXPECT_EQ(r.status, 1);
  std::istringstream lines(r.out);
  std::map<std::string, int> events;
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json event;
    ASSERT_NO_THROW(event = nlohmann::json::parse(line)) << line;
    ++events[event.at("type").get<std::string>() + " " + event.at("event").get<std::string>()];
  }
  EXPECT_EQ(events, (std::map<std::string, int>{
                        {"suite started", 1}, {"test ok", 2}, {"test failed", 5}, {"suite failed", 1}}));
}

}  // namespace

// --- what checks write --------------------------------------------------------------------

namespace noisy::tests {
KIV_CHECK(a_passes_loudly) {
  platform::console::out() << "pass out\n";
  platform::console::err() << "pass err\n";
}
KIV_CHECK(b_fails_loudly) {
  platform::console::out() << "first out\n";
  platform::console::err() << "then err\n";
  platform::console::out() << "last out, no line end";
  selftest::fail("fails after writing");
}
KIV_CHECK(c_fails_quietly) { selftest::fail("fails silently"); }
}  // namespace noisy::tests

namespace {

const std::array NOISY{
    CheckDescriptor{"noisy::tests::a_passes_loudly", &noisy::tests::a_passes_loudly},
    CheckDescriptor{"noisy::tests::b_fails_loudly", &noisy::tests::b_fails_loudly},
    CheckDescriptor{"noisy::tests::c_fails_quietly", &noisy::tests::c_fails_quietly},
};

// A run whose own writes to the process's standard output and error are kept as well.
struct ConsoleRun {
  selftest_testing::Run run;
  std::string stdout_text, stderr_text;
};

ConsoleRun run_watching_console(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = run(NOISY, args);
  std::string out = testing::internal::GetCapturedStdout();
  return {std::move(r), std::move(out), testing::internal::GetCapturedStderr()};
}

TEST(RunnerOutput, APassingChecksOutputIsDroppedAFailingOnesIsShownUnderItsFailure) {
  for (const char* threads : {"1", "3"}) {
    const auto c = run_watching_console({"--test-threads", threads});
    EXPECT_EQ(c.run.status, 1);
    EXPECT_EQ(c.stdout_text, "");
    EXPECT_EQ(c.stderr_text, "");
    EXPECT_EQ(c.run.out.find("pass "), std::string::npos) << c.run.out;
    EXPECT_NE(c.run.out.find("---- noisy::tests::b_fails_loudly ----\nfails after writing\n" +
                             at_line(noisy::tests::b_fails_loudly.line + 4) +
                             "\n---- noisy::tests::b_fails_loudly output ----\n"
                             "first out\nthen err\nlast out, no line end\n\n"),
              std::string::npos)
        << c.run.out;
    EXPECT_NE(c.run.out.find("---- noisy::tests::c_fails_quietly ----\nfails silently\n" +
                             at_line(noisy::tests::c_fails_quietly.line) + "\n\n"),
              std::string::npos)
        << c.run.out;
    EXPECT_EQ(c.run.out.find("c_fails_quietly output"), std::string::npos) << c.run.out;
  }
}

TEST(RunnerOutput, JsonCarriesTheOutputInTheFailedEvent) {
  const auto c = run_watching_console({"--format", "json"});
  std::map<std::string, nlohmann::json> events;
  std::istringstream lines(c.run.out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    if (event.at("type") == "test") events[event.at("name")] = event;
  }
  ASSERT_EQ(events.size(), 3u) << c.run.out;
  EXPECT_FALSE(events["noisy::tests::a_passes_loudly"].contains("output"));
  EXPECT_EQ(events["noisy::tests::b_fails_loudly"].value("output", ""),
            "first out\nthen err\nlast out, no line end");
  EXPECT_FALSE(events["noisy::tests::c_fails_quietly"].contains("output"));
  EXPECT_EQ(c.stdout_text + c.stderr_text, "");
}

TEST(RunnerOutput, JunitCarriesEachStreamOfAFailedCheck) {
  const auto c = run_watching_console({"--format", "junit"});
  XmlChecker xml(c.run.out);
  EXPECT_EQ(xml.fault(), std::nullopt) << c.run.out;
  EXPECT_EQ(xml.elements["system-out"], 1) << c.run.out;
  EXPECT_EQ(xml.elements["system-err"], 1) << c.run.out;
  EXPECT_NE(c.run.out.find("</failure><system-out>first out\nlast out, no line end</system-out>"
                           "<system-err>then err\n</system-err></testcase>"),
            std::string::npos)
      << c.run.out;
  EXPECT_EQ(c.stdout_text + c.stderr_text, "");
}

TEST(RunnerOutput, NocaptureLetsItThroughAsItComes) {
  const auto c = run_watching_console({"--nocapture", "--test-threads", "1"});
  EXPECT_EQ(c.run.status, 1);
  EXPECT_EQ(c.stdout_text, "pass out\nfirst out\nlast out, no line end");
  EXPECT_EQ(c.stderr_text, "pass err\nthen err\n");
  EXPECT_EQ(c.run.out.find(" output ----"), std::string::npos) << c.run.out;
}

// --- checks marked ignore -----------------------------------------------------------------

}  // namespace

namespace marked::tests {
KIV_CHECK(a_plain) { ran("a_plain"); }
KIV_CHECK(b_ignored) { ran("b_ignored"); }
KIV_CHECK(c_ignored_with_reason) { ran("c_ignored_with_reason"); }
KIV_CHECK(d_ignored_and_failing) {
  ran("d_ignored_and_failing");
  selftest::fail("ran and failed");
}
}  // namespace marked::tests

namespace {

const std::array MARKED{
    CheckDescriptor{"marked::tests::a_plain", &marked::tests::a_plain},
    CheckDescriptor{"marked::tests::b_ignored", &marked::tests::b_ignored, HomeUse::none, true},
    CheckDescriptor{"marked::tests::c_ignored_with_reason", &marked::tests::c_ignored_with_reason,
                    HomeUse::none, true, "slow"},
    CheckDescriptor{"marked::tests::d_ignored_and_failing", &marked::tests::d_ignored_and_failing,
                    HomeUse::none, true},
};

TEST(RunnerIgnored, IgnoredChecksAreReportedAndCountedButNotRun) {
  const auto r = run(MARKED, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(take_ran(), std::vector<std::string>{"a_plain"});
  EXPECT_EQ(without_times(r.out),
            "running 4 tests\n"
            "test marked::tests::a_plain ... ok\n"
            "test marked::tests::b_ignored ... ignored\n"
            "test marked::tests::c_ignored_with_reason ... ignored, slow\n"
            "test marked::tests::d_ignored_and_failing ... ignored\n"
            "\n"
            "test result: ok. 1 passed; 0 failed; 3 ignored; 0 measured; 0 filtered out; finished in <t>\n");
  const auto terse = run(MARKED, {"-q", "--test-threads", "1"});
  EXPECT_TRUE(terse.out.starts_with("running 4 tests\n.iii\n")) << terse.out;
  take_ran();
}

TEST(RunnerIgnored, IgnoredAndIncludeIgnoredChooseWhatRuns) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> ran;
    std::string counts;
  } cases[] = {
      {{"--ignored"},
       {"b_ignored", "c_ignored_with_reason", "d_ignored_and_failing"},
       "2 passed; 1 failed; 0 ignored; 0 measured; 1 filtered out;"},
      {{"--include-ignored"},
       {"a_plain", "b_ignored", "c_ignored_with_reason", "d_ignored_and_failing"},
       "3 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out;"},
      {{"--ignored", "reason"},
       {"c_ignored_with_reason"},
       "1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out;"},
      {{"plain"}, {"a_plain"}, "1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out;"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--test-threads", "1"});
    const auto r = run(MARKED, args);
    EXPECT_EQ(r.status, c.ran.size() == 3 || c.ran.size() == 4 ? 1 : 0) << testing::PrintToString(c.args);
    EXPECT_EQ(take_ran(), c.ran) << testing::PrintToString(c.args);
    EXPECT_NE(r.out.find(c.counts), std::string::npos) << r.out;
  }
  const auto listed = run(MARKED, {"--ignored", "--list"});
  EXPECT_EQ(listed.out, listing({"marked::tests::b_ignored", "marked::tests::c_ignored_with_reason",
                                 "marked::tests::d_ignored_and_failing"}));
  EXPECT_TRUE(take_ran().empty());
}

TEST(RunnerIgnored, MachineReportsMarkIgnoredChecks) {
  const auto json = run(MARKED, {"--format", "json"});
  std::map<std::string, nlohmann::json> events;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    events[event.contains("name") ? event.at("name").get<std::string>()
                                  : event.at("event").get<std::string>()] = event;
  }
  EXPECT_EQ(events["marked::tests::b_ignored"].at("event"), "ignored");
  EXPECT_EQ(events["marked::tests::c_ignored_with_reason"].value("message", ""), "slow");
  EXPECT_EQ(events["ok"].at("ignored"), 3);

  const auto junit = run(MARKED, {"--format", "junit"});
  XmlChecker xml(junit.out);
  EXPECT_EQ(xml.fault(), std::nullopt) << junit.out;
  EXPECT_EQ(xml.elements["skipped"], 3);
  EXPECT_NE(junit.out.find("failures=\"0\" errors=\"0\" skipped=\"3\""), std::string::npos) << junit.out;
  EXPECT_NE(junit.out.find("<skipped message=\"slow\"/>"), std::string::npos) << junit.out;
  EXPECT_EQ(take_ran(), (std::vector<std::string>{"a_plain", "a_plain"}));
}

// --- every byte of a message --------------------------------------------------------------

}  // namespace

namespace bytes::tests {
KIV_CHECK(nul_and_controls) {
  using namespace std::string_literals;
  platform::console::out() << "out\x1b]0;title\x07\0."s;
  selftest::fail("before\0after \x1b[2J\r\x7f\xc2\x9b tab\tline\nend"s);
}
}  // namespace bytes::tests

namespace {

TEST(RunnerMessages, KeepEveryByteAndShowControlsEscapedOnTheTerminalReports) {
  using namespace std::string_literals;
  const std::array table{CheckDescriptor{"bytes::tests::nul_and_controls", &bytes::tests::nul_and_controls}};
  const std::string shown = "before\\u{0}after \\u{1b}[2J\\u{d}\\u{7f}\\u{9b} tab\tline\nend";
  for (const char* format : {"pretty", "terse"}) {
    const auto r = run(table, {"--format", format});
    EXPECT_NE(r.out.find("----\n" + shown + "\n  at "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("output ----\nout\\u{1b}]0;title\\u{7}\\u{0}.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find_first_of("\x1b\r\x7f\0"s), std::string::npos) << r.out;
  }
  const auto json = run(table, {"--format", "json"});
  bool seen = false;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    if (event.at("type") != "test") continue;
    seen = true;
    EXPECT_TRUE(event.at("stdout").get<std::string>().starts_with(
        "before\0after \x1b[2J\r\x7f\xc2\x9b tab\tline\nend\n  at "s));
    EXPECT_EQ(event.at("output"), "out\x1b]0;title\x07\0."s);
  }
  EXPECT_TRUE(seen) << json.out;
  const auto junit = run(table, {"--format", "junit"});
  EXPECT_NE(junit.out.find("before\\u{0}after \\u{1b}[2J&#13;\x7f\xc2\x9b tab\tline\nend"), std::string::npos)
      << junit.out;
}

// --- worker threads that cannot be started ------------------------------------------------

// In a child process that may start no thread at all (an unprivileged user whose process
// limit is 0), a run on four threads still runs every check, on the calling thread.
TEST(RunnerThreads, RunsOnTheCallingThreadWhenNoWorkerCanBeStarted) {
  stress::Pipe report;
  stress::Child child([&] {
    report.close_read();
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(20);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(21);
    // The limit holds: not even one thread can be started.
    try {
      std::thread([] {}).join();
      ::_exit(22);
    } catch (const std::system_error&) {
    }
    const auto r = run(PICK, {"--test-threads", "4"});
    (void)stress::send_report(report.write_end(), std::to_string(r.status) + "\n" + r.out);
  });
  report.close_write();
  const auto text = stress::next_report(report.read_end());
  ASSERT_TRUE(child.exited_cleanly()) << "wait status " << child.wait();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("0\nrunning 4 tests\n")) << *text;
  EXPECT_NE(text->find("4 passed; 0 failed;"), std::string::npos) << *text;
}

}  // namespace

// --- a report that cannot be written ------------------------------------------------------

namespace {

// A report's sink: takes `room` bytes and then fails every write, and wakes whoever waits
// for a text to have been written to it.
class SinkBuf : public std::streambuf {
 public:
  explicit SinkBuf(std::size_t room = std::string::npos) : room_(room) {}
  bool wait_for(const std::string& text, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, bound, [&] { return taken_.find(text) != std::string::npos; });
  }
  std::string taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mutex_);
      if (static_cast<std::size_t>(n) > room_) return 0;
      room_ -= static_cast<std::size_t>(n);
      taken_.append(s, static_cast<std::size_t>(n));
    }
    written_.notify_all();
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_;
  std::string taken_;
  std::size_t room_;
};

struct LostRun {
  int status;
  std::string taken, err;
};

LostRun run_into_full(std::span<const CheckDescriptor> table, const std::vector<std::string>& args,
                      std::size_t room) {
  SinkBuf buf(room);
  std::ostream out(&buf);
  std::ostringstream err;
  const int status = selftest::run_tests(table, args, out, err);
  return {status, buf.taken(), err.str()};
}

const std::string LOST = "error: the report could not be written whole to standard output\n";

TEST(RunnerReportLost, EveryReportThatIsNotWrittenWholeEndsWith101) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-q"}, {"--format", "json"}, {"--format", "junit"}, {"--list"}, {"--help"}}) {
    const auto r = run_into_full(PICK, args, 0);
    EXPECT_EQ(r.status, 101) << testing::PrintToString(args);
    EXPECT_EQ(r.err, LOST) << testing::PrintToString(args);
    take_ran();
  }
}

// Once a write has failed, no further check is started and nothing more is written.
TEST(RunnerReportLost, NoCheckStartsAfterTheReportBroke) {
  const auto r = run_into_full(PICK, {"--test-threads", "1"}, 0);
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(take_ran().empty());

  const std::string head = "running 4 tests\ntest alpha::tests::one ... ok\n";
  const auto cut = run_into_full(PICK, {"--test-threads", "1"}, head.size() + 3);
  EXPECT_EQ(cut.status, 101);
  EXPECT_EQ(cut.taken, head);
  EXPECT_EQ(take_ran(), (std::vector<std::string>{"alpha::tests::one", "alpha::tests::two"}));
}

// --- should-fail --------------------------------------------------------------------------

}  // namespace

namespace should::tests {
KIV_CHECK(fails) { selftest::fail("broke as planned"); }
KIV_CHECK(passes) {}
KIV_CHECK(stops) { platform::fatal("Failed to create kivery directory", "Permission denied"); }
KIV_CHECK(throws) { throw std::runtime_error("out of range"); }
}  // namespace should::tests

namespace {

TEST(RunnerShouldFail, AShouldFailCheckPassesOnlyByFailingWithTheExpectedMessage) {
  using selftest::ShouldFail;
  auto entry = [](const char* name, const selftest::Check* check, ShouldFail mode,
                  std::optional<std::string_view> expected = std::nullopt) {
    CheckDescriptor d{name, check};
    d.should_fail = mode;
    d.expected_message = expected;
    return d;
  };
  const std::array table{
      entry("should::tests::a_fails", &should::tests::fails, ShouldFail::yes),
      entry("should::tests::b_passes", &should::tests::passes, ShouldFail::yes),
      entry("should::tests::c_fails_as_expected", &should::tests::fails, ShouldFail::yes_with_message,
            "as plan"),
      entry("should::tests::d_fails_otherwise", &should::tests::fails, ShouldFail::yes_with_message, "other"),
      entry("should::tests::e_passes_expecting", &should::tests::passes, ShouldFail::yes_with_message, "x"),
      entry("should::tests::f_stops_as_expected", &should::tests::stops, ShouldFail::yes_with_message,
            "Permission denied"),
      entry("should::tests::g_throws", &should::tests::throws, ShouldFail::yes),
      entry("should::tests::h_fails_plainly", &should::tests::fails, ShouldFail::no),
  };
  const auto r = run(table, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 1);
  for (const char* line : {
           "test should::tests::a_fails ... ok\n",
           "test should::tests::b_passes ... FAILED\n",
           "test should::tests::c_fails_as_expected ... ok\n",
           "test should::tests::d_fails_otherwise ... FAILED\n",
           "test should::tests::e_passes_expecting ... FAILED\n",
           "test should::tests::f_stops_as_expected ... ok\n",
           "test should::tests::g_throws ... ok\n",
           "test should::tests::h_fails_plainly ... FAILED\n",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  const std::string sections[] = {
      "---- should::tests::b_passes ----\nthe check passed, but it should have failed\n" +
          at_line(should::tests::passes.line),
      "---- should::tests::d_fails_otherwise ----\nthe check failed, but not with the expected message\n"
      "  message: \"broke as planned\"\n expected: \"other\"\n" +
          at_line(should::tests::fails.line),
      "---- should::tests::e_passes_expecting ----\nthe check passed, but it should have failed\n",
  };
  for (const auto& s : sections) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n---\n" << r.out;
  EXPECT_NE(r.out.find("test result: FAILED. 4 passed; 4 failed;"), std::string::npos) << r.out;
}

// --- a check that runs long ---------------------------------------------------------------

SinkBuf* long_report = nullptr;
bool long_line_expected = false;
const std::string LONG_LINE = "test long::tests::b_slow has been running for over 0.05 seconds\n";

}  // namespace

namespace long_::tests {
KIV_CHECK(a_quick) {}
// Where the report says that it runs long, it ends once the report has said so, however
// long the machine takes to get there (a fail-safe bound apart); where the report never
// says so, it runs a while past the 50 ms, which shows nothing should the machine be slow.
KIV_CHECK(b_slow) {
  if (long_line_expected)
    (void)long_report->wait_for(LONG_LINE, std::chrono::seconds(30));
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}
}  // namespace long_::tests

namespace {

TEST(RunnerLongChecks, APrettyOrTerseReportNamesACheckThatRunsLong) {
  const std::array table{
      CheckDescriptor{"long::tests::a_quick", &long_::tests::a_quick},
      CheckDescriptor{"long::tests::b_slow", &long_::tests::b_slow},
  };
  selftest::Settings settings;
  settings.long_check_after = std::chrono::milliseconds(50);
  // In the terse report the line stands on its own line, between the marks: after the
  // quick check's mark, or (should that check's thread be kept off the processor for the
  // 50 ms) before both.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shapes;  // where the line may stand; none where it is not written
  } cases[] = {
      {{"--test-threads", "1"},
       {"test long::tests::a_quick ... ok\n" + LONG_LINE + "test long::tests::b_slow ... ok\n"}},
      {{"--test-threads", "2", "-q"},
       {"running 2 tests\n.\n" + LONG_LINE + ".\n", "running 2 tests\n" + LONG_LINE + "..\n"}},
      {{"--format", "json"}, {}},
      {{"--format", "junit"}, {}},
  };
  for (const auto& c : cases) {
    SinkBuf buf;
    long_report = &buf;
    long_line_expected = !c.shapes.empty();
    std::ostream out(&buf);
    std::ostringstream err;
    const int status = selftest::run_tests(table, c.args, out, err, settings);
    const std::string report = buf.taken();
    EXPECT_EQ(status, 0) << report;
    if (c.shapes.empty())
      EXPECT_EQ(report.find("has been running"), std::string::npos) << report;
    else
      EXPECT_TRUE(
          std::any_of(c.shapes.begin(), c.shapes.end(),
                      [&](const std::string& shape) { return report.find(shape) != std::string::npos; }))
          << testing::PrintToString(c.args) << "\n"
          << report;
  }
  long_report = nullptr;
}

}  // namespace

// --- options: the end of them, and what a refusal says -----------------------------------

namespace {

TEST(RunnerOptions, DoubleDashEndsTheOptions) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> chosen;
  } cases[] = {
      {{"--list", "--", "--exact"}, {}},
      {{"--list", "--", "-q", "two"}, {"alpha::tests::two"}},
      {{"--list", "--", "--"}, {}},
      {{"--exact", "--list", "--", "beta::tests::one"}, {"beta::tests::one"}},
  };
  for (const auto& c : cases) {
    const auto r = run(PICK, c.args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, listing(c.chosen)) << testing::PrintToString(c.args);
  }
  EXPECT_EQ(run(PICK, {"--", "--list", "--list"}).status, 0) << "after --, a repeated word is a filter";
  take_ran();
}

TEST(RunnerOptions, TheThreadCountRefusalStatesTheRule) {
  for (const char* value : {"0", "1000000", "two", "-1", "+3", ""}) {
    const auto r = run(PICK, {"--test-threads", value});
    EXPECT_EQ(r.status, 2) << value;
    EXPECT_TRUE(
        r.err.starts_with("error: argument for --test-threads must be a whole number from 1 to 999999 (was " +
                          std::string(value) + ")\n"))
        << r.err;
  }
  EXPECT_EQ(run(PICK, {"--test-threads", "999999", "--list"}).status, 0);
}

}  // namespace

// --- a fatal stop's message ---------------------------------------------------------------

namespace bytes::tests {
KIV_CHECK(fatal_with_nul) {
  using namespace std::string_literals;
  platform::fatal("Failed to create kivery directory", "name\0rest"s);
}
}  // namespace bytes::tests

namespace {

TEST(RunnerMessages, AFatalStopKeepsEveryByte) {
  const std::array table{CheckDescriptor{"bytes::tests::fatal_with_nul", &bytes::tests::fatal_with_nul}};
  const auto r = run(table, {});
  EXPECT_NE(r.out.find("----\nFailed to create kivery directory: name\\u{0}rest\n  at "), std::string::npos)
      << r.out;
}

// --- the default number of workers -------------------------------------------------------

}  // namespace

// Sixteen gate checks, more than the default number of workers on a machine of up to
// sixteen processors.
namespace spread::tests {
KIV_CHECK(s01) { pass_gate(); }
KIV_CHECK(s02) { pass_gate(); }
KIV_CHECK(s03) { pass_gate(); }
KIV_CHECK(s04) { pass_gate(); }
KIV_CHECK(s05) { pass_gate(); }
KIV_CHECK(s06) { pass_gate(); }
KIV_CHECK(s07) { pass_gate(); }
KIV_CHECK(s08) { pass_gate(); }
KIV_CHECK(s09) { pass_gate(); }
KIV_CHECK(s10) { pass_gate(); }
KIV_CHECK(s11) { pass_gate(); }
KIV_CHECK(s12) { pass_gate(); }
KIV_CHECK(s13) { pass_gate(); }
KIV_CHECK(s14) { pass_gate(); }
KIV_CHECK(s15) { pass_gate(); }
KIV_CHECK(s16) { pass_gate(); }
}  // namespace spread::tests

namespace {

#define SPREAD_ROW(n) \
  CheckDescriptor { "spread::tests::" #n, &spread::tests::n }
const std::array SPREAD{SPREAD_ROW(s01), SPREAD_ROW(s02), SPREAD_ROW(s03), SPREAD_ROW(s04),
                        SPREAD_ROW(s05), SPREAD_ROW(s06), SPREAD_ROW(s07), SPREAD_ROW(s08),
                        SPREAD_ROW(s09), SPREAD_ROW(s10), SPREAD_ROW(s11), SPREAD_ROW(s12),
                        SPREAD_ROW(s13), SPREAD_ROW(s14), SPREAD_ROW(s15), SPREAD_ROW(s16)};
#undef SPREAD_ROW

// The checks mostly wait, so the default is eight workers however few processors the run
// may use, and one per processor where it may use more; --test-threads says how many, in
// either direction. Each case runs in a child process held to that many processors (0:
// all that this one may use), and the gate checks show the workers: as many as wanted must
// run at once, and the distinct threads they ran on are all the workers there were.
TEST(RunnerThreads, DefaultIsSizedForChecksThatWaitAndTheOptionDecides) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int usable = CPU_COUNT(&all);
  struct Case {
    int processors;
    std::vector<std::string> args;
    int workers;
  };
  const int all_default = std::min(std::max(8, usable), static_cast<int>(SPREAD.size()));
  const Case cases[] = {
      {1, {}, 8},
      {2, {}, 8},
      {0, {}, all_default},
      {2, {"--test-threads", "3"}, 3},
      {1, {"--test-threads", "12"}, 12},
      {0, {"--test-threads", "1"}, 1},
  };
  for (const auto& c : cases) {
    if (c.processors > usable) continue;
    stress::Pipe report;
    stress::Child child([&] {
      report.close_read();
      if (c.processors > 0) {
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        for (int cpu = 0, taken = 0; taken < c.processors; ++cpu)
          if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &narrowed);
            ++taken;
          }
        if (::sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) ::_exit(20);
      }
      reset_gate(c.workers);
      const auto r = run(SPREAD, c.args);
      (void)stress::send_report(report.write_end(), std::to_string(gate_threads.size()) +
                                                        " workers, status " + std::to_string(r.status));
    });
    report.close_write();
    const auto text = stress::next_report(report.read_end());
    ASSERT_TRUE(child.exited_cleanly()) << "wait status " << child.wait();
    EXPECT_EQ(text, std::to_string(c.workers) + " workers, status 0")
        << c.processors << " processors, " << testing::PrintToString(c.args);
  }
}

// --- a run ended by a signal --------------------------------------------------------------

}  // namespace

namespace ending::tests {
int report_fd = -1;
// Makes a folder of its own and one of a name it chose, says where, and hangs.
KIV_CHECK(hangs_in_its_folders) {
  selftest::TempDir tmp;
  const selftest::OwnedFolder named(platform::fs::temp_dir() /
                                    ("kiv-ending-test-" + std::to_string(platform::process::current_pid())));
  (void)platform::fs::create_dir_all(named.path());
  (void)platform::fs::write_file(tmp.path() / "half-written", "data");
  (void)platform::fs::write_file(named.path() / "half-written", "data");
  (void)stress::send_report(report_fd, tmp.path().string());
  (void)stress::send_report(report_fd, named.path().string());
  std::this_thread::sleep_for(std::chrono::seconds(20));
}
// Says where its folder is, and only a while later writes into it, as a check does that
// opens a database there.
KIV_CHECK(writes_after_a_while) {
  selftest::TempDir tmp;
  (void)stress::send_report(report_fd, tmp.path().string());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)platform::fs::create_dir_all(tmp.path() / "spool");
  (void)platform::fs::write_file(tmp.path() / "spool" / "spool.db", "rows");
  (void)stress::send_report(report_fd, "written");
}
KIV_CHECK(must_not_start) { (void)stress::send_report(report_fd, "started"); }
// Makes a folder of a name of its own, which then comes to name another folder (as when
// someone else moves the one made away and puts theirs there), says where, and hangs.
KIV_CHECK(hangs_after_its_name_was_taken) {
  const auto name = platform::fs::temp_dir() /
                    ("kiv-ending-test-taken-" + std::to_string(platform::process::current_pid()));
  const selftest::OwnedFolder named(name);
  std::filesystem::rename(name, name.string() + "-moved");
  std::filesystem::create_directory(name);
  (void)platform::fs::write_file(name / "not-ours", "kept");
  (void)stress::send_report(report_fd, name.string());
  std::this_thread::sleep_for(std::chrono::seconds(20));
}
// Leaves a file in its folder whose removal stalls (while a StalledRemoval names it).
KIV_CHECK(leaves_a_removal_that_stalls) {
  selftest::TempDir tmp;
  (void)platform::fs::write_file(tmp.path() / "stalls-removal", "data");
  (void)stress::send_report(report_fd, tmp.path().string());
}
// Says that it runs, ends once told to (a byte on go_fd), and says so as it ends.
int go_fd = -1;
KIV_CHECK(ends_when_told) {
  (void)stress::send_report(report_fd, "running");
  char go = 0;
  while (::read(go_fd, &go, 1) < 0 && errno == EINTR) {
  }
  (void)stress::send_report(report_fd, "ending");
}
// Makes a folder of its own, says where, and ends at once.
KIV_CHECK(ends_in_its_folder) {
  selftest::TempDir tmp;
  (void)stress::send_report(report_fd, tmp.path().string());
}
}  // namespace ending::tests

namespace {

// Runs `table` in a child process, with a prepared folder (as the program's scratch home)
// whose path is the first report; the checks report through the same pipe. The child
// leaves with 30 should the run end by itself.
// An output whose reader has stopped reading: the report's first line, written by the
// thread that starts the run, goes through; a write from any other thread (a check's
// result) waits for ever.
class StuckAfterTheFirstLine : public std::streambuf {
  int overflow(int c) override {
    if (std::this_thread::get_id() != starter_)
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    return c;
  }
  std::thread::id starter_ = std::this_thread::get_id();
};

stress::Child run_to_be_signalled(stress::Pipe& report, std::span<const CheckDescriptor> table,
                                  const std::vector<std::string>& args, std::chrono::milliseconds ending_wait,
                                  bool stuck_reader = false, const char* stalled_removal = nullptr) {
  stress::Child child([&] {
    report.close_read();
    std::optional<testing_support::StalledRemoval> stalled;
    if (stalled_removal) stalled.emplace(stalled_removal, report.write_end());
    ending::tests::report_fd = report.write_end();
    selftest::Settings settings;
    settings.ending_wait = ending_wait;
    settings.prepare = [&]() -> std::expected<std::unique_ptr<selftest::Prepared>, std::string> {
      struct Scratch : selftest::Prepared {
        selftest::TempDir dir;
      };
      auto scratch = std::make_unique<Scratch>();
      (void)stress::send_report(report.write_end(), scratch->dir.path().string());
      return scratch;
    };
    StuckAfterTheFirstLine stuck;
    std::ostringstream kept, err;
    std::ostream out(stuck_reader ? static_cast<std::streambuf*>(&stuck) : kept.rdbuf());
    (void)selftest::run_tests(table, args, out, err, settings);
    ::_exit(30);
  });
  report.close_write();
  return child;
}

bool ended_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

const std::array HANGING{
    CheckDescriptor{"ending::tests::hangs_in_its_folders", &ending::tests::hangs_in_its_folders}};

// The prepared folder and a check's folders (its TempDir and the folder of a name of its
// own) all go, and the run ends by the signal that was sent. The check hangs: the run gives
// it up after the wait it allows.
TEST(RunnerEnding, ASignalRemovesTheRunsFoldersAndEndsTheRunByIt) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    stress::Pipe report;
    auto child = run_to_be_signalled(report, HANGING, {}, std::chrono::milliseconds(100));
    const auto prepared = stress::next_report(report.read_end());
    const auto own = stress::next_report(report.read_end());
    const auto named = stress::next_report(report.read_end());
    ASSERT_TRUE(prepared && own && named);
    EXPECT_TRUE(std::filesystem::exists(*prepared));
    EXPECT_TRUE(std::filesystem::exists(*own + "/half-written"));
    EXPECT_TRUE(std::filesystem::exists(*named + "/half-written"));
    ::kill(child.pid(), sig);
    const int status = child.wait();
    EXPECT_TRUE(ended_by(status, sig)) << "signal " << sig << ", wait status " << status;
    for (const auto& path : {*prepared, *own, *named})
      EXPECT_FALSE(std::filesystem::exists(path)) << path << " after signal " << sig;
  }
}

// The signal mask named `field` ("ShdPnd:", "SigBlk:") in a /proc status file.
std::uint64_t mask_in(const std::filesystem::path& status_file, std::string_view field) {
  std::ifstream status(status_file);
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
  return 0;
}

// Once the watch of the child `pid` has taken the signal `sig` that was sent to it: the
// signal is no longer pending, and for SIGINT and SIGTERM, which a second time end the run
// at once, the watching thread lets them through (every other thread keeps them blocked).
void wait_until_taken(pid_t pid, int sig) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
  auto taken = [&] {
    if (mask_in(proc / "status", "ShdPnd:") & bit) return false;
    if (sig == SIGHUP) return true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec))
      if (!(mask_in(task.path() / "status", "SigBlk:") & bit)) return true;
    return false;
  };
  while (!taken()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A fail-safe for a child that should end by itself: a bound far beyond what the ending
// takes under any load, for a run that would otherwise wait out a wait of ten minutes.
constexpr auto ENDS_BY_ITSELF = std::chrono::seconds(40);
constexpr auto NEVER_WAITED_OUT = std::chrono::minutes(10);

// A run cut short removes what it made, and only that: a folder that has come to stand at
// the name of one it made is left, with what it holds.
TEST(RunnerEnding, ASignalLeavesWhatStandsAtANameInPlaceOfTheFolderMade) {
  const std::array table{CheckDescriptor{"ending::tests::hangs_after_its_name_was_taken",
                                         &ending::tests::hangs_after_its_name_was_taken}};
  stress::Pipe report;
  auto child = run_to_be_signalled(report, table, {}, std::chrono::milliseconds(100));
  const auto prepared = stress::next_report(report.read_end());
  const auto name = stress::next_report(report.read_end());
  ASSERT_TRUE(prepared && name);
  ::kill(child.pid(), SIGTERM);
  const int status = child.wait();
  EXPECT_TRUE(ended_by(status, SIGTERM)) << "wait status " << status;
  EXPECT_FALSE(std::filesystem::exists(*prepared));
  EXPECT_TRUE(std::filesystem::exists(*name + "/not-ours")) << "the folder in its place was removed";
  std::filesystem::remove_all(*name);
  std::filesystem::remove_all(*name + "-moved");
}

// The check that runs when the signal comes ends before its folder goes, so that it writes
// nothing afterwards; no further check starts. The check ends only once the run's watch
// has taken the signal.
TEST(RunnerEnding, TheRunningCheckEndsFirstAndNoOtherStarts) {
  const std::array table{CheckDescriptor{"ending::tests::a_ends_when_told", &ending::tests::ends_when_told},
                         CheckDescriptor{"ending::tests::b_must_not_start", &ending::tests::must_not_start}};
  stress::Pipe report, go;
  ending::tests::go_fd = go.read_end();
  auto child = run_to_be_signalled(report, table, {"--test-threads", "1"}, NEVER_WAITED_OUT);
  const auto prepared = stress::next_report(report.read_end());
  ASSERT_TRUE(prepared);
  ASSERT_EQ(stress::next_report(report.read_end()), "running");
  ::kill(child.pid(), SIGTERM);
  wait_until_taken(child.pid(), SIGTERM);
  ASSERT_TRUE(stress::write_bytes(go.write_end(), "g"));
  EXPECT_EQ(stress::next_report(report.read_end()), "ending");
  EXPECT_EQ(stress::next_report(report.read_end()), std::nullopt);
  const auto status = child.wait_for(ENDS_BY_ITSELF);
  ASSERT_TRUE(status) << "the run did not end after its check had";
  EXPECT_TRUE(ended_by(*status, SIGTERM)) << "wait status " << *status;
  EXPECT_FALSE(std::filesystem::exists(*prepared));
}

// A report that no one reads holds up no ending: the check's result waits for the reader,
// and the run still removes its folders and ends by the signal, whether the check ended
// before the signal came or while the ending waited for it. The ending would wait for ten
// minutes: only a write that held what the ending needs could keep it that long.
TEST(RunnerEnding, AReportThatNoOneReadsHoldsUpNoEnding) {
  const std::array table{CheckDescriptor{"ending::tests::ends_when_told", &ending::tests::ends_when_told}};
  for (const bool ends_first : {true, false}) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(ends_first ? "the check ended first" : "the signal came first") + ", signal " +
                   std::to_string(sig));
      stress::Pipe report, go;
      ending::tests::go_fd = go.read_end();
      auto child = run_to_be_signalled(report, table, {}, NEVER_WAITED_OUT, true);
      const auto prepared = stress::next_report(report.read_end());
      ASSERT_TRUE(prepared);
      ASSERT_EQ(stress::next_report(report.read_end()), "running");
      if (ends_first) {
        ASSERT_TRUE(stress::write_bytes(go.write_end(), "g"));
        ASSERT_EQ(stress::next_report(report.read_end()), "ending");
        ::kill(child.pid(), sig);
      } else {
        ::kill(child.pid(), sig);
        wait_until_taken(child.pid(), sig);
        ASSERT_TRUE(stress::write_bytes(go.write_end(), "g"));
      }
      const auto status = child.wait_for(ENDS_BY_ITSELF);
      ASSERT_TRUE(status) << "the run did not end";
      EXPECT_TRUE(ended_by(*status, sig)) << "wait status " << *status;
      EXPECT_FALSE(std::filesystem::exists(*prepared));
    }
  }
}

// The ending waits its bound once in all: for a check that hangs, and then for a removal
// that had begun and stalls, together no longer than for the hanging check alone. Both
// runs are timed from the signal to the end, in this test, so that the machine's load
// weighs on both alike; the second would take one bound more if each wait had its own.
TEST(RunnerEnding, TheEndingWaitsItsBoundOnceInAll) {
  constexpr auto bound = std::chrono::seconds(3);
  const std::array stalling{
      CheckDescriptor{"ending::tests::a_hangs_in_its_folders", &ending::tests::hangs_in_its_folders},
      CheckDescriptor{"ending::tests::b_leaves_a_removal_that_stalls",
                      &ending::tests::leaves_a_removal_that_stalls},
  };
  auto time_the_end = [&](std::span<const CheckDescriptor> table, bool with_stall) {
    stress::Pipe report;
    auto child = run_to_be_signalled(report, table, {"--test-threads", "2"}, bound, false,
                                     with_stall ? "stalls-removal" : nullptr);
    // The three folders of the prepared home and the hanging check, and with the stall the
    // folder whose removal stalls and the stall itself, in any order.
    int stalls = 0;
    std::vector<std::string> folders;
    for (int i = 0; i < (with_stall ? 5 : 3); ++i) {
      const auto said = stress::next_report(report.read_end()).value_or("");
      if (said == "removal stalled")
        ++stalls;
      else
        folders.push_back(said);
    }
    EXPECT_EQ(stalls, with_stall ? 1 : 0);
    const auto sent = std::chrono::steady_clock::now();
    ::kill(child.pid(), SIGTERM);
    const auto status = child.wait_for(ENDS_BY_ITSELF);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(status && ended_by(*status, SIGTERM));
    // The folder whose removal stalled is left by the run, as it must be.
    for (const auto& folder : folders)
      if (!folder.empty()) std::filesystem::remove_all(folder);
    return took;
  };
  const auto hang_alone = time_the_end(HANGING, false);
  const auto hang_and_stall = time_the_end(stalling, true);
  EXPECT_LT(hang_and_stall, hang_alone + bound / 2)
      << "a check that hangs alone: " << std::chrono::duration<double>(hang_alone).count()
      << " s; with a stalled removal: " << std::chrono::duration<double>(hang_and_stall).count() << " s";
}

// While the first signal's clean-up waits for a check that hangs (and would wait ten
// minutes for it), a second one ends the run at once: by the second signal.
TEST(RunnerEnding, ASecondSignalEndsTheRunAtOnce) {
  stress::Pipe report;
  auto child = run_to_be_signalled(report, HANGING, {}, NEVER_WAITED_OUT);
  std::vector<std::string> folders;
  for (int i = 0; i < 3; ++i)
    if (auto path = stress::next_report(report.read_end())) folders.push_back(*path);
  ASSERT_EQ(folders.size(), 3u);
  ::kill(child.pid(), SIGINT);
  wait_until_taken(child.pid(), SIGINT);
  ::kill(child.pid(), SIGTERM);
  const auto status = child.wait_for(ENDS_BY_ITSELF);
  ASSERT_TRUE(status) << "the second signal did not end the run";
  EXPECT_TRUE(ended_by(*status, SIGTERM)) << "wait status " << *status;
  // Ended at once, with nothing cleaned up.
  for (const auto& path : folders) std::filesystem::remove_all(path);
}

}  // namespace
