#pragma once
// The command line of kiv: the whole command tree as data, our own parser that matches an
// argument list against it, and the command records a successful parse yields.
//
//   auto parsed = cli::parse_cli({"kiv", "new-alarm", "alpha", "+1h", "stretch"});
//   // Ok(Cli { command: Some(NewAlarm { self_id: "alpha", ... }) }) or a ParseError
//
// Parsing keeps no state: every call builds its own definition, matches and records.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "selftest/check.h"

namespace cli {

// ---------------------------------------------------------------------------------------
// The definition

// What the parser accepts for an argument's words and what it stores.
enum class ValueType {
  Text,      // any valid UTF-8 word, the empty one included
  Path,      // any word but the empty one
  U64,       // decimal digits with an optional leading "+", 0 to 18446744073709551615
  U32,       // the same form, 0 to 4294967295
  Flag,      // no value: true when given, false when not
  TextList,  // one or more words, each read as Text
};

enum class ArgKind { Positional, Option, Flag };

struct ArgDef {
  std::string id;  // key in the matches, and the record field it fills
  ArgKind kind = ArgKind::Positional;
  std::string long_name;   // options and flags: written "--" + long_name
  char short_name = 0;     // 0: none; else written "-" + short_name
  std::string value_name;  // shown in usage and help
  ValueType type = ValueType::Text;
  bool is_required = false;
  std::optional<std::string> default_text;  // read as if it had been given
  std::string help_text;
  bool is_trailing = false;  // once begun, takes every later word

  ArgDef required() &&;
  ArgDef defaults_to(std::string text) &&;
  ArgDef help(std::string text) &&;
  ArgDef trailing() &&;
  ArgDef short_form(char name) &&;
};

// An argument that fills the next positional slot; its value name is the id in upper case.
ArgDef positional(std::string id, ValueType type = ValueType::Text);
// An option with one value, named "--" + the id with hyphens for underscores.
ArgDef option(std::string id, ValueType type);
// A flag named "--" + the id with hyphens for underscores.
ArgDef flag(std::string id);

// A named set of argument ids. Every group of kiv allows its members together and is not
// required, so groups constrain nothing; they are part of the definition all the same.
struct ArgGroup {
  std::string name;
  std::vector<std::string> members;
  bool multiple = true;
  bool required = false;
};

struct Alias {
  std::string name;
  bool hidden = true;
};

struct CommandDef {
  std::string name;  // matched exactly: no prefixes, case-sensitive
  std::string about_text;
  bool hidden = false;  // accepted, never listed in help
  bool subcommand_required = false;
  bool help_without_arguments = false;  // no word after the name: show help instead
  std::vector<Alias> aliases;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  std::vector<ArgGroup> groups;

  explicit CommandDef(std::string command_name);

  CommandDef group(std::string group_name, std::vector<std::string> members) &&;
  CommandDef arg(ArgDef arg) &&;
  CommandDef subcommand(CommandDef sub) &&;
  CommandDef about(std::string text) &&;
  CommandDef hide() &&;
  CommandDef hidden_alias(std::string alias) &&;
  CommandDef require_subcommand() &&;
  CommandDef help_when_run_without_arguments() &&;
};

// The whole `kiv` command, built afresh; the caller owns it.
CommandDef build_cli_command();
// Appends the 28 top-level subcommands to `top`.
CommandDef build_command_subcommands(CommandDef top);
// Appends the 13 subcommands of `live` to `live`.
CommandDef build_live_subcommands(CommandDef live);

// ---------------------------------------------------------------------------------------
// The parser

// Why a command line was not turned into a record. The two help outcomes are errors too:
// the parse ends with the help text in place of a record.
enum class ErrorKind {
  UnrecognizedSubcommand,   // a word that names no subcommand where one is expected
  UnexpectedArgument,       // an unknown option, or a word beyond the last positional
  InvalidValue,             // a number its type refuses
  InvalidUtf8,              // a text value that is not valid UTF-8
  MissingValue,             // an option without its value, or an empty path
  UnexpectedValue,          // a flag given a value with "="
  ArgumentConflict,         // an option or flag given twice
  MissingRequiredArgument,  // a required argument not given
  MissingSubcommand,        // a command that requires a subcommand got none
  HelpForMissingArguments,  // no word after a command that shows help then
  HelpRequested,            // the help flag or the help subcommand
};

std::string_view kind_name(ErrorKind kind);

struct ParseError {
  ErrorKind kind;
  // What went wrong, without the "error: " lead; for the help kinds, the help text.
  std::string message;
  // The usage line of the command the error concerns ("kiv poll [OPTIONS] <ID> [MODE]");
  // empty for an error made from a plain message until a definition is attached.
  std::string usage;

