#include "selftest/runner.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/fatal.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "selftest/env.h"

namespace selftest {
namespace {

constexpr std::string_view USAGE =
    "Usage: kiv-selftest [OPTIONS] [FILTER]...\n"
    "\n"
    "Options:\n"
    "  FILTER             run the checks whose full name contains FILTER (several: any of them)\n"
    "  --exact            a FILTER must equal the full name\n"
    "  --skip PATTERN     skip the checks whose name contains PATTERN (repeatable)\n"
    "  --list             print \"NAME: test\" for each selected check, then \"N tests\", and exit\n"
    "  --test-threads N   worker threads (default: the machine's cores; 1 runs serially)\n"
    "  --format FMT       pretty (default), terse, json, junit\n"
    "  -q, --quiet        the same as --format terse\n"
    "  --color WHEN       auto (default), always, never\n"
    "  -h, --help         print this help\n";

enum class Format { pretty, terse, json, junit };
enum class Color { automatic, always, never };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  bool help = false;
  bool quiet = false;
  unsigned threads = 0;  // 0: one per core
  std::optional<Format> format;
  Color color = Color::automatic;
};

// How one check ended.
struct Outcome {
  bool passed = false;
  std::string message;   // valid UTF-8, so that every report format can carry it
  std::string location;  // file:line of the failure, or of the check when the stop has none
  double seconds = 0;
};

// --- options ----------------------------------------------------------------------------

std::optional<Format> format_named(std::string_view name) {
  if (name == "pretty") return Format::pretty;
  if (name == "terse") return Format::terse;
  if (name == "json") return Format::json;
  if (name == "junit") return Format::junit;
  return std::nullopt;
}

std::optional<Color> color_named(std::string_view name) {
  if (name == "auto") return Color::automatic;
  if (name == "always") return Color::always;
  if (name == "never") return Color::never;
  return std::nullopt;
}

std::optional<unsigned> thread_count(std::string_view text) {
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned n = static_cast<unsigned>(std::stoul(std::string(text)));
  if (n == 0) return std::nullopt;
  return n;
}

// Returns what is wrong with the options, if anything.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& o) {
  std::vector<std::string> given;  // options with a value that were already seen
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!word.starts_with("-") || word == "-") {
      o.filters.push_back(word);
      continue;
    }
    std::string name = word;
    std::optional<std::string> inline_value;
    if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      name = word.substr(0, eq);
      inline_value = word.substr(eq + 1);
    }

    bool* flag = nullptr;
    if (name == "--exact") flag = &o.exact;
    else if (name == "--list") flag = &o.list;
    else if (name == "-h" || name == "--help") flag = &o.help;
    else if (name == "-q" || name == "--quiet") flag = &o.quiet;
    if (flag) {
      if (inline_value) return "option '" + name + "' takes no value";
      *flag = true;
      continue;
    }

    if (name != "--skip" && name != "--test-threads" && name != "--format" && name != "--color")
      return "Unrecognized option: '" + word + "'";
    if (!inline_value && i + 1 >= args.size()) return "option '" + name + "' requires a value";
    const std::string value = inline_value ? *inline_value : args[++i];
    if (name == "--skip") {
      o.skips.push_back(value);
      continue;
    }
    if (std::find(given.begin(), given.end(), name) != given.end())
      return "option '" + name + "' given more than once";
    given.push_back(name);
    if (name == "--test-threads") {
      const auto n = thread_count(value);
      if (!n) return "argument for --test-threads must be a number > 0 (error: '" + value + "')";
      o.threads = *n;
    } else if (name == "--format") {
      o.format = format_named(value);
      if (!o.format)
        return "argument for --format must be pretty, terse, json or junit (was " + value + ")";
    } else {
      const auto color = color_named(value);
      if (!color) return "argument for --color must be auto, always, or never (was " + value + ")";
      o.color = *color;
    }
  }
  if (o.quiet && o.format && *o.format != Format::terse)
    return std::string("--quiet conflicts with --format");
  return std::nullopt;
}

bool selected(const CheckDescriptor& d, const Options& o) {
  auto matches = [&](const std::string& pattern) {
    return o.exact ? d.name == pattern : d.name.find(pattern) != std::string_view::npos;
  };
  if (!o.filters.empty() && std::none_of(o.filters.begin(), o.filters.end(), matches)) return false;
  return std::none_of(o.skips.begin(), o.skips.end(), matches);
}

// --- running ----------------------------------------------------------------------------

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(platform::clock::mono_now() - start).count();
}

