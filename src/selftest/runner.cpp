#include "selftest/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"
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
    "  --test-threads N   worker threads (default: sized for checks that mostly wait; 1 runs serially)\n"
    "  --format FMT       pretty (default), terse, json, junit\n"
    "  -q, --quiet        the same as --format terse\n"
    "  --color WHEN       auto (default), always, never\n"
    "  --ignored          run only the checks marked ignore\n"
    "  --include-ignored  run the checks marked ignore with the rest\n"
    "  --nocapture        let checks write to standard output and error as they run\n"
    "  -h, --help         print this help\n"
    "  --                 the words after it are FILTERs, also those that begin with '-'\n";

enum class Format { pretty, terse, json, junit };
enum class Color { automatic, always, never };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  bool help = false;
  bool quiet = false;
  bool ignored = false;          // only the checks marked ignore
  bool include_ignored = false;  // those and the rest
  bool nocapture = false;
  unsigned threads = 0;  // 0: the default, default_test_threads()
  std::optional<Format> format;
  Color color = Color::automatic;
};

// How one check ended. Texts are valid UTF-8, so that every report format can carry them.
struct Outcome {
  enum Status { passed, failed, ignored } status = failed;
  std::string message;   // the failure, or why the check is ignored
  std::string location;  // file:line of the failure, or of the check when the stop has none
  // What a failed check wrote while it ran: both streams in the order written, and each.
  std::string output, out, err;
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

// Returns what is wrong with the options, if anything. Every option but --skip may be
// given once; its two spellings (-q and --quiet, -h and --help) count as one.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& o) {
  std::vector<std::string> given;
  auto repeated = [&given](const std::string& option) {
    if (std::find(given.begin(), given.end(), option) != given.end()) return true;
    given.push_back(option);
    return false;
  };
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--" && !options_ended) {
      options_ended = true;
      continue;
    }
    if (options_ended || !word.starts_with("-") || word == "-") {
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
    std::string option = name;  // the option as reported when it is repeated
    if (name == "-h" || name == "--help") {
      flag = &o.help;
      option = "-h/--help";
    } else if (name == "-q" || name == "--quiet") {
      flag = &o.quiet;
      option = "-q/--quiet";
    } else {
      const std::pair<std::string_view, bool*> flags[] = {{"--exact", &o.exact},
                                                          {"--list", &o.list},
                                                          {"--ignored", &o.ignored},
                                                          {"--include-ignored", &o.include_ignored},
                                                          {"--nocapture", &o.nocapture}};
      for (const auto& [flag_name, field] : flags)
        if (name == flag_name) flag = field;
    }
    if (flag) {
      if (inline_value) return "option '" + name + "' takes no value";
      if (repeated(option)) return "option '" + option + "' given more than once";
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
    if (repeated(name)) return "option '" + name + "' given more than once";
    if (name == "--test-threads") {
      const auto n = thread_count(value);
      if (!n)
        return "argument for --test-threads must be a whole number from 1 to 999999 (was " + value + ")";
      o.threads = *n;
    } else if (name == "--format") {
      o.format = format_named(value);
      if (!o.format) return "argument for --format must be pretty, terse, json or junit (was " + value + ")";
    } else {
      const auto color = color_named(value);
      if (!color) return "argument for --color must be auto, always, or never (was " + value + ")";
      o.color = *color;
    }
  }
  if (o.quiet && o.format && *o.format != Format::terse)
    return std::string("--quiet conflicts with --format");
  if (o.ignored && o.include_ignored) return std::string("--ignored conflicts with --include-ignored");
  return std::nullopt;
}

