// The command records: how the parser's matches become a Cli, and how records render for
// debugging. Each record variant lists its names and its fields once, below; the conversion
// and the rendering both walk those lists.
#include <sstream>
#include <type_traits>
#include <utility>

#include "cli/cli.h"
#include "platform/fatal.h"
#include "platform/text.h"

namespace cli {
namespace {

// The record's name in debug renderings, and the subcommand it stands for.
struct Names {
  // Printed at the front of write_record's output. Command::Stop and LiveCommand::Stop both print
  // "Stop", so a rendering alone does not show which variant it came from.
  std::string_view variant;
  // Compared for equality with the parser's subcommand name in build_named. Names need only differ
  // within one variant, which is why "stop", "list" and "signoff" appear in both Command and
  // LiveCommand.
  std::string_view subcommand;
};
// Records without a specialization get empty names. The static_assert in build_named rejects any
// variant alternative left that way, so a new record needs its own specialization below.
template <class R>
constexpr Names NAMES{};

// Strips const so one fields overload serves two callers: build_record, which passes a mutable
// record, and write_record, which passes a const one.
template <class T, class R>
concept Is = std::same_as<std::remove_const_t<T>, R>;

// `fields(record, each)` calls each(id, field) for every field, in declaration order; the
// id is both the field's name and the argument id its value is stored under.
template <class R>
requires std::is_empty_v<R>
void fields(R&, auto&&) {}

template <>
constexpr Names NAMES<Command::Setup>{"Setup", "setup"};
// The id string is also the key build_record reads the value under. Renaming it here without
// renaming the argument id in the command table breaks that field's conversion.
void fields(Is<Command::Setup> auto& c, auto&& each) {
  each("id", c.id);
  each("mode", c.mode);
}

template <>
constexpr Names NAMES<Command::Poll>{"Poll", "poll"};
void fields(Is<Command::Poll> auto& c, auto&& each) {
  each("id", c.id);
  each("mode", c.mode);
  each("setup", c.setup);
  each("live", c.live);
  each("psyche", c.psyche);
  each("timeout", c.timeout);
  each("session_id", c.session_id);
  // Field order is the order of filling and of rendering, e.g. "Poll { id: ..., mode: ..., setup:
  // ... }". A missing earlier value stops the later ones from being filled.
  each("pulse_interval", c.pulse_interval);
}

template <>
constexpr Names NAMES<Command::Send>{"Send", "send"};
void fields(Is<Command::Send> auto& c, auto&& each) {
  each("target", c.target);
  each("from", c.from);
  each("reply_to", c.reply_to);
  each("deferred", c.deferred);
}

template <>
constexpr Names NAMES<Command::Ring>{"Ring", "ring"};
void fields(Is<Command::Ring> auto& c, auto&& each) {
  each("target", c.target);
  each("from", c.from);
}

template <>
constexpr Names NAMES<Command::List>{"List", "list"};
// A record with a single field still renders with braces, e.g. "List { online: ... }".
void fields(Is<Command::List> auto& c, auto&& each) { each("online", c.online); }

// No fields overload is declared for Whoami, so the empty-record overload above must apply. That
// overload requires an empty type, and the record renders as the bare name "Whoami".
template <>
constexpr Names NAMES<Command::Whoami>{"Whoami", "whoami"};

template <>
constexpr Names NAMES<Command::Stop>{"Stop", "stop"};
void fields(Is<Command::Stop> auto& c, auto&& each) {
  each("id", c.id);
  each("all", c.all);
}

template <>
constexpr Names NAMES<Command::CleanupSession>{"CleanupSession", "cleanup-session"};
// Here session_id is a positional, while Poll reads it from an option. Both use the same id
// string, but each reads from its own subcommand's matches.
void fields(Is<Command::CleanupSession> auto& c, auto&& each) { each("session_id", c.session_id); }

template <>
constexpr Names NAMES<Command::WupSetup>{"WupSetup", "wup-setup"};

template <>
constexpr Names NAMES<Command::Reboot>{"Reboot", "reboot"};
void fields(Is<Command::Reboot> auto& c, auto&& each) { each("id", c.id); }

template <>
constexpr Names NAMES<Command::Signoff>{"Signoff", "signoff"};
void fields(Is<Command::Signoff> auto& c, auto&& each) {
  each("id", c.id);
  // Signoff and Stash have identical field lists but distinct names, so each still converts to its
  // own alternative.
  each("has_psyche", c.has_psyche);
}

template <>
constexpr Names NAMES<Command::Stash>{"Stash", "stash"};
void fields(Is<Command::Stash> auto& c, auto&& each) {
  each("id", c.id);
  each("has_psyche", c.has_psyche);
}

template <>
constexpr Names NAMES<Command::Reply>{"Reply", "reply"};
void fields(Is<Command::Reply> auto& c, auto&& each) {
  each("sender", c.sender);
  each("my_id", c.my_id);
}

template <>
constexpr Names NAMES<Command::SessionResume>{"SessionResume", "session-resume"};

template <>
constexpr Names NAMES<Command::PluginSessionStart>{"PluginSessionStart", "plugin-session-start"};

template <>
constexpr Names NAMES<Command::Live>{"Live", "live"};
// The "command" id is only a label for rendering. The LiveCommand overload of fill ignores it and
// converts the nested subcommand held in this record's own matches.
void fields(Is<Command::Live> auto& c, auto&& each) { each("command", c.command); }

template <>
constexpr Names NAMES<Command::NewAlarm>{"NewAlarm", "new-alarm"};
void fields(Is<Command::NewAlarm> auto& c, auto&& each) {
  each("self_id", c.self_id);
  each("time_spec", c.time_spec);
  each("message_file", c.message_file);
  // message is a list field, so it collects every value stored under its id. With no values it
  // stays an empty vector, and that is not an error.
  each("message", c.message);
}

template <>
constexpr Names NAMES<Command::HookSubagentStart>{"HookSubagentStart", "hook-subagent-start"};

template <>
constexpr Names NAMES<Command::HookSubagentStop>{"HookSubagentStop", "hook-subagent-stop"};

template <>
constexpr Names NAMES<Command::ListWorking>{"ListWorking", "list-working"};
void fields(Is<Command::ListWorking> auto& c, auto&& each) { each("self_id", c.self_id); }

template <>
constexpr Names NAMES<Command::PsycheWrapper>{"PsycheWrapper", "_psyche-wrapper"};
void fields(Is<Command::PsycheWrapper> auto& c, auto&& each) {
  each("self_id", c.self_id);
  each("period", c.period);
  each("gen", c.gen);
  each("session_name", c.session_name);
}

template <>
constexpr Names NAMES<Command::SpineWrapper>{"SpineWrapper", "_spine-wrapper"};
void fields(Is<Command::SpineWrapper> auto& c, auto&& each) {
  each("spine_id", c.spine_id);
  each("touch_id", c.touch_id);
}

template <>
constexpr Names NAMES<Command::TouchWrapper>{"TouchWrapper", "_touch-wrapper"};
void fields(Is<Command::TouchWrapper> auto& c, auto&& each) {
  each("spine_id", c.spine_id);
  each("touch_id", c.touch_id);
}

template <>
constexpr Names NAMES<Command::HookCheck>{"HookCheck", "hook-check"};

template <>
constexpr Names NAMES<Command::HookIdle>{"HookIdle", "hook-idle"};

template <>
constexpr Names NAMES<Command::HookPrompt>{"HookPrompt", "hook-prompt"};

template <>
constexpr Names NAMES<Command::Doctor>{"Doctor", "doctor"};
void fields(Is<Command::Doctor> auto& c, auto&& each) { each("fix", c.fix); }

template <>
constexpr Names NAMES<Command::EchoCommune>{"EchoCommune", "_echo-commune"};
void fields(Is<Command::EchoCommune> auto& c, auto&& each) {
  each("session_uuid", c.session_uuid);
  each("self_id", c.self_id);
  each("psyche_id", c.psyche_id);
}

// LiveCommand records are built only through the Live record's command field, by way of
// build_live_command_from_matches.
template <>
constexpr Names NAMES<LiveCommand::Start>{"Start", "start"};
void fields(Is<LiveCommand::Start> auto& c, auto&& each) {
  each("id", c.id);
  each("period", c.period);
}

template <>
constexpr Names NAMES<LiveCommand::Stop>{"Stop", "stop"};
void fields(Is<LiveCommand::Stop> auto& c, auto&& each) {
  each("id", c.id);
  each("all", c.all);
}

template <>
constexpr Names NAMES<LiveCommand::List>{"List", "list"};

template <>
constexpr Names NAMES<LiveCommand::Commune>{"Commune", "commune"};
void fields(Is<LiveCommand::Commune> auto& c, auto&& each) { each("self_id", c.self_id); }

template <>
constexpr Names NAMES<LiveCommand::PulseWait>{"PulseWait", "pulse-wait"};
void fields(Is<LiveCommand::PulseWait> auto& c, auto&& each) { each("seconds", c.seconds); }

template <>
constexpr Names NAMES<LiveCommand::ListPsyches>{"ListPsyches", "list-psyches"};

template <>
constexpr Names NAMES<LiveCommand::ContextSave>{"ContextSave", "context-save"};
void fields(Is<LiveCommand::ContextSave> auto& c, auto&& each) {
  each("self_id", c.self_id);
  each("summary", c.summary);
}

template <>
constexpr Names NAMES<LiveCommand::PsycheDownload>{"PsycheDownload", "psyche-download"};
void fields(Is<LiveCommand::PsycheDownload> auto& c, auto&& each) { each("self_id", c.self_id); }

template <>
constexpr Names NAMES<LiveCommand::ClearPsyche>{"ClearPsyche", "clear-psyche"};
void fields(Is<LiveCommand::ClearPsyche> auto& c, auto&& each) { each("self_id", c.self_id); }

template <>
constexpr Names NAMES<LiveCommand::Revive>{"Revive", "revive"};
void fields(Is<LiveCommand::Revive> auto& c, auto&& each) {
  each("id", c.id);
  each("period", c.period);
}

template <>
constexpr Names NAMES<LiveCommand::BootSpine>{"BootSpine", "boot-spine"};
void fields(Is<LiveCommand::BootSpine> auto& c, auto&& each) { each("id", c.id); }

template <>
constexpr Names NAMES<LiveCommand::Signoff>{"Signoff", "signoff"};
void fields(Is<LiveCommand::Signoff> auto& c, auto&& each) {
  each("id", c.id);
  each("has_psyche", c.has_psyche);
  each("message", c.message);
}

template <>
constexpr Names NAMES<LiveCommand::AmendSignoff>{"AmendSignoff", "amend-signoff"};
void fields(Is<LiveCommand::AmendSignoff> auto& c, auto&& each) {
  each("self_id", c.self_id);
  each("message", c.message);
}

using CommandVariant = decltype(Command::variant);
using LiveVariant = decltype(LiveCommand::variant);

// ---------------------------------------------------------------------------------------
// From matches to records

using Filled = std::expected<void, ParseError>;

// Returned when live has no nested subcommand. At the top level the same situation yields an empty
// Cli instead.
ParseError missing_subcommand() {
  return ParseError::plain(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
}

// Used only for live's nested names, because an unknown top-level name produces an empty Cli
// rather than an error.
ParseError unrecognized_subcommand(std::string_view name) {
  return ParseError::plain(ErrorKind::UnrecognizedSubcommand,
                           "the subcommand '" + std::string(name) + "' wasn't recognized");
}

// Names the field id as written, with underscores, e.g. "session_id" and not a hyphenated form.
ParseError missing_required(std::string_view id) {
  return ParseError::plain(ErrorKind::MissingRequiredArgument,
                           "the following required argument was not provided: " + std::string(id));
}

// A stored value under the type its field reads. The definition and the records agree on
// every id's type, so another type is a fault in the program, not in the command line.
template <class T>
T as(Value&& value, std::string_view id) {
  // get_if yields null when the stored alternative is not T. On a match, the value is moved out of
  // the taken list.
  if (T* v = std::get_if<T>(&value)) return std::move(*v);
  // A type mismatch produces no ParseError. It goes to platform::fatal with the id for context.
  platform::fatal("Argument read under another type than its definition stores", id);
}

// Takes all values stored under `id` out of the matches.
std::vector<Value> take_all(Matches& matches, std::string_view id) {
  auto it = matches.values.find(id);
  // An id with no entry yields an empty list, and each fill overload treats that as its own kind
  // of absence.
  if (it == matches.values.end()) return {};
  std::vector<Value> values = std::move(it->second);
  // Erasing the entry consumes the id, so a second take of the same id finds nothing.
  matches.values.erase(it);
  return values;
}

template <class T>
std::optional<T> take_one(Matches& matches, std::string_view id) {
  std::vector<Value> values = take_all(matches, id);
  if (values.empty()) return std::nullopt;
  // Only the first value is kept and the rest are dropped, e.g. stored values "a" and "b" yield
  // "a".
  return as<T>(std::move(values.front()), id);
}

// Field rules: a plain field needs its value; an optional one may be empty; a list takes
// every value; the live command is converted from the same matches.
template <class T>
Filled fill(Matches& matches, std::string_view id, T& field) {
  std::optional<T> value = take_one<T>(matches, id);
  // A plain field has no empty state, so absence becomes a MissingRequiredArgument error naming
  // the id.
  if (!value) return std::unexpected(missing_required(id));
  field = std::move(*value);
  return {};
}

template <class T>
Filled fill(Matches& matches, std::string_view id, std::optional<T>& field) {
  // Never fails: an absent value leaves the field as nullopt.
  field = take_one<T>(matches, id);
  return {};
}

Filled fill(Matches& matches, std::string_view id, std::vector<std::string>& field) {
  // Appends, relying on build_record's value-initialized record to start the vector empty. A value
  // that is not text is fatal, not a parse error.
  for (Value& value : take_all(matches, id)) field.push_back(as<std::string>(std::move(value), id));
  return {};
}

// The id is unused. The nested subcommand comes from matches.subcommand, which
// build_live_command_from_matches moves out.
Filled fill(Matches& matches, std::string_view, LiveCommand& field) {
  auto live = build_live_command_from_matches(matches);
  if (!live) return std::unexpected(std::move(live.error()));
  field = std::move(*live);
  return {};
}

template <class R>
std::expected<R, ParseError> build_record(Matches& matches) {
  // Value-initialized so that fields never filled, whether after a failure or in empty records,
  // hold their defaults.
  R record{};
  std::optional<ParseError> failure;
  fields(record, [&](std::string_view id, auto& field) {
    // fields cannot stop early, so every callback after a failure returns at once. Their values
    // stay in the matches, and only the first error is reported.
    if (failure) return;
    if (auto filled = fill(matches, id, field); !filled) failure = std::move(filled.error());
  });
  if (failure) return std::unexpected(std::move(*failure));
  return record;
}

// The alternative of variant V whose subcommand is `name`, built from its matches; empty
// when no alternative stands for that name.
template <class V, std::size_t I = 0>
std::optional<std::expected<V, ParseError>> build_named(std::string_view name, Matches& matches) {
  // Reached after the last alternative: no name matched, so the outer optional is empty instead of
  // holding an error.
  if constexpr (I == std::variant_size_v<V>) {
    return std::nullopt;
  } else {
    using R = std::variant_alternative_t<I, V>;
    static_assert(!NAMES<R>.subcommand.empty(), "every record names its subcommand");
    // The compile-time recursion unrolls into one name comparison per alternative, tried in
    // variant order; the first equal name wins.
    if (NAMES<R>.subcommand != name) return build_named<V, I + 1>(name, matches);
    auto record = build_record<R>(matches);
    // The error travels inside the outer optional, so callers can tell a failed build from an
    // unknown name.
    if (!record) return std::expected<V, ParseError>(std::unexpected(std::move(record.error())));
    // in_place_index constructs exactly the I-th alternative instead of relying on conversion from
    // the record type.
    return std::expected<V, ParseError>(V(std::in_place_index<I>, std::move(*record)));
  }
}

// ---------------------------------------------------------------------------------------
// Debug rendering

void write_value(std::ostream& out, const std::string& text) { out << platform::text::quoted(text); }
// Paths render through their string form and are quoted like text.
void write_value(std::ostream& out, const std::filesystem::path& path) {
  out << platform::text::quoted(path.string());
}
void write_value(std::ostream& out, std::uint64_t number) { out << number; }
void write_value(std::ostream& out, std::uint32_t number) { out << number; }
// Booleans print as the words true and false instead of the stream's default 1 and 0.
void write_value(std::ostream& out, bool flag) { out << (flag ? "true" : "false"); }
// Nested commands render recursively, e.g. a Live record's command field goes through the
// LiveCommand renderer.
void write_value(std::ostream& out, const LiveCommand& command) { format_live_command_debug(out, command); }
void write_value(std::ostream& out, const Command& command) { format_command_debug(out, command); }

void write_value(std::ostream& out, const std::vector<std::string>& list) {
  out << "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A separator comes before each element after the first. Two strings render as [a, b] with
    // each one quoted, and an empty list renders as [].
    if (i > 0) out << ", ";
    write_value(out, list[i]);
  }
  out << "]";
}

template <class T>
void write_value(std::ostream& out, const std::optional<T>& value) {
  // An empty optional prints None and a present one prints Some(value), e.g. a present number 500
  // prints Some(500).
  if (!value) {
    out << "None";
    return;
  }
  out << "Some(";
  write_value(out, *value);
  out << ")";
}

template <class R>
void write_record(std::ostream& out, const R& record) {
  out << NAMES<R>.variant;
  // first records whether any field was written yet. It chooses between the opening " { " and the
  // ", " separator, and decides whether a closing brace is needed.
  bool first = true;
  fields(record, [&](std::string_view id, const auto& field) {
    out << (first ? " { " : ", ") << id << ": ";
    write_value(out, field);
    first = false;
  });
  // A record with no fields, such as Whoami, renders as its bare name with no braces.
  if (!first) out << " }";
}

void write_value(std::ostream& out, const Cli& cli) {
  out << "Cli { command: ";
  write_value(out, cli.command);
  out << " }";
}

void write_value(std::ostream& out, const ParseError& error) {
  out << "ParseError { kind: " << kind_name(error.kind)
      << ", message: " << platform::text::quoted(error.message) << " }";
}

template <class T>
std::string rendered(const T& value) {
  std::ostringstream out;
  write_value(out, value);
  return out.str();
}

}  // namespace

std::expected<Cli, ParseError> build_cli_from_matches(Matches& matches) {
  if (!matches.subcommand) return Cli{};
  // Conversion reads from the subcommand's own nested matches, not the top-level ones.
  auto built = build_named<CommandVariant>(matches.subcommand->name, matches.subcommand->matches);
  if (!built) return Cli{};  // none of our subcommands: no command, and no error
  // Cleared as soon as a name matched, before checking whether the build succeeded, so a failed
  // build also leaves no subcommand behind. An unmatched subcommand stays in place.
  matches.subcommand.reset();
  if (!*built) return std::unexpected(std::move(built->error()));
  return Cli{Command{std::move(**built)}};
}

std::expected<LiveCommand, ParseError> build_live_command_from_matches(Matches& matches) {
  if (!matches.subcommand) return std::unexpected(missing_subcommand());
  // Moved out first, so matches.subcommand is empty on every later path, errors included. The
  // local keeps the nested matches alive while they are converted.
  const std::unique_ptr<Matches::Subcommand> sub = std::move(matches.subcommand);
  auto built = build_named<LiveVariant>(sub->name, sub->matches);
  // Unlike the top level, an unknown name under live is an error.
  if (!built) return std::unexpected(unrecognized_subcommand(sub->name));
  if (!*built) return std::unexpected(std::move(built->error()));
  return LiveCommand{std::move(**built)};
}

void format_cli_debug(std::ostream& out, const Cli& cli) { write_value(out, cli); }

void format_command_debug(std::ostream& out, const Command& command) {
  // std::visit dispatches to write_record for whichever alternative the command holds.
  std::visit([&](const auto& record) { write_record(out, record); }, command.variant);
}

void format_live_command_debug(std::ostream& out, const LiveCommand& command) {
  std::visit([&](const auto& record) { write_record(out, record); }, command.variant);
}

// Each debug_text overload renders into a fresh string stream through the matching write_value.
std::string debug_text(const Cli& cli) { return rendered(cli); }
std::string debug_text(const Command& command) { return rendered(command); }
std::string debug_text(const LiveCommand& command) { return rendered(command); }
std::string debug_text(const ParseError& error) { return rendered(error); }

// Wraps the Cli or ParseError rendering in Ok(...) or Err(...), e.g. "Err(ParseError { kind: ...,
// message: ... })".
std::string debug_text(const std::expected<Cli, ParseError>& result) {
  std::ostringstream out;
  if (result) {
    out << "Ok(";
    write_value(out, *result);
  } else {
    out << "Err(";
    write_value(out, result.error());
  }
  out << ")";
  return out.str();
}

}  // namespace cli
