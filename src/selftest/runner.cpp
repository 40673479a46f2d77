#include "selftest/runner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "platform/fatal.h"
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
  unsigned threads = 0;
  Format format = Format::pretty;
  Color color = Color::automatic;
};

struct Outcome {
  bool passed = false;
  std::string message;
  std::string location;  // file:line of the failure, when known
  double seconds = 0;
};

std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& o) {
  bool format_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 >= args.size()) return std::nullopt;
      (void)name;
      return args[++i];
    };
    auto missing = [&](const std::string& name) { return "option '" + name + "' requires a value"; };
    auto no_value = [&](const std::string& name) -> std::optional<std::string> {
      if (inline_value) return "option '" + name + "' takes no value";
      return std::nullopt;
    };
    if (arg == "--exact") {
      if (auto e = no_value(arg)) return e;
      o.exact = true;
    } else if (arg == "--list") {
      if (auto e = no_value(arg)) return e;
      o.list = true;
    } else if (arg == "-h" || arg == "--help") {
      if (auto e = no_value(arg)) return e;
      o.help = true;
    } else if (arg == "-q" || arg == "--quiet") {
      if (auto e = no_value(arg)) return e;
      if (format_given && o.format != Format::terse) return std::string("--quiet conflicts with --format");
      o.format = Format::terse;
      format_given = true;
    } else if (arg == "--skip") {
      auto v = value("--skip");
      if (!v) return missing(arg);
      o.skips.push_back(*v);
    } else if (arg == "--test-threads") {
      auto v = value("--test-threads");
      if (!v) return missing(arg);
      unsigned long n = 0;
      bool ok = !v->empty() && v->size() <= 6 &&
                std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ok) n = std::stoul(*v);
      if (!ok || n == 0) return "argument for --test-threads must be a number > 0 (error: '" + *v + "')";
      o.threads = static_cast<unsigned>(n);
    } else if (arg == "--format") {
      auto v = value("--format");
      if (!v) return missing(arg);
      Format f;
      if (*v == "pretty") f = Format::pretty;
      else if (*v == "terse") f = Format::terse;
      else if (*v == "json") f = Format::json;
      else if (*v == "junit") f = Format::junit;
      else return "argument for --format must be pretty, terse, json or junit (was " + *v + ")";
      if (format_given && o.format != f) return std::string("--format conflicts with --quiet");
      o.format = f;
      format_given = true;
    } else if (arg == "--color") {
      auto v = value("--color");
      if (!v) return missing(arg);
      if (*v == "auto") o.color = Color::automatic;
      else if (*v == "always") o.color = Color::always;
      else if (*v == "never") o.color = Color::never;
      else return "argument for --color must be auto, always, or never (was " + *v + ")";
    } else if (arg.starts_with("-") && arg != "-") {
      return "Unrecognized option: '" + args[i] + "'";
    } else {
      o.filters.push_back(args[i]);
    }
  }
  return std::nullopt;
}

bool selected(const CheckDescriptor& d, const Options& o) {
  auto matches = [&](const std::string& pattern) {
    return o.exact ? d.name == pattern : d.name.find(pattern) != std::string_view::npos;
  };
  if (!o.filters.empty() && std::none_of(o.filters.begin(), o.filters.end(), matches)) return false;
  if (std::any_of(o.skips.begin(), o.skips.end(), matches)) return false;
  return true;
}

std::shared_mutex& home_lock() {
  static std::shared_mutex m;
  return m;
}