// With --ignored only the checks marked ignore are selected; the others count as
// filtered out.
bool selected(const CheckDescriptor& d, const Options& o) {
  if (o.ignored && !d.ignore) return false;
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

// Why a check with a should-fail mode fails, if it does: it passes only by failing (with
// an expected message, only by failing with a message that contains it). `failed` and
// `message` say how its body ended.
std::optional<std::string> should_fail_fault(const CheckDescriptor& d, bool failed,
                                             const std::string& message) {
  if (!failed) return "the check passed, but it should have failed";
  if (d.should_fail == ShouldFail::yes_with_message && d.expected_message &&
      message.find(*d.expected_message) == std::string::npos)
    return "the check failed, but not with the expected message\n  message: " +
           platform::text::quoted(message) + "\n expected: " + platform::text::quoted(*d.expected_message);
  return std::nullopt;
}

// Runs one check. Whatever it throws fails it, with the thrown text as the message; a
// failure recorded while it unwound (a variable that could not be restored) is added.
// With `capture`, what the check writes to the console is kept from it, and kept for the
// report only when the check fails.
Outcome run_one(const CheckDescriptor& d, bool capture) {
  Outcome outcome;
  const auto start = platform::clock::mono_now();
  (void)take_late_failure();  // left by code that ran on this thread outside a check
  std::optional<platform::console::Capture> written;
  if (capture) written.emplace();
  bool failed = true;
  try {
    HomeHold home(d.home);
    d.check->body();
    failed = false;
  } catch (const CheckFailure& f) {
    outcome.message = f.message();
    outcome.location = std::string(f.where().file_name()) + ":" + std::to_string(f.where().line());
  } catch (const platform::FatalStop& f) {
    outcome.message = f.message();
  } catch (const std::exception& e) {
    outcome.message = std::string("check threw: ") + e.what();
  } catch (...) {
    outcome.message = "check threw a value that is not an exception";
  }
  if (auto late = take_late_failure()) {
    failed = true;
    outcome.message += (outcome.message.empty() ? "" : "\n") + *late;
  }
  if (d.should_fail != ShouldFail::no) {
    auto fault = should_fail_fault(d, failed, outcome.message);
    failed = fault.has_value();
    outcome.message = std::move(fault).value_or("");
    if (!failed) outcome.location.clear();
  }
  outcome.status = failed ? Outcome::failed : Outcome::passed;
  if (written && outcome.status == Outcome::failed) {
    using platform::console::Stream;
    outcome.output = platform::text::escape_invalid_utf8(written->both());
    outcome.out = platform::text::escape_invalid_utf8(written->of(Stream::out));
    outcome.err = platform::text::escape_invalid_utf8(written->of(Stream::err));
  }
  written.reset();
  if (outcome.status == Outcome::failed && outcome.location.empty())
    outcome.location = std::string(d.source_file()) + ":" + std::to_string(d.start_line());
  outcome.message = platform::text::escape_invalid_utf8(outcome.message);
  outcome.seconds = seconds_since(start);
  return outcome;
}

// A check marked ignore that was not asked for: reported, not run.
Outcome ignored(const CheckDescriptor& d) {
  Outcome outcome;
  outcome.status = Outcome::ignored;
  if (d.ignore_message) outcome.message = platform::text::escape_invalid_utf8(*d.ignore_message);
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

// What stands for a code point in XML content or an attribute value, if not the code
// point itself. Characters that XML 1.0 cannot carry at all (most C0 controls, U+FFFE,
// U+FFFF) are written as \u{hex}, bytes that are not UTF-8 as \x{hh}.
std::optional<std::string> xml_replacement(std::optional<char32_t> c, std::string_view bytes,
                                           bool attribute) {
  if (!c) return platform::text::escape_invalid_utf8(bytes);
  switch (*c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\r': return "&#13;";
    case '\n': return attribute ? std::optional<std::string>("&#10;") : std::nullopt;
    case '\t': return attribute ? std::optional<std::string>("&#9;") : std::nullopt;
    default: break;
  }
  if (*c < 0x20 || *c == 0xFFFE || *c == 0xFFFF) return platform::text::code_point_escape(*c);
  return std::nullopt;
}

std::string xml_escape(std::string_view text, bool attribute) {
  const auto replace = [attribute](std::optional<char32_t> c, std::string_view bytes) {
    return xml_replacement(c, bytes, attribute);
  };
  return platform::text::rewrite_code_points(text, replace);
}

// For the reports that are read on a terminal: control characters (C0, DEL, C1) other
// than line feed and tab are shown as \u{hex}, so that a message or a check's output
// cannot move the cursor, recolour or retitle the terminal. The text is valid UTF-8.
std::string without_controls(std::string_view text) {
  return platform::text::rewrite_code_points(
      text, [](std::optional<char32_t> c, std::string_view) -> std::optional<std::string> {
        if (c && ((*c < 0x20 && *c != '\n' && *c != '\t') || (*c >= 0x7f && *c < 0xa0)))
          return platform::text::code_point_escape(*c);
        return std::nullopt;
      });
}

using Results = std::vector<std::pair<const CheckDescriptor*, Outcome>>;

// Writes each event whole, in one write, as it happens, one writer at a time: the events
// keep the order in which they were written. The report's lock is its own and guards
// nothing else, so that a write that blocks (a reader that stopped reading) holds up only
// the writers queued behind it, never the end of a run that a signal cuts short. Once a
// write has failed, the report is broken: nothing more is written, and the run ends with
// 101.
class Reporter {
 public:
  Reporter(std::ostream& out, Format format, bool color) : out_(out), format_(format), color_(color) {}

  void start(std::size_t count) {
    std::lock_guard lock(mutex_);
    if (format_ == Format::pretty || format_ == Format::terse)
      emit("running " + std::to_string(count) + (count == 1 ? " test\n" : " tests\n"));
    else if (format_ == Format::json)
      emit("{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": " + std::to_string(count) +
           " }\n");
  }

  // Called as each check ends.
  void result(const CheckDescriptor& d, const Outcome& r) {
    std::lock_guard lock(mutex_);
    switch (format_) {
      case Format::pretty: {
        std::string status = painted(r);
        if (r.status == Outcome::ignored && !r.message.empty()) status += ", " + without_controls(r.message);
        emit("test " + std::string(d.name) + " ... " + status + "\n");
        break;
      }
      case Format::terse: emit(painted(r) + (++terse_column_ % 88 == 0 ? "\n" : "")); break;
      case Format::json: {
        static constexpr const char* EVENT[] = {"ok", "failed", "ignored"};
        std::string event = "{ \"type\": \"test\", \"name\": \"" + json_escape(d.name) + "\", \"event\": \"" +
                            EVENT[r.status] + "\"";
        if (r.status == Outcome::ignored) {
          if (!r.message.empty()) event += ", \"message\": \"" + json_escape(r.message) + "\"";
        } else {
          event += ", \"exec_time\": " + fixed(r.seconds, "%.6f");
        }
        if (r.status == Outcome::failed) {
          event += ", \"stdout\": \"" + json_escape(failure_text(r)) + "\"";
          if (!r.output.empty()) event += ", \"output\": \"" + json_escape(r.output) + "\"";
        }
        emit(event + " }\n");
        break;
      }
      case Format::junit: return;  // written whole at the end
    }
  }

  // Called for a check that has run for `after` and not ended.
  void still_running(const CheckDescriptor& d, std::chrono::milliseconds after) {
    if (format_ != Format::pretty && format_ != Format::terse) return;
    std::lock_guard lock(mutex_);
    // In the terse report the line stands on its own; the marks go on below it.
    const bool mid_line = format_ == Format::terse && terse_column_ % 88 != 0;
    if (format_ == Format::terse) terse_column_ = 0;
    emit(std::string(mid_line ? "\n" : "") + "test " + std::string(d.name) + " has been running for over " +
         seconds_text(after) + " seconds\n");
  }

  bool broken() const { return broken_; }

  void finish(const Results& results, std::size_t filtered_out, double seconds) {
    std::lock_guard lock(mutex_);
    std::size_t count[3] = {0, 0, 0};
    for (const auto& [d, r] : results) ++count[r.status];
    const std::size_t passed = count[Outcome::passed], failed = count[Outcome::failed],
                      ignored = count[Outcome::ignored];
    std::string text;
    switch (format_) {
      case Format::junit: text = junit(results, failed, ignored, seconds); break;
      case Format::json:
        text = "{ \"type\": \"suite\", \"event\": \"" + std::string(failed ? "failed" : "ok") +
               "\", \"passed\": " + std::to_string(passed) + ", \"failed\": " + std::to_string(failed) +
               ", \"ignored\": " + std::to_string(ignored) +
               ", \"measured\": 0, \"filtered_out\": " + std::to_string(filtered_out) +
               ", \"exec_time\": " + fixed(seconds, "%.6f") + " }\n";
        break;
      case Format::terse: text = "\n"; [[fallthrough]];
      case Format::pretty:
        if (failed) text += failures(results);
        text += "\ntest result: " + paint(failed ? "FAILED" : "ok", failed ? RED : GREEN) + ". " +
                std::to_string(passed) + " passed; " + std::to_string(failed) + " failed; " +
                std::to_string(ignored) + " ignored; 0 measured; " + std::to_string(filtered_out) +
                " filtered out; finished in " + fixed(seconds, "%.2fs") + "\n";
        break;
    }
    emit(text);
  }

 private:
  static constexpr const char* GREEN = "\x1b[32m";
  static constexpr const char* RED = "\x1b[31m";
  static constexpr const char* YELLOW = "\x1b[33m";

  static std::string failure_text(const Outcome& r) { return r.message + "\n  at " + r.location; }

  // Whole seconds as a number ("60"), a part of one as a decimal ("0.05").
  static std::string seconds_text(std::chrono::milliseconds span) {
    const auto ms = span.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    std::string text = fixed(static_cast<double>(ms) / 1000.0, "%.3f");
    text.erase(text.find_last_not_of('0') + 1);
    return text;
  }

  // Each failure's message and place, with what the check wrote under it, then the list
  // of the failed names.
  static std::string failures(const Results& results) {
    std::string text = "\nfailures:\n\n";
    for (const auto& [d, r] : results) {
      if (r.status != Outcome::failed) continue;
      text += "---- " + std::string(d->name) + " ----\n" + without_controls(failure_text(r)) + "\n";
      if (!r.output.empty()) {
        text += "---- " + std::string(d->name) + " output ----\n" + without_controls(r.output);
        if (!r.output.ends_with('\n')) text += "\n";
      }
      text += "\n";
    }
    text += "failures:\n";
    for (const auto& [d, r] : results)
      if (r.status == Outcome::failed) text += "    " + std::string(d->name) + "\n";
    return text;
  }

  // One testsuite, one testcase per check: the class is the name up to its last "::".
  static std::string junit(const Results& results, std::size_t failed, std::size_t ignored, double seconds) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
        << "<testsuite name=\"kiv-selftest\" tests=\"" << results.size() << "\" failures=\"" << failed
        << "\" errors=\"0\" skipped=\"" << ignored << "\" time=\"" << fixed(seconds, "%.3f") << "\">\n";
    for (const auto& [d, r] : results) {
      const auto cut = d->name.rfind("::");
      const std::string_view cls = cut == std::string_view::npos ? "" : d->name.substr(0, cut);
      out << "<testcase classname=\"" << xml_escape(cls, true) << "\" name=\""
          << xml_escape(d->own_name(), true) << "\" time=\"" << fixed(r.seconds, "%.3f") << "\"";
      if (r.status == Outcome::passed) {
        out << "/>\n";
        continue;
      }
      if (r.status == Outcome::ignored) {
        out << "><skipped";
        if (!r.message.empty()) out << " message=\"" << xml_escape(r.message, true) << "\"";
        out << "/></testcase>\n";
        continue;
      }
      const std::string text = failure_text(r);
      out << "><failure type=\"assert\" message=\"" << xml_escape(text.substr(0, text.find('\n')), true)
          << "\">" << xml_escape(text, false) << "</failure>";
      if (!r.out.empty()) out << "<system-out>" << xml_escape(r.out, false) << "</system-out>";
      if (!r.err.empty()) out << "<system-err>" << xml_escape(r.err, false) << "</system-err>";
      out << "</testcase>\n";
    }
    out << "</testsuite>\n</testsuites>\n";
    return out.str();
  }

  // "ok", "FAILED" or "ignored" in the pretty report, ".", "F" or "i" in the terse one.
  std::string painted(const Outcome& r) const {
    const bool pretty = format_ == Format::pretty;
    switch (r.status) {
      case Outcome::passed: return paint(pretty ? "ok" : ".", GREEN);
      case Outcome::failed: return paint(pretty ? "FAILED" : "F", RED);
      case Outcome::ignored: return paint(pretty ? "ignored" : "i", YELLOW);
    }
    return {};
  }

  std::string paint(std::string_view text, const char* colour) const {
    if (!color_) return std::string(text);
    return colour + std::string(text) + "\x1b[0m";
  }

  void emit(const std::string& text) {
    if (broken_) return;
    out_ << text;
    out_.flush();
    if (!out_) broken_ = true;
  }

  std::ostream& out_;
  Format format_;
  bool color_;
  std::mutex mutex_;  // one writer at a time; guards terse_column_ too
  std::size_t terse_column_ = 0;
  std::atomic<bool> broken_{false};
};

// What the workers share with the thread that watches them: which check each one runs
// and since when. The lock is held for bookkeeping only, never across a report write, so
// the end of a run can always take it.
struct Progress {
  struct Running {
    const CheckDescriptor* check;
    std::chrono::steady_clock::time_point since;
    bool told = false;  // the report said that it is still running
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Running>> running;  // one slot per worker
  std::size_t workers_done = 0;
  bool ending = false;  // a signal is ending the run: no further check starts
};

// For a signal that ends the run: no further check starts, and the running ones are given
// until `until` to end; one that takes longer (a hang) holds up the end no longer.
void stop_checks(Progress& progress, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(progress.mutex);
  progress.ending = true;
  (void)progress.changed.wait_until(lock, until, [&progress] {
    return std::none_of(progress.running.begin(), progress.running.end(),
                        [](const auto& slot) { return slot.has_value(); });
  });
}

bool is_ending(Progress& progress) {
  std::lock_guard lock(progress.mutex);
  return progress.ending;
}

// Until every worker is done: says of each check that runs for longer than `after` that
// it is still running, once. The report is written with the progress lock let go.
void watch_long_checks(Progress& progress, std::size_t workers, std::chrono::milliseconds after,
                       Reporter& reporter) {
  std::unique_lock lock(progress.mutex);
  while (progress.workers_done < workers) {
    const auto now = platform::clock::mono_now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<const CheckDescriptor*> long_running;
    for (auto& slot : progress.running) {
      if (!slot || slot->told) continue;
      if (now - slot->since >= after) {
        long_running.push_back(slot->check);
        slot->told = true;
      } else if (!next || slot->since + after < *next) {
        next = slot->since + after;
      }
    }
    if (!long_running.empty()) {
      lock.unlock();
      for (const auto* check : long_running) reporter.still_running(*check, after);
      lock.lock();
      continue;
    }
    if (next)
      progress.changed.wait_until(lock, *next);
    else
      progress.changed.wait(lock);
  }
}

// Runs the checks on up to `threads` workers; each takes the next check not yet started,
// until all have started, the report is broken or a signal is ending the run. With more
// than one worker, the checks that hold the home only around the steps that use it (they
// wait in between) are started first, so that the other checks run during their waits
// rather than after them; otherwise the table's order is kept. The results stay in the
// table's order; a check that never started has no descriptor there. The calling thread
// watches for checks that run long; a worker that cannot be started leaves the work to
// those that did, and when none did, the calling thread runs every check itself (and
// nothing watches).
Results run_all(const std::vector<const CheckDescriptor*>& chosen, const Options& o, unsigned threads,
                std::chrono::milliseconds long_check_after, Reporter& reporter, Progress& progress) {
  Results results(chosen.size());
  std::vector<std::size_t> order(chosen.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (threads > 1)
    std::stable_partition(order.begin(), order.end(),
                          [&](std::size_t i) { return chosen[i]->home == HomeUse::scoped; });
  std::atomic<std::size_t> next{0};
  {
    std::lock_guard lock(progress.mutex);
    progress.running.resize(std::max(threads, 1u));
  }
  const bool run_ignored = o.ignored || o.include_ignored;
  auto worker = [&](std::size_t slot) {
    for (std::size_t n; !reporter.broken() && (n = next.fetch_add(1)) < order.size();) {
      const std::size_t i = order[n];
      const CheckDescriptor& d = *chosen[i];
      {
        std::lock_guard lock(progress.mutex);
        if (progress.ending) break;
        progress.running[slot] = Progress::Running{&d, platform::clock::mono_now()};
      }
      progress.changed.notify_all();
      Outcome r = d.ignore && !run_ignored ? ignored(d) : run_one(d, !o.nocapture);
      {
        std::lock_guard lock(progress.mutex);
        progress.running[slot].reset();
        results[i] = {&d, std::move(r)};
      }
      progress.changed.notify_all();
      // The check has ended; its result is written with nothing of the run held.
      reporter.result(d, results[i].second);
    }
    {
      std::lock_guard lock(progress.mutex);
      ++progress.workers_done;
    }
    progress.changed.notify_all();
  };
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < std::max(threads, 1u); ++t) {
    try {
      pool.emplace_back(worker, t);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones that started take the rest
    }
  }
  if (pool.empty())
    worker(0);
  else
    watch_long_checks(progress, pool.size(), long_check_after, reporter);
  pool.clear();  // joins
  return results;
}

// Worker threads when --test-threads is not given. The checks mostly wait rather than
// compute (the listener checks' time-outs, the disk syncs of the spool and the registry,
// the checks that wait their turn at the home), so the count does not go down with the
// processors: with fewer workers the checks that wait queue behind each other, and a run
// on two processors took half again as long as one with eight workers there. Where the
// run may use more processors than that, there is one worker per processor.
constexpr unsigned MIN_DEFAULT_WORKERS = 8;

unsigned default_test_threads() {
  return std::max(MIN_DEFAULT_WORKERS, platform::process::usable_processors());
}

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

namespace {

constexpr int RUN_OR_REPORT_FAILED = 101;  // also: the run could not start

// For a report, the help or the listing that `out` did not take whole.
int report_lost(std::ostream& err) {
  err << "error: the report could not be written whole to standard output\n";
  return RUN_OR_REPORT_FAILED;
}

}  // namespace

int run_tests(std::span<const CheckDescriptor> table, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err, const Settings& settings) {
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
    out << USAGE << std::flush;
    return out ? 0 : report_lost(err);
  }

  std::vector<const CheckDescriptor*> chosen;
  for (const auto& d : table)
    if (selected(d, o)) chosen.push_back(&d);
  const std::size_t filtered_out = table.size() - chosen.size();

  if (o.list) {
    std::string listing;
    for (const auto* d : chosen) listing += std::string(d->name) + ": test\n";
    out << listing + std::to_string(chosen.size()) + (chosen.size() == 1 ? " test\n" : " tests\n")
        << std::flush;
    return out ? 0 : report_lost(err);
  }

  // From here on a signal that ends the run first stops its checks and removes its
  // folders; the watch is made before the program's own preparation and before any worker
  // starts.
  Progress progress;
  // One bound for the whole ending: what the running checks and the removals that had
  // begun are given counts from the signal.
  const platform::signals::EndingWatch ending([&progress, wait = settings.ending_wait](int) {
    const auto until = platform::clock::mono_now() + wait;
    stop_checks(progress, until);
    remove_folders_before_ending(until);
  });
  std::unique_ptr<Prepared> prepared;
  if (settings.prepare) {
    auto made = settings.prepare();
    if (!made) {
      err << "error: " + made.error() + "\n";
      return RUN_OR_REPORT_FAILED;
    }
    prepared = std::move(*made);
  }

  const Format format = o.quiet ? Format::terse : o.format.value_or(Format::pretty);
  const bool color =
      o.color == Color::always || (o.color == Color::automatic && &out == &platform::console::out() &&
                                   platform::fs::stdout_is_terminal());
  Reporter reporter(out, format, color);
  reporter.start(chosen.size());
  const unsigned wanted = o.threads ? o.threads : default_test_threads();
  const auto threads =
      static_cast<unsigned>(std::min<std::size_t>(wanted, std::max<std::size_t>(chosen.size(), 1)));
  const auto start = platform::clock::mono_now();
  const Results results = run_all(chosen, o, threads, settings.long_check_after, reporter, progress);
  // The checks stopped for a signal: its watch removes what is left and ends the process.
  // Leaving here waits for that, since the watch's end waits for its thread.
  if (is_ending(progress)) return RUN_OR_REPORT_FAILED;
  prepared.reset();
  if (!reporter.broken()) reporter.finish(results, filtered_out, seconds_since(start));
  if (reporter.broken()) return report_lost(err);
  const bool any_failed = std::any_of(results.begin(), results.end(),
                                      [](const auto& r) { return r.second.status == Outcome::failed; });
  return any_failed ? 1 : 0;
}

int run_tests_main(std::span<const CheckDescriptor> table, int argc, char** argv, const Settings& settings) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_tests(table, args, platform::console::out(), platform::console::err(), settings);
}

}  // namespace selftest