  // An error of the given kind from a plain message, without usage.
  static ParseError plain(ErrorKind kind, std::string message);
  // The same error, rendered with the usage of the top of `def`.
  ParseError with_definition(const CommandDef& def) &&;
  bool is_help() const;
  // What the user sees: the help text, or "error: ...", the usage line and where to get help.
  std::string render() const;
};

// A value as the parser stores it; its alternative follows the argument's value type
// (TextList stores one Text per word).
using Value = std::variant<std::string, std::filesystem::path, std::uint64_t, std::uint32_t, bool>;

// What the parser matched for one command: the values under each argument id, in
// command-line order, and the chosen subcommand with its own matches. Arguments with a
// default hold it when not given; flags always hold true or false.
struct Matches {
  struct Subcommand;
  std::map<std::string, std::vector<Value>, std::less<>> values;
  std::unique_ptr<Subcommand> subcommand;
};
struct Matches::Subcommand {
  std::string name;  // the canonical name, also when an alias was written
  Matches matches;
};

// Matches the argument list (program name first, not matched) against `def`.
std::expected<Matches, ParseError> match_command_line(const CommandDef& def,
                                                      const std::vector<std::string>& args);

// The help text of `def`, shown as the command `path` ("kiv live start").
std::string render_help(const CommandDef& def, std::string_view path);

// ---------------------------------------------------------------------------------------
// The records

struct LiveCommand {
  struct Start {
    std::string id;
    std::optional<std::uint64_t> period;
  };
  struct Stop {
    std::optional<std::string> id;
    bool all = false;
  };
  struct List {};
  struct Commune {
    std::optional<std::string> self_id;
  };
  struct PulseWait {
    std::uint64_t seconds = 0;
  };
  struct ListPsyches {};
  struct ContextSave {
    std::string self_id;
    std::vector<std::string> summary;
  };
  struct PsycheDownload {
    std::optional<std::string> self_id;
  };
  struct ClearPsyche {
    std::optional<std::string> self_id;
  };
  struct Revive {
    std::string id;
    std::optional<std::uint64_t> period;
  };
  struct BootSpine {
    std::string id;
  };
  struct Signoff {
    std::string id;
    std::optional<std::string> has_psyche;
    std::optional<std::string> message;
  };
  struct AmendSignoff {
    std::string self_id;
    std::vector<std::string> message;
  };

  std::variant<Start, Stop, List, Commune, PulseWait, ListPsyches, ContextSave, PsycheDownload, ClearPsyche,
               Revive, BootSpine, Signoff, AmendSignoff>
      variant;
};

struct Command {
  struct Setup {
    std::string id;
    std::string mode;
  };
  struct Poll {
    std::string id;
    std::string mode;
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 0;  // milliseconds
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> pulse_interval;  // seconds
  };
  struct Send {
    std::string target;
    std::optional<std::string> from;
    std::optional<std::string> reply_to;
    bool deferred = false;
  };
  struct Ring {
    std::string target;
    std::optional<std::string> from;
  };
  struct List {
    bool online = false;
  };
  struct Whoami {};
  struct Stop {
    std::optional<std::string> id;
    bool all = false;
  };
  struct CleanupSession {
    std::optional<std::string> session_id;
  };
  struct WupSetup {};
  struct Reboot {
    std::optional<std::string> id;
  };
  struct Signoff {
    std::string id;
    std::optional<std::string> has_psyche;
  };
  struct Stash {
    std::string id;
    std::optional<std::string> has_psyche;
  };
  struct Reply {
    std::string sender;
    std::optional<std::string> my_id;
  };
  struct SessionResume {};
  struct PluginSessionStart {};
  struct Live {
    LiveCommand command;
  };
  struct NewAlarm {
    std::string self_id;
    std::string time_spec;
    std::optional<std::filesystem::path> message_file;
    std::vector<std::string> message;
  };
  struct HookSubagentStart {};
  struct HookSubagentStop {};
  struct ListWorking {
    std::optional<std::string> self_id;
  };
  struct PsycheWrapper {
    std::string self_id;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
  };
  struct SpineWrapper {
    std::string spine_id;
    std::string touch_id;
  };
  struct TouchWrapper {
    std::string spine_id;
    std::string touch_id;
  };
  struct HookCheck {};
  struct HookIdle {};
  struct HookPrompt {};
  struct Doctor {
    bool fix = false;
  };
  struct EchoCommune {
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
  };

  std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, WupSetup, Reboot, Signoff, Stash,
               Reply, SessionResume, PluginSessionStart, Live, NewAlarm, HookSubagentStart, HookSubagentStop,
               ListWorking, PsycheWrapper, SpineWrapper, TouchWrapper, HookCheck, HookIdle, HookPrompt,
               Doctor, EchoCommune>
      variant;
};

struct Cli {
  std::optional<Command> command;
};

// Builds the definition, matches `args` (program name first) and converts the matches.
std::expected<Cli, ParseError> parse_cli(const std::vector<std::string>& args);

// Converts matches into records; the values read are taken out of the matches.
std::expected<Cli, ParseError> build_cli_from_matches(Matches& matches);
std::expected<LiveCommand, ParseError> build_live_command_from_matches(Matches& matches);

// Debug rendering: `Cli { command: Some(Doctor { fix: false }) }`.
void format_cli_debug(std::ostream& out, const Cli& cli);
void format_command_debug(std::ostream& out, const Command& command);
void format_live_command_debug(std::ostream& out, const LiveCommand& command);

// The same renderings as texts (found by selftest::show), and those of an error and of a
// whole parse result: `ParseError { kind: ..., message: "..." }`, `Ok(...)` or `Err(...)`.
std::string debug_text(const Cli& cli);
std::string debug_text(const Command& command);
std::string debug_text(const LiveCommand& command);
std::string debug_text(const ParseError& error);
std::string debug_text(const std::expected<Cli, ParseError>& result);

}  // namespace cli

namespace cli::tests {
extern const selftest::Check legacy_pulse_subcommand_rejected;
extern const selftest::Check parses_new_alarm_with_message_file;
extern const selftest::Check parses_new_alarm_with_positional_body;
}  // namespace cli::tests