// Runs one check. Whatever it throws fails it, with the thrown text as the message; a
// failure recorded while it unwound (a variable that could not be restored) is added.
Outcome run_one(const CheckDescriptor& d) {
  Outcome outcome;
  const auto start = platform::clock::mono_now();
  (void)take_late_failure();  // left by code that ran on this thread outside a check
  try {
    HomeHold home(d.home);
    d.check->body();
    outcome.passed = true;
  } catch (const CheckFailure& f) {
    outcome.message = f.what();
    outcome.location = std::string(f.where().file_name()) + ":" + std::to_string(f.where().line());
  } catch (const platform::FatalStop& f) {
    outcome.message = f.what();
  } catch (const std::exception& e) {
    outcome.message = std::string("check threw: ") + e.what();
  } catch (...) {
    outcome.message = "check threw a value that is not an exception";
  }
  if (auto late = take_late_failure()) {
    outcome.passed = false;
    outcome.message += (outcome.message.empty() ? "" : "\n") + *late;
  }
  if (!outcome.passed && outcome.location.empty())
    outcome.location = std::string(d.source_file()) + ":" + std::to_string(d.start_line());
  outcome.message = platform::text::escape_invalid_utf8(outcome.message);
  outcome.seconds = seconds_since(start);
  return outcome;
}

// --- reports ----------------------------------------------------------------------------

std::string fixed(double value, const char* pattern) {
  char buf[48];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

std::string json_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Escapes UTF-8 text for XML content or an attribute value. Characters that XML 1.0
// cannot carry at all (most C0 controls, U+FFFE, U+FFFF) are written as \u{hex}.
std::string xml_escape(std::string_view text, bool attribute) {
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    char buf[24];
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&apos;"; continue;
      case '\r': out += "&#13;"; continue;
      case '\n': out += attribute ? "&#10;" : "\n"; continue;
      case '\t': out += attribute ? "&#9;" : "\t"; continue;
      default: break;
    }
    if (c < 0) {
      for (std::int32_t k = start; k < i; ++k) {
        std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(s[k]));
        out += buf;
      }
    } else if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

using Results = std::vector<std::pair<const CheckDescriptor*, Outcome>>;

class Reporter {
 public:
  Reporter(std::ostream& out, Format format, bool color) : out_(out), format_(format), color_(color) {}

  void start(std::size_t count) {
    if (format_ == Format::pretty || format_ == Format::terse)
      out_ << "running " << count << (count == 1 ? " test\n" : " tests\n");
    else if (format_ == Format::json)
      out_ << "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": " << count << " }\n";
    out_.flush();
  }

  // Called as each check ends, under the caller's lock.
  void result(const CheckDescriptor& d, const Outcome& r) {
    switch (format_) {
      case Format::pretty:
        out_ << "test " << d.name << " ... " << paint(r.passed ? "ok" : "FAILED", r.passed) << "\n";
        break;
      case Format::terse:
        out_ << paint(r.passed ? "." : "F", r.passed);
        if (++terse_column_ % 88 == 0) out_ << "\n";
        break;
      case Format::json:
        out_ << "{ \"type\": \"test\", \"name\": \"" << json_escape(d.name) << "\", \"event\": \""
             << (r.passed ? "ok" : "failed") << "\", \"exec_time\": " << fixed(r.seconds, "%.6f");
        if (!r.passed) out_ << ", \"stdout\": \"" << json_escape(failure_text(r)) << "\"";
        out_ << " }\n";
        break;
      case Format::junit:
        return;  // written whole at the end
    }
    out_.flush();
  }

  void finish(const Results& results, std::size_t filtered_out, double seconds) {
    std::size_t passed = 0, failed = 0;
    for (const auto& [d, r] : results) (r.passed ? passed : failed)++;
    switch (format_) {
      case Format::junit: junit(results, failed, seconds); break;
      case Format::json:
        out_ << "{ \"type\": \"suite\", \"event\": \"" << (failed ? "failed" : "ok") << "\", \"passed\": "
             << passed << ", \"failed\": " << failed << ", \"ignored\": 0, \"measured\": 0, \"filtered_out\": "
             << filtered_out << ", \"exec_time\": " << fixed(seconds, "%.6f") << " }\n";
        break;
      case Format::terse:
        out_ << "\n";
        [[fallthrough]];
      case Format::pretty:
        if (failed) failures(results);
        out_ << "\ntest result: " << paint(failed ? "FAILED" : "ok", failed == 0) << ". " << passed
             << " passed; " << failed << " failed; 0 ignored; 0 measured; " << filtered_out
             << " filtered out; finished in " << fixed(seconds, "%.2fs") << "\n";
        break;
    }
    out_.flush();
  }

 private:
  static std::string failure_text(const Outcome& r) { return r.message + "\n  at " + r.location; }

  // Each failure's message and place, then the list of the failed names.
  void failures(const Results& results) {
    out_ << "\nfailures:\n\n";
    for (const auto& [d, r] : results)
      if (!r.passed) out_ << "---- " << d->name << " ----\n" << failure_text(r) << "\n\n";
    out_ << "failures:\n";
    for (const auto& [d, r] : results)
      if (!r.passed) out_ << "    " << d->name << "\n";
  }

  // One testsuite, one testcase per check: the class is the name up to its last "::".
  void junit(const Results& results, std::size_t failed, double seconds) {
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
         << "<testsuite name=\"kiv-selftest\" tests=\"" << results.size() << "\" failures=\"" << failed
         << "\" errors=\"0\" skipped=\"0\" time=\"" << fixed(seconds, "%.3f") << "\">\n";
    for (const auto& [d, r] : results) {
      const auto cut = d->name.rfind("::");
      const std::string_view cls = cut == std::string_view::npos ? "" : d->name.substr(0, cut);
      out_ << "<testcase classname=\"" << xml_escape(cls, true) << "\" name=\"" << xml_escape(d->own_name(), true)
           << "\" time=\"" << fixed(r.seconds, "%.3f") << "\"";
      if (r.passed) {
        out_ << "/>\n";
        continue;
      }
      const std::string text = failure_text(r);
      out_ << "><failure type=\"assert\" message=\"" << xml_escape(text.substr(0, text.find('\n')), true)
           << "\">" << xml_escape(text, false) << "</failure></testcase>\n";
    }
    out_ << "</testsuite>\n</testsuites>\n";
  }

  std::string paint(std::string_view text, bool good) const {
    if (!color_) return std::string(text);
    return std::string(good ? "\x1b[32m" : "\x1b[31m") + std::string(text) + "\x1b[0m";
  }

  std::ostream& out_;
  Format format_;
  bool color_;
  std::size_t terse_column_ = 0;
};

