// Our own command-line parser: reads an argument list against a CommandDef, word by word,
// and renders usage, help and error texts from the same definition.
//
// Reading rules, per command:
// - a command with subcommands takes one word: a subcommand name or alias, "help" or the
//   help flag;
// - a command without subcommands reads its arguments: "--" ends options, "--name=value"
//   or "--name value", no short names but "-h" and those a definition gives, a word that
//   begins with "-" is an option (a lone "-" is a word), each option at most once, values
//   checked against their types as they are read, and a trailing list swallowing every
//   later word once it has begun.
#include <algorithm>
#include <charconv>
#include <limits>
#include <span>

#include "cli/cli.h"
#include "platform/text.h"

namespace cli {
namespace {

constexpr std::string_view HELP_NAME = "help";
constexpr std::string_view HELP_ABOUT = "Show the help of this command or of the given subcommand(s)";
constexpr std::string_view HELP_FLAG_TEXT = "Show help";

// A word as error messages show it: between single quotes, with control characters and
// bytes that are not UTF-8 escaped, so that no outside word reaches a terminal raw.
std::string shown(std::string_view word) {
  std::string s = platform::text::quoted(word);
  s.front() = '\'';
  s.back() = '\'';
  return s;
}

bool is_option_word(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

bool is_positional(const ArgDef& a) { return a.kind == ArgKind::Positional; }

// How an argument is named in usage and messages: <ID>, [MODE], [MESSAGE]...,
// --timeout <TIMEOUT>, --live.
std::string positional_form(const ArgDef& a) {
  std::string s = a.is_required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
  if (a.type == ValueType::TextList) s += "...";
  return s;
}

std::string display(const ArgDef& a) {
  if (is_positional(a)) return "<" + a.value_name + ">";
  std::string s = "--" + a.long_name;
  if (a.kind == ArgKind::Option) s += " <" + a.value_name + ">";
  return s;
}

std::string usage_of(const CommandDef& def, std::string_view path) {
  std::string s(path);
  if (std::any_of(def.args.begin(), def.args.end(), [](const ArgDef& a) { return !is_positional(a); }))
    s += " [OPTIONS]";
  for (const ArgDef& a : def.args)
    if (is_positional(a)) s.append(" ").append(positional_form(a));
  if (!def.subcommands.empty()) s += def.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

const CommandDef* find_subcommand(const CommandDef& def, std::string_view word) {
  for (const CommandDef& sub : def.subcommands) {
    if (sub.name == word) return &sub;
    for (const Alias& alias : sub.aliases)
      if (alias.name == word) return &sub;
  }
  return nullptr;
}

// The name part of an option word: "--name" of "--name=value"; a short word whole.
std::string_view option_name(std::string_view word) {
  return word.starts_with("--") ? word.substr(0, word.find('=')) : word;
}

// The option or flag named "--name" or "-c".
const ArgDef* find_option(const CommandDef& def, std::string_view name) {
  for (const ArgDef& a : def.args) {
    if (is_positional(a)) continue;
    if (name == "--" + a.long_name) return &a;
    if (a.short_name != 0 && name.size() == 2 && name[0] == '-' && name[1] == a.short_name) return &a;
  }
  return nullptr;
}

bool names_an_option(const CommandDef& def, std::string_view word) {
  const std::string_view name = option_name(word);
  return is_help_word(name) || find_option(def, name) != nullptr;
}

// Aligned two-column lines of a help section.
std::string section(std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return {};
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string s = "\n" + std::string(title) + ":\n";
  for (const auto& [left, right] : rows) {
    s += "  " + left;
    if (!right.empty()) s += std::string(width - left.size() + 2, ' ') + right;
    s += "\n";
  }
  return s;
}

// The help text and the default. A help text that states the default itself, as
// "(default: 500)", is not given a second note.
std::string described(const ArgDef& a) {
  std::string s = a.help_text;
  if (a.default_text && !s.contains("(default: " + *a.default_text + ")"))
    s += (s.empty() ? "" : " ") + ("[default: " + *a.default_text + "]");
  return s;
}

// The parser's own help subcommand: names of subcommands, and -h.
CommandDef help_command() {
  return CommandDef(std::string(HELP_NAME))
      .arg(positional("command", ValueType::TextList))
      .about(std::string(HELP_ABOUT));
}

ParseError help_requested(const CommandDef& def, const std::string& path) {
  return ParseError{ErrorKind::HelpRequested, render_help(def, path), usage_of(def, path)};
}

// An option word other than the help flag where only names and the help flag may stand.
ParseError refused_option(const std::string& word, const std::string& usage) {
  if (is_help_word(option_name(word)))
    return ParseError{ErrorKind::UnexpectedValue,
                      "unexpected value " + shown(word.substr(7)) + " for '--help': it takes no value",
                      usage};
  return ParseError{ErrorKind::UnexpectedArgument, "unexpected argument " + shown(word) + " found", usage};
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view word, std::uint64_t max) {
  if (word.starts_with('+')) word.remove_prefix(1);
  const bool digits =
      !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::unexpected(std::string("an unsigned decimal integer is expected"));
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || end != word.data() + word.size() || value > max)
    return std::unexpected("the largest accepted value is " + std::to_string(max));
  return value;
}

// The words after one command's name, read against its arguments.
class ArgumentReader {
 public:
  ArgumentReader(const CommandDef& def, std::string path, std::span<const std::string> words)
      : def_(def), path_(std::move(path)), words_(words) {
    for (const ArgDef& a : def_.args)
      if (is_positional(a)) positionals_.push_back(&a);
  }

  std::expected<Matches, ParseError> read() {
    while (next_ < words_.size()) {
      const std::string& word = words_[next_++];
      Step step;
      if (trailing_begun_ || options_ended_) {
        step = take_positional(word);
      } else if (word == "--") {
        options_ended_ = true;
      } else if (is_option_word(word)) {
        step = take_option(word);
      } else {
        step = take_positional(word);
      }
      if (!step) return std::unexpected(std::move(step.error()));
    }
    if (auto done = finish(); !done) return std::unexpected(std::move(done.error()));
    return std::move(matches_);
  }

 private:
  using Step = std::expected<void, ParseError>;

  ParseError error(ErrorKind kind, std::string message) const {
    return ParseError{kind, std::move(message), usage_of(def_, path_)};
  }

  Step help() const { return std::unexpected(help_requested(def_, path_)); }

  Step unexpected_value(std::string_view shown_name, std::string_view value) const {
    return std::unexpected(error(
        ErrorKind::UnexpectedValue,
        "unexpected value " + shown(value) + " for '" + std::string(shown_name) + "': it takes no value"));
  }

  Step take_option(const std::string& word) {
    const std::string_view name = option_name(word);
    const bool attached = name.size() < word.size();
    const std::string_view attached_value = attached ? std::string_view(word).substr(name.size() + 1) : "";
    if (is_help_word(name)) return attached ? unexpected_value(name, attached_value) : help();
    const ArgDef* a = find_option(def_, name);
    if (a == nullptr)
      return std::unexpected(
          error(ErrorKind::UnexpectedArgument, "unexpected argument " + shown(word) + " found"));
    if (given_.contains(a->id))
      return std::unexpected(error(ErrorKind::ArgumentConflict,
                                   "the argument '" + display(*a) + "' cannot be used more than once"));
    given_.push_back(a->id);
    if (a->kind == ArgKind::Flag) {
      if (attached) return unexpected_value(display(*a), attached_value);
      return store(*a, word);
    }
    if (attached) return store(*a, std::string(attached_value));
    auto value = value_word(*a);
    if (!value) return std::unexpected(std::move(value.error()));
    return store(*a, *value);
  }

  // An option's value from the next word. A word that looks like an option is not taken:
  // it is refused as unknown, or, when it names an option, leaves this one without value.
  std::expected<std::string, ParseError> value_word(const ArgDef& a) {
    const auto missing = [&] {
      return error(ErrorKind::MissingValue,
                   "a value is required for '" + display(a) + "' but none was supplied");
    };
    if (next_ == words_.size()) return std::unexpected(missing());
    const std::string& word = words_[next_];
    if (is_option_word(word)) {
      if (word == "--" || names_an_option(def_, word)) return std::unexpected(missing());
      return std::unexpected(
          error(ErrorKind::UnexpectedArgument, "unexpected argument " + shown(word) + " found"));
    }
    ++next_;
    return word;
  }

  Step take_positional(const std::string& word) {
    if (position_ == positionals_.size())
      return std::unexpected(
          error(ErrorKind::UnexpectedArgument, "unexpected argument " + shown(word) + " found"));
    const ArgDef& a = *positionals_[position_];
    if (a.type == ValueType::TextList) {
      trailing_begun_ = a.is_trailing;
    } else {
      ++position_;
    }
    given_.push_back(a.id);
    return store(a, word);
  }

  Step store(const ArgDef& a, const std::string& word) {
    auto value = read_value(a, word);
    if (!value) return std::unexpected(std::move(value.error()));
    matches_.values[a.id].push_back(std::move(*value));
    return {};
  }

  std::expected<Value, ParseError> read_value(const ArgDef& a, const std::string& word) const {
    switch (a.type) {
      case ValueType::Text:
      case ValueType::TextList:
        if (!platform::text::is_valid_utf8(word))
          return std::unexpected(error(ErrorKind::InvalidUtf8, "invalid UTF-8 in the value " + shown(word) +
                                                                   " for '" + display(a) + "'"));
        return Value{word};
      case ValueType::Path:
        if (word.empty())
          return std::unexpected(
              error(ErrorKind::MissingValue, "an empty value is not allowed for '" + display(a) + "'"));
        return Value{std::filesystem::path(word)};
      case ValueType::U64:
      case ValueType::U32: {
        const bool narrow = a.type == ValueType::U32;
        auto number = parse_unsigned(word, narrow ? std::numeric_limits<std::uint32_t>::max()
                                                  : std::numeric_limits<std::uint64_t>::max());
        if (!number)
          return std::unexpected(error(ErrorKind::InvalidValue, "invalid value " + shown(word) + " for '" +
                                                                    display(a) + "': " + number.error()));
        return narrow ? Value{static_cast<std::uint32_t>(*number)} : Value{*number};
      }
      case ValueType::Flag:  // the word is the flag's own name: given means true
        break;
    }
    return Value(std::in_place_type<bool>, true);
  }

  // After the last word: defaults, false for absent flags, and the required arguments.
  Step finish() {
    std::string missing;
    for (const ArgDef& a : def_.args) {
      if (given_.contains(a.id)) continue;
      if (a.default_text) {
        if (auto s = store(a, *a.default_text); !s) return s;
      } else if (a.kind == ArgKind::Flag) {
        matches_.values[a.id].emplace_back(std::in_place_type<bool>, false);
      } else if (a.is_required) {
        missing += "\n  " + display(a);
      }
    }
    if (!missing.empty())
      return std::unexpected(error(ErrorKind::MissingRequiredArgument,
                                   "the following required arguments were not provided:" + missing));
    return {};
  }

  // Ids of the arguments given so far.
  struct Given {
    std::vector<std::string> ids;
    bool contains(const std::string& id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
    void push_back(const std::string& id) {
      if (!contains(id)) ids.push_back(id);
    }
  };

  const CommandDef& def_;
  std::string path_;
  std::span<const std::string> words_;
  std::vector<const ArgDef*> positionals_;
  std::size_t next_ = 0;
  std::size_t position_ = 0;
  bool options_ended_ = false;
  bool trailing_begun_ = false;
  Given given_;
  Matches matches_;
};

std::expected<Matches, ParseError> match_words(const CommandDef& def, const std::string& path,
                                               std::span<const std::string> words);

// `help` followed by subcommand names: the help of the command they lead to. Every word
// that is not an option is a name, whatever its bytes: one that names nothing is an
// unrecognised subcommand. The help flag belongs to the command named last before it, as
// on any command line: `help poll -h` is the help of poll, `help -h` that of help.
std::expected<Matches, ParseError> match_help(const CommandDef& parent, const std::string& path,
                                              std::span<const std::string> words) {
  const CommandDef help = help_command();
  const std::string help_path = path + " " + help.name;
  const CommandDef* target = &parent;
  std::string target_path = path;
  bool options_ended = false;
  for (const std::string& word : words) {
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && is_option_word(word)) {
      if (!is_help_word(word)) return std::unexpected(refused_option(word, usage_of(help, help_path)));
      const bool named = target != &parent;
      return std::unexpected(named ? help_requested(*target, target_path) : help_requested(help, help_path));
    }
    const CommandDef* sub =
        word == HELP_NAME && !target->subcommands.empty() ? &help : find_subcommand(*target, word);
    if (sub == nullptr)
      return std::unexpected(ParseError{ErrorKind::UnrecognizedSubcommand,
                                        "unrecognized subcommand " + shown(word),
                                        usage_of(*target, target_path)});
    target = sub;
    target_path += " " + sub->name;
  }
  return std::unexpected(help_requested(*target, target_path));
}

// A command with subcommands: the next word chooses one of them.
std::expected<Matches, ParseError> match_subcommand(const CommandDef& def, const std::string& path,
                                                    std::span<const std::string> words) {
  const std::string usage = usage_of(def, path);
  if (words.empty()) {
    if (def.help_without_arguments)
      return std::unexpected(ParseError{ErrorKind::HelpForMissingArguments, render_help(def, path), usage});
    if (def.subcommand_required)
      return std::unexpected(ParseError{ErrorKind::MissingSubcommand,
                                        "a subcommand is required but one was not provided", usage});
    return Matches{};
  }
  const std::string& word = words.front();
  if (is_help_word(word)) return std::unexpected(help_requested(def, path));
  if (word == HELP_NAME) return match_help(def, path, words.subspan(1));
  const CommandDef* sub = find_subcommand(def, word);
  if (sub == nullptr) {
    if (is_option_word(word)) return std::unexpected(refused_option(word, usage));
    return std::unexpected(
        ParseError{ErrorKind::UnrecognizedSubcommand, "unrecognized subcommand " + shown(word), usage});
  }
  auto sub_matches = match_words(*sub, path + " " + sub->name, words.subspan(1));
  if (!sub_matches) return sub_matches;
  Matches matches;
  matches.subcommand =
      std::make_unique<Matches::Subcommand>(Matches::Subcommand{sub->name, std::move(*sub_matches)});
  return matches;
}

std::expected<Matches, ParseError> match_words(const CommandDef& def, const std::string& path,
                                               std::span<const std::string> words) {
  if (!def.subcommands.empty()) return match_subcommand(def, path, words);
  return ArgumentReader(def, path, words).read();
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::UnrecognizedSubcommand: return "UnrecognizedSubcommand";
    case ErrorKind::UnexpectedArgument: return "UnexpectedArgument";
    case ErrorKind::InvalidValue: return "InvalidValue";
    case ErrorKind::InvalidUtf8: return "InvalidUtf8";
    case ErrorKind::MissingValue: return "MissingValue";
    case ErrorKind::UnexpectedValue: return "UnexpectedValue";
    case ErrorKind::ArgumentConflict: return "ArgumentConflict";
    case ErrorKind::MissingRequiredArgument: return "MissingRequiredArgument";
    case ErrorKind::MissingSubcommand: return "MissingSubcommand";
    case ErrorKind::HelpForMissingArguments: return "HelpForMissingArguments";
    case ErrorKind::HelpRequested: return "HelpRequested";
  }
  return "Unknown";
}

ParseError ParseError::plain(ErrorKind kind, std::string message) {
  return ParseError{kind, std::move(message), {}};
}

ParseError ParseError::with_definition(const CommandDef& def) && {
  usage = usage_of(def, def.name);
  return std::move(*this);
}

bool ParseError::is_help() const {
  return kind == ErrorKind::HelpRequested || kind == ErrorKind::HelpForMissingArguments;
}

std::string ParseError::render() const {
  if (is_help()) return message;
  std::string s = "error: " + message + "\n";
  if (!usage.empty()) s += "\nUsage: " + usage + "\n";
  return s + "\nFor more information, try '--help'.\n";
}

std::string render_help(const CommandDef& def, std::string_view path) {
  std::string s;
  if (!def.about_text.empty()) s += def.about_text + "\n\n";
  s += "Usage: " + usage_of(def, path) + "\n";

  std::vector<std::pair<std::string, std::string>> commands, arguments, options;
  for (const CommandDef& sub : def.subcommands)
    if (!sub.hidden) commands.emplace_back(sub.name, sub.about_text);
  if (!def.subcommands.empty()) commands.emplace_back(HELP_NAME, HELP_ABOUT);
  for (const ArgDef& a : def.args) {
    if (is_positional(a)) {
      arguments.emplace_back(positional_form(a), described(a));
    } else {
      const std::string lead = a.short_name != 0 ? std::string("-") + a.short_name + ", " : "    ";
      options.emplace_back(lead + display(a), described(a));
    }
  }
  options.emplace_back("-h, --help", HELP_FLAG_TEXT);
  return s + section("Commands", commands) + section("Arguments", arguments) + section("Options", options);
}

std::expected<Matches, ParseError> match_command_line(const CommandDef& def,
                                                      const std::vector<std::string>& args) {
  const std::span<const std::string> words =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  return match_words(def, def.name, words);
}

}  // namespace cli
