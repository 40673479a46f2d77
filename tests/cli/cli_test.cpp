/*
 * Tests the kiv command-line parser by comparing rendered text rather than inspecting fields. Most
 * tests go through parse_cli and check one of three things: the debug rendering of the parsed
 * command, the error kind, or the text that a failed parse renders. Help is reached the same way,
 * because a help request comes back as an error whose rendered text is the help page. Further
 * tests pull the pipeline apart: they build the definition with build_cli_command, match words
 * against it with match_command_line, and convert the matches with build_cli_from_matches,
 * sometimes from Matches built by hand. The last test runs the generic parser on a small
 * definition of its own.
 */
#include "cli/cli.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fatal.h"

namespace {

using namespace cli;
using Words = std::vector<std::string>;

// parse_cli takes a whole command line, with the program name first, so each helper puts "kiv" in
// front of the words a test lists. For example, {"poll", "a"} becomes {"kiv", "poll", "a"}.
Words with_program(Words words) {
  words.insert(words.begin(), "kiv");
  return words;
}

// A parse as one comparable text: the command's debug rendering, "None" for no command,
// or "Err(<kind>)".
std::string outcome(const Words& words) {
  // A success yields the command's debug text, or "None" when the parse has no command. A failure
  // yields only its kind, such as "Err(InvalidValue)". The message of a failure is checked
  // separately in the Errors and Conversion tests.
  const auto parsed = parse_cli(with_program(words));
  if (!parsed) return "Err(" + std::string(kind_name(parsed.error().kind)) + ")";
  return parsed->command ? debug_text(*parsed->command) : "None";
}

// Each word is wrapped in brackets so that empty words, spaces and "--" can be seen in failure
// output. For example, {"send", "", ""} shows as "kiv [send] [] []".
std::string shown(const Words& words) {
  std::string s = "kiv";
  for (const auto& w : words) s += " [" + w + "]";
  return s;
}

// Help requests and refusals both come back as errors, so render() gives the help page or the
// error text. A parse that succeeds is prefixed with "parsed: ", which makes it fail any
// comparison against help or error text.
std::string help_of(const Words& words) {
  const auto parsed = parse_cli(with_program(words));
  if (parsed) return "parsed: " + debug_text(*parsed);
  return parsed.error().render();
}

// This is the debug rendering of `poll test-id` with every default in place. "500" occurs in it
// only once, as the timeout.
const std::string DEFAULT_POLL =
    "Poll { id: \"test-id\", mode: \"listen\", setup: false, live: false, psyche: false, timeout: 500, "
    "session_id: None, pulse_interval: None }";

// The first "500" is replaced by the given digits. For example, "7" turns "timeout: 500," into
// "timeout: 7,". The expected value is the normalized number: "+7" is expected as 7 and "010" as
// 10.
std::string poll_with_timeout(const std::string& timeout) {
  std::string s = DEFAULT_POLL;
  s.replace(s.find("500"), 3, timeout);
  return s;
}

// Every command line of the edge-case lists, and the lines a new user would try.
TEST(ParseCli, CommandLines) {
  // The numbers these cases pin down are as follows. A u64 option accepts up to
  // 18446744073709551615 and refuses one more. It allows a single leading "+" and drops leading
  // zeros, and it refuses empty text, spaces, fractions and suffixes. "-1" is UnexpectedArgument
  // rather than InvalidValue, because a separate word led by "-" is read as an option; only the
  // attached form "--session-id=-x" lets such a value through. For new-alarm, once a message word
  // has been taken, every later word joins the list, including "--", "--help" and unknown options.
  const struct {
    Words words;
    std::string want;
  } cases[] = {
      // The top level and live show help when nothing follows them.
      {{}, "Err(HelpForMissingArguments)"},
      {{"live"}, "Err(HelpForMissingArguments)"},
      // Defaults, extra positionals.
      {{"setup", "alpha"}, "Setup { id: \"alpha\", mode: \"listen\" }"},
      {{"setup", "alpha", "capsule"}, "Setup { id: \"alpha\", mode: \"capsule\" }"},
      {{"setup", "alpha", "capsule", "extra"}, "Err(UnexpectedArgument)"},
      // The poll line that poll support builds to start a poll again.
      {{"poll", "test-id", "listen", "--psyche"},
       "Poll { id: \"test-id\", mode: \"listen\", setup: false, live: false, psyche: true, timeout: 500, "
       "session_id: None, pulse_interval: None }"},
      {{"poll", "test-id", "listen", "--live"},
       "Poll { id: \"test-id\", mode: \"listen\", setup: false, live: true, psyche: false, timeout: 500, "
       "session_id: None, pulse_interval: None }"},
      // Numbers.
      {{"poll", "test-id", "--timeout", "0"}, poll_with_timeout("0")},
      {{"poll", "test-id", "--timeout", "+7"}, poll_with_timeout("7")},
      {{"poll", "test-id", "--timeout=9"}, poll_with_timeout("9")},
      {{"poll", "test-id", "--timeout", "010"}, poll_with_timeout("10")},
      {{"poll", "test-id", "--timeout", "18446744073709551615"}, poll_with_timeout("18446744073709551615")},
      {{"poll", "test-id", "--timeout", "18446744073709551616"}, "Err(InvalidValue)"},
      {{"poll", "test-id", "--timeout", "99999999999999999999999"}, "Err(InvalidValue)"},
      {{"poll", "test-id", "--timeout", "1.5"}, "Err(InvalidValue)"},
      {{"poll", "test-id", "--timeout", ""}, "Err(InvalidValue)"},
      {{"poll", "test-id", "--timeout="}, "Err(InvalidValue)"},
      {{"poll", "test-id", "--timeout", "+"}, "Err(InvalidValue)"},
      {{"poll", "test-id", "--timeout", "++5"}, "Err(InvalidValue)"},
      {{"poll", "test-id", "--timeout", " 5"}, "Err(InvalidValue)"},
      {{"poll", "test-id", "--timeout", "5s"}, "Err(InvalidValue)"},
      {{"poll", "test-id", "--timeout", "-1"}, "Err(UnexpectedArgument)"},
      // Each option at most once; flags take no value; options need one.
      {{"poll", "test-id", "--live", "--live"}, "Err(ArgumentConflict)"},
      {{"poll", "test-id", "--timeout", "1", "--timeout=2"}, "Err(ArgumentConflict)"},
      {{"poll", "test-id", "--live=true"}, "Err(UnexpectedValue)"},
      {{"poll", "test-id", "--live="}, "Err(UnexpectedValue)"},
      {{"poll", "test-id", "--timeout"}, "Err(MissingValue)"},
      {{"poll", "test-id", "--timeout", "--live"}, "Err(MissingValue)"},
      {{"poll", "test-id", "--timeout", "--"}, "Err(MissingValue)"},
      {{"poll", "test-id", "--timeout", "--bogus"}, "Err(UnexpectedArgument)"},
      {{"poll", "test-id", "-"},
       "Poll { id: \"test-id\", mode: \"-\", setup: false, live: false, psyche: false, timeout: 500, "
       "session_id: None, pulse_interval: None }"},
      {{"poll", "test-id", "--session-id=-x"},
       "Poll { id: \"test-id\", mode: \"listen\", setup: false, live: false, psyche: false, timeout: 500, "
       "session_id: Some(\"-x\"), pulse_interval: None }"},
      {{"poll", "test-id", "--session-id", "-x"}, "Err(UnexpectedArgument)"},
      // Exact names only.
      {{"poll", "test-id", "--time", "5"}, "Err(UnexpectedArgument)"},
      {{"pol", "test-id"}, "Err(UnrecognizedSubcommand)"},
      {{"POLL", "test-id"}, "Err(UnrecognizedSubcommand)"},
      {{"poll", "test-id", "-t", "5"}, "Err(UnexpectedArgument)"},
      {{"poll", "test-id", "--TIMEOUT", "5"}, "Err(UnexpectedArgument)"},
      {{"-", "test-id"}, "Err(UnrecognizedSubcommand)"},
      {{"--", "poll", "test-id"}, "Err(UnexpectedArgument)"},
      // Missing positionals; a word led by "-" is an option unless "--" came first.
      {{"poll"}, "Err(MissingRequiredArgument)"},
      {{"setup", "-abc"}, "Err(UnexpectedArgument)"},
      {{"setup", "--", "-abc"}, "Setup { id: \"-abc\", mode: \"listen\" }"},
      {{"setup", "--", "a", "--"}, "Setup { id: \"a\", mode: \"--\" }"},
      // Hidden aliases give their subcommand's record.
      {{"deliver", "alpha"}, "Send { target: \"alpha\", from: None, reply_to: None, deferred: false }"},
      {{"deliver", "alpha", "--deferred"},
       "Send { target: \"alpha\", from: None, reply_to: None, deferred: true }"},
      {{"ask", "alpha", "tovarik"}, "Ring { target: \"alpha\", from: Some(\"tovarik\") }"},
      // The u32 range.
      {{"_psyche-wrapper", "alpha", "1200", "4294967295", "s"},
       "PsycheWrapper { self_id: \"alpha\", period: 1200, gen: 4294967295, session_name: \"s\" }"},
      {{"_psyche-wrapper", "alpha", "1200", "4294967296", "s"}, "Err(InvalidValue)"},
      {{"_psyche-wrapper", "alpha", "1200", "4294967295"}, "Err(MissingRequiredArgument)"},
      // The trailing body of new-alarm.
      {{"new-alarm", "test-id", "+1h", "reminder", "body"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, message: [\"reminder\", \"body\"] }"},
      {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+30m\", message_file: Some(\"/tmp/x.txt\"), message: [] }"},
      {{"new-alarm", "test-id", "+1h", "note", "--message-file"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, message: [\"note\", "
       "\"--message-file\"] }"},
      {{"new-alarm", "test-id", "+1h", "note", "--bogus"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, message: [\"note\", \"--bogus\"] }"},
      {{"new-alarm", "test-id", "+1h", "note", "--", "-h", "--help"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, message: [\"note\", \"--\", "
       "\"-h\", \"--help\"] }"},
      {{"new-alarm", "test-id", "+1h", "--", "-x"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, message: [\"-x\"] }"},
      {{"new-alarm", "id", "+1h", "--", "--x"},
       "NewAlarm { self_id: \"id\", time_spec: \"+1h\", message_file: None, message: [\"--x\"] }"},
      {{"new-alarm", "test-id", "+1h", "-x"}, "Err(UnexpectedArgument)"},
      {{"new-alarm", "test-id", "+1h"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, message: [] }"},
      {{"new-alarm", "test-id", "+30m", "--message-file", ""}, "Err(MissingValue)"},
      {{"new-alarm", "test-id", "+30m", "--message-file="}, "Err(MissingValue)"},
      {{"new-alarm", "test-id", "+30m", "--message-file", "\xff"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+30m\", message_file: Some(\"\\x{ff}\"), message: [] }"},
      {{"new-alarm", "test-id", "+1h", "ok", "\xff"}, "Err(InvalidUtf8)"},
      // Hidden and deprecated subcommands are still accepted.
      {{"signoff", "alpha", "yes"}, "Signoff { id: \"alpha\", has_psyche: Some(\"yes\") }"},
      {{"stash", "alpha"}, "Stash { id: \"alpha\", has_psyche: None }"},
      {{"reply", "alpha"}, "Reply { sender: \"alpha\", my_id: None }"},
      {{"hook-idle"}, "HookIdle"},
      {{"hook-idle", "extra"}, "Err(UnexpectedArgument)"},
      // No version flag; help in its forms.
      {{"--version"}, "Err(UnexpectedArgument)"},
      {{"-V"}, "Err(UnexpectedArgument)"},
      {{"--help"}, "Err(HelpRequested)"},
      {{"-h"}, "Err(HelpRequested)"},
      {{"--help=x"}, "Err(UnexpectedValue)"},
      {{"help"}, "Err(HelpRequested)"},
      {{"help", "poll"}, "Err(HelpRequested)"},
      {{"help", "deliver"}, "Err(HelpRequested)"},
      {{"help", "hook-idle"}, "Err(HelpRequested)"},
      {{"help", "help"}, "Err(HelpRequested)"},
      {{"help", "-h"}, "Err(HelpRequested)"},
      {{"help", "nosuch"}, "Err(UnrecognizedSubcommand)"},
      {{"help", "poll", "extra"}, "Err(UnrecognizedSubcommand)"},
      {{"help", "live", "timed-pulse"}, "Err(UnrecognizedSubcommand)"},
      {{"help", "--bogus"}, "Err(UnexpectedArgument)"},
      {{"help", "poll", "--help=x"}, "Err(UnexpectedValue)"},
      // Any word after help is a name, also one that is not UTF-8 or empty.
      {{"help", "\xff"}, "Err(UnrecognizedSubcommand)"},
      {{"help", "live", "\xff"}, "Err(UnrecognizedSubcommand)"},
      {{"live", "help", "\xff"}, "Err(UnrecognizedSubcommand)"},
      {{"help", ""}, "Err(UnrecognizedSubcommand)"},
      {{"help", "--", "-h"}, "Err(UnrecognizedSubcommand)"},
      {{"poll", "-h"}, "Err(HelpRequested)"},
      {{"poll", "test-id", "--help", "--bogus"}, "Err(HelpRequested)"},
      {{"poll", "--bogus", "--help"}, "Err(UnexpectedArgument)"},
      {{"poll", "test-id", "--help=x"}, "Err(UnexpectedValue)"},
      {{"poll", "--", "--help"},
       "Poll { id: \"--help\", mode: \"listen\", setup: false, live: false, psyche: false, timeout: 500, "
       "session_id: None, pulse_interval: None }"},
      // Texts may be empty and are shown escaped; they must be UTF-8.
      {{"send", "", ""}, "Send { target: \"\", from: Some(\"\"), reply_to: None, deferred: false }"},
      {{"send", "say \"hi\"\n\\"},
       "Send { target: \"say \\\"hi\\\"\\n\\\\\", from: None, reply_to: None, deferred: false }"},
      {{"send", "\xff"}, "Err(InvalidUtf8)"},
      {{"send", "a", "--reply-to", "\xc0\xaf"}, "Err(InvalidUtf8)"},
      {{"\xff"}, "Err(UnrecognizedSubcommand)"},
      // live
      {{"live", "start"}, "Err(MissingRequiredArgument)"},
      {{"live", "timed-pulse", "test-id", "+1h", "body"}, "Err(UnrecognizedSubcommand)"},
      {{"live", "--period"}, "Err(UnexpectedArgument)"},
      {{"live", "-h"}, "Err(HelpRequested)"},
      {{"live", "help"}, "Err(HelpRequested)"},
      {{"live", "help", "start"}, "Err(HelpRequested)"},
      {{"live", "help", "nosuch"}, "Err(UnrecognizedSubcommand)"},
      {{"live", "start", "a", "--period", "0"}, "Live { command: Start { id: \"a\", period: Some(0) } }"},
      {{"live", "start", "a", "--period", "18446744073709551615"},
       "Live { command: Start { id: \"a\", period: Some(18446744073709551615) } }"},
      {{"live", "start", "a", "--period", "+30"}, "Live { command: Start { id: \"a\", period: Some(30) } }"},
      {{"live", "start", "a", "--period", "-5"}, "Err(UnexpectedArgument)"},
      {{"live", "start", "a", "--period", "1.5"}, "Err(InvalidValue)"},
      {{"live", "start", "a", "--period", "18446744073709551616"}, "Err(InvalidValue)"},
      {{"live", "pulse-wait"}, "Err(MissingRequiredArgument)"},
      {{"live", "pulse-wait", "60"}, "Live { command: PulseWait { seconds: 60 } }"},
      {{"live", "stop"}, "Live { command: Stop { id: None, all: false } }"},
      {{"live", "stop", "--all"}, "Live { command: Stop { id: None, all: true } }"},
      {{"live", "signoff", "alpha", "yes", "-m", "bye now"},
       "Live { command: Signoff { id: \"alpha\", has_psyche: Some(\"yes\"), message: Some(\"bye now\") } }"},
      {{"live", "signoff", "alpha"},
       "Live { command: Signoff { id: \"alpha\", has_psyche: None, message: None } }"},
      {{"live", "signoff", "alpha", "-m", ""},
       "Live { command: Signoff { id: \"alpha\", has_psyche: None, message: Some(\"\") } }"},
      {{"live", "signoff", "alpha", "-m"}, "Err(MissingValue)"},
      {{"live", "signoff", "alpha", "-mbye"}, "Err(UnexpectedArgument)"},
      {{"live", "signoff", "alpha", "-m=bye"}, "Err(UnexpectedArgument)"},
      {{"live", "signoff", "alpha", "-m", "a", "--message", "b"}, "Err(ArgumentConflict)"},
      {{"live", "context-save", "s"}, "Live { command: ContextSave { self_id: \"s\", summary: [] } }"},
      {{"live", "context-save", "s", "a", "b", "--c"},
       "Live { command: ContextSave { self_id: \"s\", summary: [\"a\", \"b\", \"--c\"] } }"},
      {{"live", "context-save", "s", "--c"}, "Err(UnexpectedArgument)"},
      {{"live", "amend-signoff", "self", "fixed", "-x", "--now"},
       "Live { command: AmendSignoff { self_id: \"self\", message: [\"fixed\", \"-x\", \"--now\"] } }"},
  };
  // EXPECT rather than ASSERT keeps the loop going, so one run reports every mismatching line. The
  // bracketed words name the failing case.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.words), c.want) << shown(c.words);
}

// Each of the 41 subcommands (28 at the top, live among them, and 13 under live) with its
// fewest words and with every argument given; a word more is refused, or joins a trailing list.
TEST(ParseCli, EverySubcommandMinimalAndFull) {
  // A case holds two forms of one subcommand: the fewest words it accepts, and every positional
  // and option it defines. Each form is paired with its expected debug text.
  const struct {
    Words minimal;
    std::string minimal_want;
    Words full;
    std::string full_want;
    bool trailing_list = false;  // a word more joins the list instead of being refused
  } cases[] = {
      {{"setup", "a"},
       "Setup { id: \"a\", mode: \"listen\" }",
       {"setup", "a", "m"},
       "Setup { id: \"a\", mode: \"m\" }"},
      {{"poll", "a"},
       "Poll { id: \"a\", mode: \"listen\", setup: false, live: false, psyche: false, timeout: 500, session_id: None, "
       "pulse_interval: None }",
       {"poll", "a", "m", "--setup", "--live", "--psyche", "--timeout", "1", "--session-id", "s",
        "--pulse-interval", "2"},
       "Poll { id: \"a\", mode: \"m\", setup: true, live: true, psyche: true, timeout: 1, session_id: Some(\"s\"), "
       "pulse_interval: Some(2) }"},
      {{"send", "a"},
       "Send { target: \"a\", from: None, reply_to: None, deferred: false }",
       {"send", "a", "b", "--reply-to", "c", "--deferred"},
       "Send { target: \"a\", from: Some(\"b\"), reply_to: Some(\"c\"), deferred: true }"},
      {{"ring", "a"},
       "Ring { target: \"a\", from: None }",
       {"ring", "a", "b"},
       "Ring { target: \"a\", from: Some(\"b\") }"},
      {{"list"}, "List { online: false }", {"list", "--online"}, "List { online: true }"},
      {{"whoami"}, "Whoami", {"whoami"}, "Whoami"},
      {{"stop"},
       "Stop { id: None, all: false }",
       {"stop", "a", "--all"},
       "Stop { id: Some(\"a\"), all: true }"},
      {{"cleanup-session"},
       "CleanupSession { session_id: None }",
       {"cleanup-session", "s"},
       "CleanupSession { session_id: Some(\"s\") }"},
      {{"wup-setup"}, "WupSetup", {"wup-setup"}, "WupSetup"},
      {{"reboot"}, "Reboot { id: None }", {"reboot", "a"}, "Reboot { id: Some(\"a\") }"},
      {{"signoff", "a"},
       "Signoff { id: \"a\", has_psyche: None }",
       {"signoff", "a", "h"},
       "Signoff { id: \"a\", has_psyche: Some(\"h\") }"},
      {{"stash", "a"},
       "Stash { id: \"a\", has_psyche: None }",
       {"stash", "a", "h"},
       "Stash { id: \"a\", has_psyche: Some(\"h\") }"},
      {{"reply", "a"},
       "Reply { sender: \"a\", my_id: None }",
       {"reply", "a", "b"},
       "Reply { sender: \"a\", my_id: Some(\"b\") }"},
      {{"session-resume"}, "SessionResume", {"session-resume"}, "SessionResume"},
      {{"plugin-session-start"}, "PluginSessionStart", {"plugin-session-start"}, "PluginSessionStart"},
      // live itself needs one of its subcommands
      {{"live", "list"}, "Live { command: List }", {"live", "list"}, "Live { command: List }"},
      {{"new-alarm", "a", "t"},
       "NewAlarm { self_id: \"a\", time_spec: \"t\", message_file: None, message: [] }",
       {"new-alarm", "a", "t", "--message-file", "f", "m1", "m2"},
       "NewAlarm { self_id: \"a\", time_spec: \"t\", message_file: Some(\"f\"), message: [\"m1\", \"m2\"] }",
       true},
      {{"hook-subagent-start"}, "HookSubagentStart", {"hook-subagent-start"}, "HookSubagentStart"},
      {{"hook-subagent-stop"}, "HookSubagentStop", {"hook-subagent-stop"}, "HookSubagentStop"},
      {{"list-working"},
       "ListWorking { self_id: None }",
       {"list-working", "a"},
       "ListWorking { self_id: Some(\"a\") }"},
      {{"_psyche-wrapper", "a", "1", "2", "s"},
       "PsycheWrapper { self_id: \"a\", period: 1, gen: 2, session_name: \"s\" }",
       {"_psyche-wrapper", "a", "1", "2", "s"},
       "PsycheWrapper { self_id: \"a\", period: 1, gen: 2, session_name: \"s\" }"},
      {{"_spine-wrapper", "a", "b"},
       "SpineWrapper { spine_id: \"a\", touch_id: \"b\" }",
       {"_spine-wrapper", "a", "b"},
       "SpineWrapper { spine_id: \"a\", touch_id: \"b\" }"},
      {{"_touch-wrapper", "a", "b"},
       "TouchWrapper { spine_id: \"a\", touch_id: \"b\" }",
       {"_touch-wrapper", "a", "b"},
       "TouchWrapper { spine_id: \"a\", touch_id: \"b\" }"},
      {{"hook-check"}, "HookCheck", {"hook-check"}, "HookCheck"},
      {{"hook-idle"}, "HookIdle", {"hook-idle"}, "HookIdle"},
      {{"hook-prompt"}, "HookPrompt", {"hook-prompt"}, "HookPrompt"},
      {{"doctor"}, "Doctor { fix: false }", {"doctor", "--fix"}, "Doctor { fix: true }"},
      {{"_echo-commune", "u", "a", "p"},
       "EchoCommune { session_uuid: \"u\", self_id: \"a\", psyche_id: \"p\" }",
       {"_echo-commune", "u", "a", "p"},
       "EchoCommune { session_uuid: \"u\", self_id: \"a\", psyche_id: \"p\" }"},
      // live
      {{"live", "start", "a"},
       "Live { command: Start { id: \"a\", period: None } }",
       {"live", "start", "a", "--period", "5"},
       "Live { command: Start { id: \"a\", period: Some(5) } }"},
      {{"live", "stop"},
       "Live { command: Stop { id: None, all: false } }",
       {"live", "stop", "a", "--all"},
       "Live { command: Stop { id: Some(\"a\"), all: true } }"},
      {{"live", "list"}, "Live { command: List }", {"live", "list"}, "Live { command: List }"},
      {{"live", "commune"},
       "Live { command: Commune { self_id: None } }",
       {"live", "commune", "a"},
       "Live { command: Commune { self_id: Some(\"a\") } }"},
      {{"live", "pulse-wait", "60"},
       "Live { command: PulseWait { seconds: 60 } }",
       {"live", "pulse-wait", "60"},
       "Live { command: PulseWait { seconds: 60 } }"},
      {{"live", "list-psyches"},
       "Live { command: ListPsyches }",
       {"live", "list-psyches"},
       "Live { command: ListPsyches }"},
      {{"live", "context-save", "a"},
       "Live { command: ContextSave { self_id: \"a\", summary: [] } }",
       {"live", "context-save", "a", "x", "y"},
       "Live { command: ContextSave { self_id: \"a\", summary: [\"x\", \"y\"] } }",
       true},
      {{"live", "psyche-download"},
       "Live { command: PsycheDownload { self_id: None } }",
       {"live", "psyche-download", "a"},
       "Live { command: PsycheDownload { self_id: Some(\"a\") } }"},
      {{"live", "clear-psyche"},
       "Live { command: ClearPsyche { self_id: None } }",
       {"live", "clear-psyche", "a"},
       "Live { command: ClearPsyche { self_id: Some(\"a\") } }"},
      {{"live", "revive", "a"},
       "Live { command: Revive { id: \"a\", period: None } }",
       {"live", "revive", "a", "--period", "5"},
       "Live { command: Revive { id: \"a\", period: Some(5) } }"},
      {{"live", "boot-spine", "a"},
       "Live { command: BootSpine { id: \"a\" } }",
       {"live", "boot-spine", "a"},
       "Live { command: BootSpine { id: \"a\" } }"},
      {{"live", "signoff", "a"},
       "Live { command: Signoff { id: \"a\", has_psyche: None, message: None } }",
       {"live", "signoff", "a", "h", "--message", "m"},
       "Live { command: Signoff { id: \"a\", has_psyche: Some(\"h\"), message: Some(\"m\") } }"},
      {{"live", "amend-signoff", "a"},
       "Live { command: AmendSignoff { self_id: \"a\", message: [] } }",
       {"live", "amend-signoff", "a", "x", "y"},
       "Live { command: AmendSignoff { self_id: \"a\", message: [\"x\", \"y\"] } }",
       true},
  };
  // 41 is the 28 top-level entries (live among them, as `live list`) plus the 13 entries under
  // live. An entry that is added or dropped stops the test here, before any case runs.
  ASSERT_EQ(std::size(cases), 41u);
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.minimal), c.minimal_want) << shown(c.minimal);
    EXPECT_EQ(outcome(c.full), c.full_want) << shown(c.full);
    // The full form has already filled every positional, so one word more has nowhere to go. For
    // example, `setup a m extra` is refused.
    Words more = c.full;
    more.push_back("extra");
    // For new-alarm, context-save and amend-signoff, "extra" would join the trailing list instead,
    // so the refusal is checked only for the other entries.
    if (!c.trailing_list) {
      EXPECT_EQ(outcome(more), "Err(UnexpectedArgument)") << shown(more);
    }
    // An unknown option is added to the minimal form. There it is refused even for the
    // trailing-list commands, because no list word has started yet. This matches `live
    // context-save s --c` being refused while `live context-save s a b --c` is not.
    Words unknown = c.minimal;
    unknown.push_back("--extra");
    EXPECT_EQ(outcome(unknown), "Err(UnexpectedArgument)") << shown(unknown);
  }
}

// The names listed under "Commands:" in a help text.
Words listed_commands(const std::string& help) {
  Words names;
  // 10 is the length of "Commands:\n", so the stream starts on the first entry line.
  std::istringstream in(help.substr(help.find("Commands:\n") + 10));
  std::string line;
  // An entry line starts with two spaces, and the listing ends at the first line that does not,
  // such as the blank line after the section. The name runs from column 2 to the next space. For
  // example, "  poll   Poll for incoming messages" gives "poll". A line with no space after the
  // name makes the length huge, and substr then takes the rest of the line.
  while (std::getline(in, line) && line.starts_with("  "))
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  return names;
}

TEST(Help, ListsTheVisibleSubcommandsInOrder) {
  // Only visible subcommands are listed, in definition order, with help added last. Hidden ones
  // such as hook-idle and _echo-commune do not appear, and neither do the aliases.
  const Words top{"setup",     "poll",      "send",           "ring",
                  "list",      "whoami",    "stop",           "cleanup-session",
                  "wup-setup", "reboot",    "session-resume", "plugin-session-start",
                  "live",      "new-alarm", "list-working",   "doctor",
                  "help"};
  EXPECT_EQ(listed_commands(help_of({"--help"})), top);
  // With no words, and with the bare `help` subcommand, the top level shows the same page as
  // --help, because the definition asks for help when arguments are missing.
  EXPECT_EQ(listed_commands(help_of({})), top);
  EXPECT_EQ(listed_commands(help_of({"help"})), top);
  const Words live{"start",         "stop",         "list",         "commune",
                   "pulse-wait",    "list-psyches", "context-save", "psyche-download",
                   "clear-psyche",  "revive",       "boot-spine",   "signoff",
                   "amend-signoff", "help"};
  EXPECT_EQ(listed_commands(help_of({"live", "--help"})), live);
  // A bare `live` shows its own help page rather than a missing-subcommand error, since live also
  // asks for help without arguments.
  EXPECT_EQ(listed_commands(help_of({"live"})), live);
}

TEST(Help, TopLevelHelpStartsWithAboutAndUsage) {
  // Each page starts with the about text, a blank line, then the usage. The top level shows
  // [COMMAND] because its subcommand is optional, while live shows <COMMAND> because its
  // subcommand is required.
  EXPECT_TRUE(help_of({"-h"}).starts_with("Dazorev kiv messaging for Claude Code\n\nUsage: kiv [COMMAND]\n"));
  EXPECT_TRUE(help_of({"live", "-h"}).starts_with("Live agent subcommands\n\nUsage: kiv live <COMMAND>\n"));
}

TEST(Help, HelpSubcommandShowsTheNamedCommand) {
  // The page of a nested subcommand is reached in three ways, and all three must give the same
  // text. The usage line names the whole path `kiv live start`.
  const std::string start = help_of({"live", "start", "--help"});
  EXPECT_TRUE(start.starts_with("Start a live agent\n\nUsage: kiv live start [OPTIONS] <ID>\n")) << start;
  EXPECT_EQ(help_of({"help", "live", "start"}), start);
  EXPECT_EQ(help_of({"live", "help", "start"}), start);
  // An alias leads to its subcommand's help, under the canonical name.
  EXPECT_EQ(help_of({"help", "deliver"}), help_of({"send", "--help"}));
}

// The help flag belongs to the command named last before it.
TEST(Help, HelpFlagAfterHelpAndNamesShowsTheNamedCommand) {
  // Whatever follows the help flag is not read, so `help poll --help nosuch` still shows poll's
  // page. Before the flag, the `help` word and the names act as a path to the command whose page
  // is shown.
  const std::string poll = help_of({"poll", "--help"});
  EXPECT_EQ(help_of({"help", "poll", "-h"}), poll);
  EXPECT_EQ(help_of({"help", "poll", "--help", "nosuch"}), poll);
  EXPECT_EQ(help_of({"help", "live", "start", "-h"}), help_of({"live", "start", "-h"}));
  EXPECT_EQ(help_of({"live", "help", "start", "-h"}), help_of({"live", "start", "-h"}));
  EXPECT_EQ(help_of({"help", "live", "--help"}), help_of({"live", "--help"}));
  // Without a name, the flag is help's own.
  const std::string help = help_of({"help", "-h"});
  EXPECT_TRUE(help.starts_with(
      "Show the help of this command or of the given subcommand(s)\n\nUsage: kiv help [COMMAND]...\n"))
      << help;
  EXPECT_EQ(help_of({"help", "help", "-h"}), help);
  // The help subcommand under live has its own usage path, `kiv live help`.
  EXPECT_TRUE(help_of({"live", "help", "-h"})
                  .starts_with("Show the help of this command or of the given subcommand(s)\n\n"
                               "Usage: kiv live help [COMMAND]...\n"));
}

TEST(Help, ShowsArgumentsAndOptionsWithValueNamesAndHelpTexts) {
  // This is the exact layout. Option descriptions are aligned one column past the widest option
  // spelling. A long-only option is indented to leave room for a short form. A positional default
  // is shown in brackets. Options without help text show only their spelling.
  EXPECT_EQ(
      help_of({"poll", "--help"}),
      "Poll for incoming messages\n"
      "\n"
      "Usage: kiv poll [OPTIONS] <ID> [MODE]\n"
      "\n"
      "Arguments:\n"
      "  <ID>\n"
      "  [MODE]  [default: listen]\n"
      "\n"
      "Options:\n"
      "      --setup\n"
      "      --live\n"
      "      --psyche\n"
      "      --timeout <TIMEOUT>                TCP accept timeout in milliseconds (default: 500)\n"
      "      --session-id <SESSION_ID>          Use this session ID instead of generating one (accepts Claude "
      "Code UUID)\n"
      "      --pulse-interval <PULSE_INTERVAL>  Pulse interval in seconds. Emit PULSE_TRIGGER and exit after "
      "this many seconds with no message\n"
      "  -h, --help                             Show help\n");
  // An option with a short form shows both forms, as "-m, --message <MESSAGE>". The alignment here
  // follows the widest option of this command, not the one on poll's page.
  EXPECT_EQ(help_of({"live", "signoff", "-h"}),
            "Graceful signoff with INIT_SIGNOFF\n"
            "\n"
            "Usage: kiv live signoff [OPTIONS] <ID> [HAS_PSYCHE]\n"
            "\n"
            "Arguments:\n"
            "  <ID>\n"
            "  [HAS_PSYCHE]\n"
            "\n"
            "Options:\n"
            "  -m, --message <MESSAGE>  Optional final commune message bundled with signoff\n"
            "  -h, --help               Show help\n");
  // Only the usage line is checked here: the trailing message list appears as [MESSAGE]....
  EXPECT_NE(help_of({"new-alarm", "-h"})
                .find("Usage: kiv new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]...\n"),
            std::string::npos);
  // A command without arguments has no Arguments section and no [OPTIONS] in its usage, although
  // its page still lists the help flag.
  EXPECT_EQ(help_of({"whoami", "-h"}),
            "Identify which active perch belongs to this session\n\nUsage: kiv whoami\n\nOptions:\n"
            "  -h, --help  Show help\n");
}

TEST(Errors, RenderTheWordTheArgumentTheUsageAndWhereToGetHelp) {
  // Each expected text is only the beginning of the rendering: the error line plus any lines it
  // carries. Arguments are named by their displayed form, such as "--timeout <TIMEOUT>" or
  // "<GEN>". Bytes that are not valid UTF-8 and control characters are shown as escapes, so a word
  // from the command line cannot send raw escape sequences to the terminal.
  const struct {
    Words words;
    std::string want;
  } cases[] = {
      {{"poll", "test-id", "--timeout", "1.5"},
       "error: invalid value '1.5' for '--timeout <TIMEOUT>': an unsigned decimal integer is expected\n"},
      {{"_psyche-wrapper", "a", "1", "4294967296", "s"},
       "error: invalid value '4294967296' for '<GEN>': the largest accepted value is 4294967295\n"},
      {{"poll", "test-id", "--time", "5"}, "error: unexpected argument '--time' found\n"},
      {{"poll", "test-id", "--live=true"},
       "error: unexpected value 'true' for '--live': it takes no value\n"},
      {{"poll", "test-id", "--live", "--live"},
       "error: the argument '--live' cannot be used more than once\n"},
      {{"poll", "test-id", "--timeout"},
       "error: a value is required for '--timeout <TIMEOUT>' but none was supplied\n"},
      {{"new-alarm", "a", "t", "--message-file="},
       "error: an empty value is not allowed for '--message-file <MESSAGE_FILE>'\n"},
      {{"new-alarm"},
       "error: the following required arguments were not provided:\n  <SELF_ID>\n  <TIME_SPEC>\n"},
      {{"send", "a\xff"}, "error: invalid UTF-8 in the value 'a\\x{ff}' for '<TARGET>'\n"},
      {{"help", "a\xff"}, "error: unrecognized subcommand 'a\\x{ff}'\n"},
      // Outside words reach the terminal escaped.
      {{"\x1b[2J"}, "error: unrecognized subcommand '\\u{1b}[2J'\n"},
  };
  // Only the start and the end of each rendering are checked. The usage line between them depends
  // on the command and is compared in full only by the two exact cases below.
  for (const auto& c : cases) {
    const std::string rendered = help_of(c.words);
    EXPECT_TRUE(rendered.starts_with(c.want)) << shown(c.words) << "\n" << rendered;
    EXPECT_TRUE(rendered.ends_with("\n\nFor more information, try '--help'.\n")) << rendered;
  }
  // An error under a subcommand shows that subcommand's usage line between the error and the hint.
  EXPECT_EQ(help_of({"poll", "--bogus"}),
            "error: unexpected argument '--bogus' found\n\nUsage: kiv poll [OPTIONS] <ID> [MODE]\n\n"
            "For more information, try '--help'.\n");
  // An unknown name under live shows live's usage, not the top-level one.
  EXPECT_EQ(
      help_of({"live", "nosuch"}),
      "error: unrecognized subcommand 'nosuch'\n\nUsage: kiv live <COMMAND>\n\nFor more information, try "
      "'--help'.\n");
}

TEST(DebugRendering, CliAndParseResults) {
  // parse_cli is given a braced list here; the helpers above pass a vector, and both are accepted.
  const auto parsed = parse_cli({"kiv", "new-alarm", "test-id", "+1h", "reminder", "body"});
  ASSERT_TRUE(parsed.has_value());
  const std::string alarm =
      "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, message: [\"reminder\", \"body\"] }";
  // The bare Cli renders its command wrapped in Some(...). The parse result adds Ok(...) around
  // it.
  EXPECT_EQ(debug_text(*parsed), "Cli { command: Some(" + alarm + ") }");
  EXPECT_EQ(debug_text(parsed), "Ok(Cli { command: Some(" + alarm + ") })");
  std::ostringstream sink;
  // The same debug format can be written to any stream. A default Cli has no command.
  format_cli_debug(sink, Cli{});
  EXPECT_EQ(sink.str(), "Cli { command: None }");

  const auto refused = parse_cli({"kiv", "poll", "a", "--bogus"});
  ASSERT_FALSE(refused.has_value());
  // A failed result renders its kind together with its plain message. The message has no "error:"
  // prefix and no usage or hint, unlike render().
  EXPECT_EQ(debug_text(refused),
            "Err(ParseError { kind: UnexpectedArgument, message: \"unexpected argument '--bogus' found\" })");
}

// Conversion from matches built by hand, as another definition could produce them.
TEST(Conversion, MatchesWithoutAKnownSubcommandGiveNoCommand) {
  // Conversion from Matches built by hand uses names alone. A top-level subcommand name that the
  // conversion does not know, or no subcommand at all, gives a Cli without a command rather than
  // an error.
  Matches none;
  EXPECT_EQ(debug_text(build_cli_from_matches(none)), "Ok(Cli { command: None })");
  Matches other;
  other.subcommand = std::make_unique<Matches::Subcommand>(Matches::Subcommand{"timed-pulse", {}});
  EXPECT_EQ(debug_text(build_cli_from_matches(other)), "Ok(Cli { command: None })");
}

TEST(Conversion, FailureTextsAndKinds) {
  // Under live, the same two situations are errors. No subcommand is MissingSubcommand, and an
  // unknown name is UnrecognizedSubcommand.
  Matches no_live_subcommand;
  auto live = build_live_command_from_matches(no_live_subcommand);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(live.error().message, "a subcommand is required but one was not provided");

  Matches unknown_live;
  unknown_live.subcommand = std::make_unique<Matches::Subcommand>(Matches::Subcommand{"timed-pulse", {}});
  live = build_live_command_from_matches(unknown_live);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().kind, ErrorKind::UnrecognizedSubcommand);
  EXPECT_EQ(live.error().message, "the subcommand 'timed-pulse' wasn't recognized");

  // `setup` without its id: the first field that fails ends the conversion.
  Matches setup;
  // setup's matches hold no values, so the conversion stops at id, the first field it needs. The
  // message names the id rather than the <ID> value name.
  setup.subcommand = std::make_unique<Matches::Subcommand>(Matches::Subcommand{"setup", {}});
  auto cli = build_cli_from_matches(setup);
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(cli.error().message, "the following required argument was not provided: id");

  // `live` whose own matches lack a subcommand: the live failure passes up unchanged.
  Matches bare_live;
  // When live is named but its own matches have no subcommand, the error from converting live's
  // matches comes back with the same message.
  bare_live.subcommand = std::make_unique<Matches::Subcommand>(Matches::Subcommand{"live", {}});
  cli = build_cli_from_matches(bare_live);
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().message, "a subcommand is required but one was not provided");
}

TEST(Conversion, TakesTheValuesOutOfTheMatches) {
  // Matching and conversion run here as two separate steps, which is the same path that parse_cli
  // takes.
  auto matches = match_command_line(build_cli_command(), {"kiv", "new-alarm", "a", "t", "x", "y"});
  ASSERT_TRUE(matches.has_value());
  ASSERT_TRUE(matches->subcommand);
  EXPECT_EQ(matches->subcommand->name, "new-alarm");
  // Only arguments that were given get an entry. self_id, time_spec and message are present, and
  // the absent message_file is not. Both trailing words fall under the single message entry.
  EXPECT_EQ(matches->subcommand->matches.values.size(), 3u);  // message_file absent
  auto cli = build_cli_from_matches(*matches);
  ASSERT_TRUE(cli.has_value());
  // The conversion moves the subcommand out of the matches. A second conversion of the same
  // matches would therefore find no subcommand and, as tested above, give no command.
  EXPECT_FALSE(matches->subcommand);
}

TEST(Conversion, AValueOfAnotherTypeIsAFaultOfTheProgram) {
  // id holds a number where setup expects text. The conversion treats that as a fault in the
  // program, which surfaces as platform::FatalStop, and not as a ParseError.
  Matches sub;
  sub.values["id"].emplace_back(std::uint64_t{7});
  sub.values["mode"].emplace_back(std::string("listen"));
  Matches matches;
  matches.subcommand = std::make_unique<Matches::Subcommand>(Matches::Subcommand{"setup", std::move(sub)});
  // The cast to void discards the result that is never produced, since the call throws.
  EXPECT_THROW((void)build_cli_from_matches(matches), platform::FatalStop);
}

TEST(Conversion, AnAttachedDefinitionGivesTheUsageLine) {
  // A ParseError made with plain carries no definition, so its rendering goes straight from the
  // error line to the hint, with no usage line.
  const ParseError e = ParseError::plain(ErrorKind::MissingRequiredArgument,
                                         "the following required argument was not provided: id");
  EXPECT_EQ(
      e.render(),
      "error: the following required argument was not provided: id\n\nFor more information, try '--help'.\n");
  // with_definition is called on a copy of e. Attaching the top-level definition adds its usage
  // line, "Usage: kiv [COMMAND]", between the error and the hint.
  EXPECT_EQ(ParseError(e).with_definition(build_cli_command()).render(),
            "error: the following required argument was not provided: id\n\nUsage: kiv [COMMAND]\n\n"
            "For more information, try '--help'.\n");
}

// The definition itself: what a parse cannot show.
TEST(Definition, TopLevelAndLiveSettings) {
  // The top-level and live definitions each carry one group named after their record type, and
  // that group has no members. Neither definition asks for arguments of its own. The top level has
  // help without arguments, but does not require a subcommand.
  const CommandDef kiv = build_cli_command();
  EXPECT_EQ(kiv.name, "kiv");
  EXPECT_EQ(kiv.about_text, "Dazorev kiv messaging for Claude Code");
  EXPECT_TRUE(kiv.help_without_arguments);
  EXPECT_FALSE(kiv.subcommand_required);
  EXPECT_TRUE(kiv.args.empty());
  ASSERT_EQ(kiv.groups.size(), 1u);
  EXPECT_EQ(kiv.groups[0].name, "Cli");
  EXPECT_TRUE(kiv.groups[0].members.empty());
  ASSERT_EQ(kiv.subcommands.size(), 28u);

  // Index 15 is live, which is the sixteenth subcommand in definition order, after
  // plugin-session-start. The later tests also reach live through this index.
  const CommandDef& live = kiv.subcommands[15];
  EXPECT_EQ(live.name, "live");
  EXPECT_TRUE(live.subcommand_required);
  EXPECT_TRUE(live.help_without_arguments);
  EXPECT_EQ(live.subcommands.size(), 13u);
  ASSERT_EQ(live.groups.size(), 1u);
  EXPECT_EQ(live.groups[0].name, "Live");
  EXPECT_TRUE(live.groups[0].members.empty());
}

TEST(Definition, HiddenSubcommandsAndAliases) {
  const CommandDef kiv = build_cli_command();
  Words hidden, aliases;
  for (const CommandDef& sub : kiv.subcommands) {
    // The hidden names are collected in definition order, and every alias found must be hidden.
    // Aliases are recorded as "command=alias".
    if (sub.hidden) hidden.push_back(sub.name);
    for (const Alias& a : sub.aliases) {
      EXPECT_TRUE(a.hidden) << a.name;
      aliases.push_back(sub.name + "=" + a.name);
    }
  }
  EXPECT_EQ(hidden, (Words{"signoff", "stash", "reply", "hook-subagent-start", "hook-subagent-stop",
                           "_psyche-wrapper", "_spine-wrapper", "_touch-wrapper", "hook-check", "hook-idle",
                           "hook-prompt", "_echo-commune"}));
  EXPECT_EQ(aliases, (Words{"send=deliver", "ring=ask"}));
  // None of live's subcommands is hidden, and none has an alias.
  for (const CommandDef& sub : kiv.subcommands[15].subcommands) {
    EXPECT_FALSE(sub.hidden) << sub.name;
    EXPECT_TRUE(sub.aliases.empty()) << sub.name;
  }
}

// Every command with arguments carries one group that lists them all, in order; names
// follow the ids; 44 top-level arguments, 20 of them required.
TEST(Definition, ArgumentsGroupsAndNames) {
  const CommandDef kiv = build_cli_command();
  std::size_t total = 0, required = 0;
  // These are the naming rules for every argument. The value name is the id in upper case, and the
  // long name is the id with "_" replaced by "-". For example, session_id gives SESSION_ID and
  // --session-id. Positionals have an empty long name. An argument is trailing exactly when it
  // holds a text list.
  auto check = [&](const CommandDef& cmd) {
    Words ids;
    for (const ArgDef& a : cmd.args) {
      ids.push_back(a.id);
      std::string upper = a.id, hyphens = a.id;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      std::replace(hyphens.begin(), hyphens.end(), '_', '-');
      EXPECT_EQ(a.value_name, upper) << cmd.name;
      EXPECT_EQ(a.long_name, a.kind == ArgKind::Positional ? "" : hyphens) << cmd.name;
      EXPECT_EQ(a.is_trailing, a.type == ValueType::TextList) << cmd.name << " " << a.id;
    }
    // A command without arguments has no group. A command with arguments has exactly one group,
    // which lists every id in order, allows several members, and is not required.
    if (ids.empty()) {
      EXPECT_TRUE(cmd.groups.empty()) << cmd.name;
      return;
    }
    ASSERT_EQ(cmd.groups.size(), 1u) << cmd.name;
    EXPECT_EQ(cmd.groups[0].members, ids) << cmd.name;
    EXPECT_TRUE(cmd.groups[0].multiple);
    EXPECT_FALSE(cmd.groups[0].required);
  };
  for (const CommandDef& sub : kiv.subcommands) {
    // live is skipped because it has no arguments but does have a group, which the check would
    // refuse. Its arguments would also not be part of the top-level counts.
    if (sub.name == "live") continue;
    check(sub);
    total += sub.args.size();
    required += static_cast<std::size_t>(
        std::count_if(sub.args.begin(), sub.args.end(), [](const ArgDef& a) { return a.is_required; }));
  }
  // live's subcommands must follow the same rules, but they are not added to the 44 and 20.
  for (const CommandDef& sub : kiv.subcommands[15].subcommands) check(sub);
  EXPECT_EQ(total, 44u);
  EXPECT_EQ(required, 20u);
  Words group_names;
  // live's empty "Live" group appears here in its place between Reply and NewAlarm. Commands
  // without arguments add no name.
  for (const CommandDef& sub : kiv.subcommands)
    for (const ArgGroup& g : sub.groups) group_names.push_back(g.name);
  EXPECT_EQ(group_names, (Words{"Setup", "Poll", "Send", "Ring", "List", "Stop", "CleanupSession", "Reboot",
                                "Signoff", "Stash", "Reply", "Live", "NewAlarm", "ListWorking",
                                "PsycheWrapper", "SpineWrapper", "TouchWrapper", "Doctor", "EchoCommune"}));
}

// The parser reads any definition; a required subcommand without the help setting is
// refused by kind, not shown as help.
TEST(Parser, RequiredSubcommandWithoutHelpSetting) {
  // This is a definition of the test's own, built with the fluent calls. It requires a subcommand
  // but lacks help_without_arguments, so a bare `tool` fails with the MissingSubcommand kind
  // instead of showing help.
  const CommandDef tool = CommandDef("tool").subcommand(CommandDef("go").about("Go")).require_subcommand();
  auto m = match_command_line(tool, {"tool"});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, ErrorKind::MissingSubcommand);
  // Without require_subcommand, a bare `tool` matches and leaves no subcommand.
  const CommandDef optional = CommandDef("tool").subcommand(CommandDef("go"));
  m = match_command_line(optional, {"tool"});
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->subcommand);
  // An empty list, without even the program name, reads as no words at all.
  EXPECT_TRUE(match_command_line(optional, {}).has_value());
}

}  // namespace