// Runs the checks on `threads` workers; each takes the next check not yet started.
Results run_all(const std::vector<const CheckDescriptor*>& chosen, unsigned threads, Reporter& reporter) {
  Results results(chosen.size());
  std::atomic<std::size_t> next{0};
  std::mutex report_mutex;
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < chosen.size();) {
      Outcome r = run_one(*chosen[i]);
      std::lock_guard lock(report_mutex);
      reporter.result(*chosen[i], r);
      results[i] = {chosen[i], std::move(r)};
    }
  };
  if (threads <= 1) {
    worker();
    return results;
  }
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  pool.clear();  // joins
  return results;
}

// Worker threads when --test-threads is not given: one per core of the machine.
unsigned default_test_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

std::string_view CheckDescriptor::own_name() const {
  const auto cut = name.rfind("::");
  return cut == std::string_view::npos ? name : name.substr(cut + 2);
}

std::optional<std::string> table_fault(std::span<const CheckDescriptor> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].check == nullptr) return "check " + std::string(table[i].name) + " has no entry";
    if (i > 0 && !(table[i - 1].name < table[i].name)) {
      if (table[i - 1].name == table[i].name) return "check name repeated: " + std::string(table[i].name);
      return "check table out of order: " + std::string(table[i - 1].name) + " before " +
             std::string(table[i].name);
    }
  }
  return std::nullopt;
}

int run_tests(std::span<const CheckDescriptor> table, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err) {
  if (auto fault = table_fault(table)) {
    err << "error: " << *fault << "\n";
    return 2;
  }
  Options o;
  if (auto problem = parse_options(args, o)) {
    err << "error: " << *problem << "\n\n" << USAGE;
    return 2;
  }
  if (o.help) {
    out << USAGE;
    return 0;
  }

  std::vector<const CheckDescriptor*> chosen;
  for (const auto& d : table)
    if (selected(d, o)) chosen.push_back(&d);
  const std::size_t filtered_out = table.size() - chosen.size();

  if (o.list) {
    for (const auto* d : chosen) out << d->name << ": test\n";
    out << chosen.size() << (chosen.size() == 1 ? " test\n" : " tests\n");
    return 0;
  }

  const Format format = o.quiet ? Format::terse : o.format.value_or(Format::pretty);
  const bool color = o.color == Color::always ||
                     (o.color == Color::automatic && &out == &std::cout && platform::fs::stdout_is_terminal());
  Reporter reporter(out, format, color);
  reporter.start(chosen.size());
  const unsigned wanted = o.threads ? o.threads : default_test_threads();
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(wanted, std::max<std::size_t>(chosen.size(), 1)));
  const auto start = platform::clock::mono_now();
  const Results results = run_all(chosen, threads, reporter);
  reporter.finish(results, filtered_out, seconds_since(start));
  const bool any_failed = std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.second.passed; });
  return any_failed ? 1 : 0;
}

int run_tests_main(std::span<const CheckDescriptor> table, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_tests(table, args, std::cout, std::cerr);
}

}  // namespace selftest
