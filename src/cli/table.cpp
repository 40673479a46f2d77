// The command tree of kiv as data: every subcommand, argument, help text, hidden flag and
// alias, in the order help lists them.
#include <algorithm>
#include <cctype>
#include <utility>

#include "cli/cli.h"

namespace cli {
namespace {

// Casts through unsigned char because std::toupper needs a value representable as unsigned char.
// For example, "session_id" becomes "SESSION_ID".
std::string upper(std::string id) {
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

// Only underscores change: "reply_to" becomes "reply-to", and every other character passes through
// unchanged.
std::string hyphenated(std::string id) {
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// Derives three names from one id. For example, "pulse_interval" gives the long name
// "pulse-interval" and the value name "PULSE_INTERVAL", while the id stays "pulse_interval", the
// key the records read values under.
ArgDef named(std::string id, ArgKind kind, ValueType type) {
  ArgDef a;
  a.long_name = hyphenated(id);
  a.value_name = upper(id);
  // The id is moved only after both derived names were built from copies of it. Moving it earlier
  // would build them from a moved-from string.
  a.id = std::move(id);
  a.kind = kind;
  a.type = type;
  return a;
}

}  // namespace

// A positional keeps its id and value name but drops the long name that named() gave it.
ArgDef positional(std::string id, ValueType type) {
  ArgDef a = named(std::move(id), ArgKind::Positional, type);
  a.long_name.clear();
  return a;
}

ArgDef option(std::string id, ValueType type) { return named(std::move(id), ArgKind::Option, type); }

// Flags always get the Flag value type; callers cannot choose another.
ArgDef flag(std::string id) { return named(std::move(id), ArgKind::Flag, ValueType::Flag); }

// The && qualifier lets these setters run only on temporaries or explicitly moved objects. A
// definition is therefore built in one chain, such as positional("id").required().help(...), and
// each step moves the same ArgDef onward instead of copying it.
ArgDef ArgDef::required() && {
  is_required = true;
  return std::move(*this);
}

// The default is kept as text, e.g. "500" for the U64 timeout option, not as a parsed number.
ArgDef ArgDef::defaults_to(std::string text) && {
  default_text = std::move(text);
  return std::move(*this);
}

ArgDef ArgDef::help(std::string text) && {
  help_text = std::move(text);
  return std::move(*this);
}

ArgDef ArgDef::trailing() && {
  is_trailing = true;
  return std::move(*this);
}

// Adds a one-character form next to the long name. The tables use it once: 'm' for live signoff's
// message option.
ArgDef ArgDef::short_form(char name) && {
  short_name = name;
  return std::move(*this);
}

CommandDef::CommandDef(std::string command_name) : name(std::move(command_name)) {}

// Appends a named list of member ids. In the tables the name usually matches a record's variant
// name, and the members list that record's field ids in the same order, e.g. "Poll" with id, mode,
// setup, live and so on. Live and the top-level Cli group have no members.
CommandDef CommandDef::group(std::string group_name, std::vector<std::string> members) && {
  groups.push_back(ArgGroup{std::move(group_name), std::move(members)});
  return std::move(*this);
}

// push_back keeps arguments in the order they are declared.
CommandDef CommandDef::arg(ArgDef a) && {
  args.push_back(std::move(a));
  return std::move(*this);
}

CommandDef CommandDef::subcommand(CommandDef sub) && {
  subcommands.push_back(std::move(sub));
  return std::move(*this);
}

CommandDef CommandDef::about(std::string text) && {
  about_text = std::move(text);
  return std::move(*this);
}

CommandDef CommandDef::hide() && {
  hidden = true;
  return std::move(*this);
}

// Each call adds one alias flagged true. send gets "deliver" and ring gets "ask".
CommandDef CommandDef::hidden_alias(std::string alias) && {
  aliases.push_back(Alias{std::move(alias), true});
  return std::move(*this);
}

CommandDef CommandDef::require_subcommand() && {
  subcommand_required = true;
  return std::move(*this);
}

CommandDef CommandDef::help_when_run_without_arguments() && {
  help_without_arguments = true;
  return std::move(*this);
}

CommandDef build_cli_command() {
  // The top command carries a "Cli" group with no members.
  CommandDef kiv = CommandDef("kiv").group("Cli", {});
  // build_command_subcommands takes its CommandDef by value, so kiv is moved in and then
  // reassigned from the returned definition.
  kiv = build_command_subcommands(std::move(kiv));
  // kiv is a named variable, so it must be moved before calling the &&-qualified about. The chain
  // then returns the finished definition by value.
  return std::move(kiv).about("Dazorev kiv messaging for Claude Code").help_when_run_without_arguments();
}

// using enum ValueType lets the table write U64, U32, Text, Path and TextList without
// qualification. Each .subcommand call consumes the previous temporary and returns a new one, so
// the whole table is a single expression whose call order is the listing order.
CommandDef build_command_subcommands(CommandDef top) {
  using enum ValueType;
  // Both mode positionals default to "listen" and timeout defaults to "500". The deprecated
  // signoff, stash and reply, the hook handlers and the underscore wrappers are all hidden. live
  // is marked require_subcommand, which pairs with build_live_command_from_matches returning
  // MissingSubcommand. new-alarm's message is a trailing TextList, and _psyche-wrapper's period
  // and gen use U64 and U32.
  return std::move(top)
      .subcommand(CommandDef("setup")
                      .group("Setup", {"id", "mode"})
                      .arg(positional("id").required())
                      .arg(positional("mode").defaults_to("listen"))
                      .about("Register a perch (listener inbox)"))
      .subcommand(
          CommandDef("poll")
              .group("Poll",
                     {"id", "mode", "setup", "live", "psyche", "timeout", "session_id", "pulse_interval"})
              .arg(positional("id").required())
              .arg(positional("mode").defaults_to("listen"))
              .arg(flag("setup"))
              .arg(flag("live"))
              .arg(flag("psyche"))
              .arg(option("timeout", U64)
                       .defaults_to("500")
                       .help("TCP accept timeout in milliseconds (default: 500)"))
              .arg(option("session_id", Text)
                       .help("Use this session ID instead of generating one (accepts Claude Code UUID)"))
              .arg(option("pulse_interval", U64)
                       .help("Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many "
                             "seconds with no message"))
              .about("Poll for incoming messages"))
      .subcommand(
          CommandDef("send")
              .group("Send", {"target", "from", "reply_to", "deferred"})
              .arg(positional("target").required())
              .arg(positional("from"))
              .arg(option("reply_to", Text).help("Reply to a sender (formerly standalone reply command)"))
              .arg(flag("deferred")
                       .help("Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"))
              .about("Send a message to a target perch (fire-and-forget)")
              .hidden_alias("deliver"))
      .subcommand(CommandDef("ring")
                      .group("Ring", {"target", "from"})
                      .arg(positional("target").required())
                      .arg(positional("from"))
                      .about("Send a message and wait for reply (alias: ask)")
                      .hidden_alias("ask"))
      .subcommand(CommandDef("list")
                      .group("List", {"online"})
                      .arg(flag("online").help("Show only online perches"))
                      .about("List active perches"))
      .subcommand(CommandDef("whoami").about("Identify which active perch belongs to this session"))
      .subcommand(CommandDef("stop")
                      .group("Stop", {"id", "all"})
                      .arg(positional("id"))
                      .arg(flag("all"))
                      .about("Stop a perch or all perches"))
      .subcommand(CommandDef("cleanup-session")
                      .group("CleanupSession", {"session_id"})
                      .arg(positional("session_id"))
                      .about("Clean up a session"))
      .subcommand(CommandDef("wup-setup").about("Set up WUP workflow"))
      .subcommand(CommandDef("reboot").group("Reboot", {"id"}).arg(positional("id")).about("Reboot an agent"))
      .subcommand(CommandDef("signoff")
                      .group("Signoff", {"id", "has_psyche"})
                      .arg(positional("id").required())
                      .arg(positional("has_psyche"))
                      .about("Deprecated: use `live signoff` instead")
                      .hide())
      .subcommand(CommandDef("stash")
                      .group("Stash", {"id", "has_psyche"})
                      .arg(positional("id").required())
                      .arg(positional("has_psyche"))
                      .about("Deprecated: use signoff instead")
                      .hide())
      .subcommand(CommandDef("reply")
                      .group("Reply", {"sender", "my_id"})
                      .arg(positional("sender").required())
                      .arg(positional("my_id"))
                      .about("Deprecated: use `send --reply-to` instead")
                      .hide())
      .subcommand(CommandDef("session-resume").about("Resume a session"))
      .subcommand(CommandDef("plugin-session-start")
                      .about("Plugin SessionStart hook handler (env var injection + session-resume)"))
      .subcommand(build_live_subcommands(CommandDef("live").group("Live", {}))
                      .require_subcommand()
                      .help_when_run_without_arguments()
                      .about("Live agent subcommands"))
      .subcommand(
          CommandDef("new-alarm")
              .group("NewAlarm", {"self_id", "time_spec", "message_file", "message"})
              .arg(positional("self_id").required())
              .arg(positional("time_spec").required())
              .arg(option("message_file", Path)
                       .help("Optional path to a file whose contents are used as the alarm body. Takes "
                             "precedence over stdin when set. Positional message args still win over "
                             "both (MSYS-safe transports, D-14)"))
              .arg(positional("message", TextList).trailing())
              .about("Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse "
                     "subcommand; relocated under $KIV because the Self listener owns firing. See "
                     "Phase 18.7)"))
      .subcommand(CommandDef("hook-subagent-start")
                      .about("Hidden: SubagentStart hook handler (reads stdin JSON)")
                      .hide())
      .subcommand(CommandDef("hook-subagent-stop")
                      .about("Hidden: SubagentStop hook handler (reads stdin JSON)")
                      .hide())
      .subcommand(CommandDef("list-working")
                      .group("ListWorking", {"self_id"})
                      .arg(positional("self_id"))
                      .about("List active working perches"))
      .subcommand(CommandDef("_psyche-wrapper")
                      .group("PsycheWrapper", {"self_id", "period", "gen", "session_name"})
                      .arg(positional("self_id").required())
                      .arg(positional("period", U64).required())
                      .arg(positional("gen", U32).required())
                      .arg(positional("session_name").required())
                      .about("Hidden: Psyche wrapper loop (spawned by live start)")
                      .hide())
      .subcommand(CommandDef("_spine-wrapper")
                      .group("SpineWrapper", {"spine_id", "touch_id"})
                      .arg(positional("spine_id").required())
                      .arg(positional("touch_id").required())
                      .about("Hidden: Spine wrapper loop (spawned by boot-spine)")
                      .hide())
      .subcommand(CommandDef("_touch-wrapper")
                      .group("TouchWrapper", {"spine_id", "touch_id"})
                      .arg(positional("spine_id").required())
                      .arg(positional("touch_id").required())
                      .about("Hidden: Touch health-check loop (spawned by Spine wrapper)")
                      .hide())
      .subcommand(CommandDef("hook-check").about("Hidden: PreToolUse hook handler (reads stdin JSON)").hide())
      .subcommand(CommandDef("hook-idle")
                      .about("Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")
                      .hide())
      .subcommand(
          CommandDef("hook-prompt").about("Hidden: UserPromptSubmit hook handler (reads stdin JSON)").hide())
      .subcommand(CommandDef("doctor")
                      .group("Doctor", {"fix"})
                      .arg(flag("fix").help("Auto-fix issues (clean stale perches, registry entries)"))
                      .about("Run diagnostic checks on kiv/qep health"))
      .subcommand(CommandDef("_echo-commune")
                      .group("EchoCommune", {"session_uuid", "self_id", "psyche_id"})
                      .arg(positional("session_uuid").required())
                      .arg(positional("self_id").required())
                      .arg(positional("psyche_id").required())
                      .about("Hidden: Echo commune handler (spawned by Stop hook)")
                      .hide());
}

// Builds the nested table under live the same way, and the caller adds require_subcommand and its
// about text afterwards. Its "stop", "list" and "signoff" repeat top-level names without clashing,
// because conversion searches only LiveCommand's alternatives for them.
CommandDef build_live_subcommands(CommandDef live) {
  using enum ValueType;
  // start and revive take period as a U64 option with no default. context-save's summary and
  // amend-signoff's message are trailing TextList positionals collected into list fields. Only
  // signoff's message option has a short form. list and list-psyches declare no group and no
  // arguments, matching their field-less records.
  return std::move(live)
      .subcommand(CommandDef("start")
                      .group("Start", {"id", "period"})
                      .arg(positional("id").required())
                      .arg(option("period", U64))
                      .about("Start a live agent"))
      .subcommand(CommandDef("stop")
                      .group("Stop", {"id", "all"})
                      .arg(positional("id"))
                      .arg(flag("all"))
                      .about("Stop a live agent or all live agents"))
      .subcommand(CommandDef("list").about("List live agents"))
      .subcommand(CommandDef("commune")
                      .group("Commune", {"self_id"})
                      .arg(positional("self_id"))
                      .about("Send a communal update (reads message body from stdin)"))
      .subcommand(CommandDef("pulse-wait")
                      .group("PulseWait", {"seconds"})
                      .arg(positional("seconds", U64).required())
                      .about("Wait for a pulse"))
      .subcommand(CommandDef("list-psyches").about("List psyche processes"))
      .subcommand(CommandDef("context-save")
                      .group("ContextSave", {"self_id", "summary"})
                      .arg(positional("self_id").required())
                      .arg(positional("summary", TextList).trailing())
                      .about("Save context for a live agent"))
      .subcommand(CommandDef("psyche-download")
                      .group("PsycheDownload", {"self_id"})
                      .arg(positional("self_id"))
                      .about("Download psyche state"))
      .subcommand(CommandDef("clear-psyche")
                      .group("ClearPsyche", {"self_id"})
                      .arg(positional("self_id"))
                      .about("Clear psyche state"))
      .subcommand(CommandDef("revive")
                      .group("Revive", {"id", "period"})
                      .arg(positional("id").required())
                      .arg(option("period", U64))
                      .about("Revive a live agent"))
      .subcommand(CommandDef("boot-spine")
                      .group("BootSpine", {"id"})
                      .arg(positional("id").required())
                      .about("Start the Spine supervisor"))
      .subcommand(CommandDef("signoff")
                      .group("Signoff", {"id", "has_psyche", "message"})
                      .arg(positional("id").required())
                      .arg(positional("has_psyche"))
                      .arg(option("message", Text)
                               .short_form('m')
                               .help("Optional final commune message bundled with signoff"))
                      .about("Graceful signoff with INIT_SIGNOFF"))
      .subcommand(CommandDef("amend-signoff")
                      .group("AmendSignoff", {"self_id", "message"})
                      .arg(positional("self_id").required())
                      .arg(positional("message", TextList).trailing())
                      .about("Amend Psyche context after signoff with additional notes"));
}

}  // namespace cli