Outcome run_one(const CheckDescriptor& d) {
  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  (void)take_late_failure();
  try {
    std::unique_lock<std::shared_mutex> exclusive;
    std::shared_lock<std::shared_mutex> shared;
    if (d.home == HomeUse::exclusive) exclusive = std::unique_lock(home_lock());
    if (d.home == HomeUse::shared) shared = std::shared_lock(home_lock());
    d.check->body();
    if (auto late = take_late_failure()) {
      outcome.message = *late;
    } else {
      outcome.passed = true;
    }
  } catch (const CheckFailure& f) {
    outcome.message = f.what();
    outcome.location = std::string(f.where().file_name()) + ":" + std::to_string(f.where().line());
    if (auto late = take_late_failure()) outcome.message += "\n" + *late;
  } catch (const platform::FatalStop& f) {
    outcome.message = f.what();
    (void)take_late_failure();
  } catch (const std::exception& e) {
    outcome.message = std::string("check threw: ") + e.what();
    (void)take_late_failure();
  } catch (...) {
    outcome.message = "check threw a value that is not an exception";
    (void)take_late_failure();
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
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

std::string xml_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 cannot carry other control characters at all.
        if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') {
          out += '?';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs", s);
  return buf;
}

class Reporter {
 public:
  Reporter(std::ostream& out, Format format, bool color) : out_(out), format_(format), color_(color) {}

  void start(std::size_t count) {
    if (format_ == Format::pretty || format_ == Format::terse)
      out_ << "\nrunning " << count << (count == 1 ? " test\n" : " tests\n");
    else if (format_ == Format::json)
      out_ << "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": " << count << " }\n";
    out_.flush();
  }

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
             << (r.passed ? "ok" : "failed") << "\", \"exec_time\": " << r.seconds;
        if (!r.passed) out_ << ", \"stdout\": \"" << json_escape(failure_text(r)) << "\"";
        out_ << " }\n";
        break;
      case Format::junit:
        break;
    }
    out_.flush();
  }

  void finish(const std::vector<std::pair<const CheckDescriptor*, Outcome>>& results,
              std::size_t filtered_out, double seconds) {
    std::size_t passed = 0, failed = 0;
    for (const auto& [d, r] : results) (r.passed ? passed : failed)++;
    if (format_ == Format::junit) {
      out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
      out_ << "<testsuites><testsuite name=\"kiv-selftest\" package=\"kiv-selftest\" id=\"0\" errors=\"0\" failures=\""
           << failed << "\" tests=\"" << results.size() << "\" skipped=\"0\">\n";
      for (const auto& [d, r] : results) {
        const std::string_view full = d->name;
        const auto cut = full.rfind("::");
        const std::string_view cls = cut == std::string_view::npos ? "" : full.substr(0, cut);
        out_ << "<testcase classname=\"" << xml_escape(cls) << "\" name=\"" << xml_escape(d->own_name())
             << "\" time=\"" << r.seconds << "\">";
        if (!r.passed)
          out_ << "<failure type=\"assert\" message=\"" << xml_escape(failure_text(r)) << "\"/>";
        out_ << "</testcase>\n";
      }
      out_ << "<system-out/><system-err/></testsuite></testsuites>\n";
      out_.flush();
      return;
    }
    if (format_ == Format::json) {
      out_ << "{ \"type\": \"suite\", \"event\": \"" << (failed ? "failed" : "ok") << "\", \"passed\": " << passed
           << ", \"failed\": " << failed << ", \"ignored\": 0, \"measured\": 0, \"filtered_out\": " << filtered_out
           << ", \"exec_time\": " << seconds << " }\n";
      out_.flush();
      return;
    }
    if (format_ == Format::terse) out_ << "\n";
    if (failed) {
      out_ << "\nfailures:\n\n";
      for (const auto& [d, r] : results) {
        if (r.passed) continue;
        out_ << "---- " << d->name << " ----\n" << failure_text(r) << "\n\n";
      }
      out_ << "failures:\n";
      for (const auto& [d, r] : results)
        if (!r.passed) out_ << "    " << d->name << "\n";
    }
    out_ << "\ntest result: " << paint(failed ? "FAILED" : "ok", failed == 0) << ". " << passed << " passed; "
         << failed << " failed; 0 ignored; 0 measured; " << filtered_out << " filtered out; finished in "
         << seconds_text(seconds) << "\n\n";
    out_.flush();
  }

 private:
  static std::string failure_text(const Outcome& r) {
    if (r.location.empty()) return r.message;
    return r.message + "\n  at " + r.location;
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

  const bool color = o.color == Color::always || (o.color == Color::automatic && &out == &std::cout &&
                                                 ::isatty(STDOUT_FILENO) != 0);
  Reporter reporter(out, o.format, color);
  reporter.start(chosen.size());

  unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(chosen.size(), 1)));

  std::vector<std::pair<const CheckDescriptor*, Outcome>> results(chosen.size());
  std::atomic<std::size_t> next{0};
  std::mutex report_mutex;
  const auto start = std::chrono::steady_clock::now();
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
  } else {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  reporter.finish(results, filtered_out, seconds);
  const bool any_failed = std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.second.passed; });
  return any_failed ? 1 : 0;
}

int run_tests_main(std::span<const CheckDescriptor> table, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_tests(table, args, std::cout, std::cerr);
}

}  // namespace selftest
