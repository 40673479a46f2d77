/*
 * Turns an argument list into a `Cli` record in two stages: matching against a freshly built
 * command definition, then converting the matches into records. Matching errors pass through
 * unchanged, while conversion errors get the top command's usage attached. The checks cover three
 * cases: the old `live timed-pulse` form is refused, and `new-alarm` takes its body either from
 * `--message-file` or from positional words.
 */
#include "cli/cli.h"

namespace cli {

std::expected<Cli, ParseError> parse_cli(const std::vector<std::string>& args) {
  // `args[0]` is the program name and is not matched, so for {"kiv", "new-alarm", ...} matching
  // starts at "new-alarm".
  auto matches = match_command_line(build_cli_command(), args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  // Conversion takes the values out of `matches`, so they cannot be read again after this call.
  auto cli = build_cli_from_matches(*matches);
  // A conversion error is made from a plain message; give it the usage of the command
  // line so it renders like the parser's own errors.
  if (!cli) return std::unexpected(std::move(cli.error()).with_definition(build_cli_command()));
  return cli;
}

}  // namespace cli

namespace cli::tests {

KIV_CHECK(legacy_pulse_subcommand_rejected) {
  const auto parsed = parse_cli({"kiv", "live", "timed-pulse", "test-id", "+1h", "body"});
  // Any `ParseError` passes here; no particular kind is required.
  if (parsed) selftest::fail("expected a command-line parser error, got " + debug_text(parsed));
}

KIV_CHECK(parses_new_alarm_with_message_file) {
  const Cli cli = selftest::require_ok(
      parse_cli({"kiv", "new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"}), "parse_cli");
  // `get_if` gives null both for an absent command and for another alternative, so one test covers
  // both cases.
  const auto* alarm = cli.command ? std::get_if<Command::NewAlarm>(&cli.command->variant) : nullptr;
  if (alarm == nullptr) selftest::fail("expected NewAlarm with file, got " + selftest::show(cli.command));
  selftest::require(alarm->message_file.has_value(), "message_file should be set");
  selftest::require_eq(alarm->message_file->string(), std::string("/tmp/x.txt"), "message_file");
  selftest::require(alarm->message.empty(), "message should be empty when only --message-file is given");
}

KIV_CHECK(parses_new_alarm_with_positional_body) {
  const Cli cli = selftest::require_ok(parse_cli({"kiv", "new-alarm", "test-id", "+1h", "reminder", "body"}),
                                       "parse_cli");
  const auto* alarm = cli.command ? std::get_if<Command::NewAlarm>(&cli.command->variant) : nullptr;
  if (alarm == nullptr) selftest::fail("expected NewAlarm, got " + selftest::show(cli.command));
  selftest::require_eq(alarm->self_id, std::string("test-id"), "self_id");
  selftest::require_eq(alarm->time_spec, std::string("+1h"), "time_spec");
  selftest::require(!alarm->message_file.has_value(), "message_file should be empty");
  // The body words stay separate and in command-line order; they are not joined.
  selftest::require(alarm->message == std::vector<std::string>{"reminder", "body"},
                    "message should be [\"reminder\", \"body\"]");
}

}  // namespace cli::tests
