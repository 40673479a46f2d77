// The built kiv-selftest as a user runs it, each run a child process with a temporary
// folder of its own: a report that cannot be written, a run cut short by a closed pipe or
// a signal, options read before the start-up, and runs that share one temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "../support/program_child.h"
#include "selftest/env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::left_behind;
using testing_support::ProgramChild;

// Reads up to the first line feed.
std::string first_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int open_fd(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("open ") + path);
  return fd;
}

const std::string RUNNING = "running 116 tests";

// A report that cannot be written whole ends the run with 101 and says so; the listing and
// the help are reports too.
TEST(ProgramRun, AReportThatCannotBeWrittenExits101) {
  selftest::TempDir tmp;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--list"}, {"--help"}, {"--format", "junit"}, {"-q"}}) {
    const int full = open_fd("/dev/full", O_WRONLY);
    ProgramChild run(args, tmp.path(), full);
    ::close(full);
    EXPECT_EQ(run.exit_status(), 101) << testing::PrintToString(args);
    EXPECT_EQ(run.err(), "error: the report could not be written whole to standard output\n");
  }
  EXPECT_EQ(left_behind(tmp.path()), std::vector<std::string>{});
}

// `kiv-selftest | head -1`: the reader goes after the first line; the next write fails,
// which ends the run with 101 (not with SIGPIPE) and the scratch home is removed.
TEST(ProgramRun, ARunWhoseReaderGoesRemovesItsScratchHome) {
  for (int i = 0; i < 5; ++i) {
    selftest::TempDir tmp;
    stress::Pipe out;
    ProgramChild run({"--test-threads", "1"}, tmp.path(), out.write_end());
    out.close_write();
    EXPECT_EQ(first_line(out.read_end()), RUNNING);
    out.close_read();
    EXPECT_EQ(run.exit_status(), 101) << "wait status " << run.wait();
    EXPECT_EQ(run.err(), "error: the report could not be written whole to standard output\n");
    EXPECT_EQ(left_behind(tmp.path()), std::vector<std::string>{});
  }
}

// SIGTERM, SIGINT and SIGHUP while checks run: the scratch home and the checks' folders
// go, and the run ends by the signal.
TEST(ProgramRun, ARunEndedBySignalRemovesItsScratchHome) {
  for (const int sig : {SIGTERM, SIGTERM, SIGTERM, SIGTERM, SIGTERM, SIGINT, SIGHUP, SIGHUP}) {
    selftest::TempDir tmp;
    stress::Pipe out;
    ProgramChild run({"--test-threads", "2"}, tmp.path(), out.write_end());
    out.close_write();
    EXPECT_EQ(first_line(out.read_end()), RUNNING);
    ::kill(run.pid(), sig);
    const int status = run.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    EXPECT_EQ(left_behind(tmp.path()), std::vector<std::string>{});
  }
}

// The longest check: its listener waits out a capped time-out of 150 ms.
const std::string LONGEST_CHECK =
    "common::listener::tests::blocking_until_respects_long_deadline_capped_by_timeout";

// A fail-safe for a run that must end by itself: far beyond what an ending takes under any
// load, while a run that waits for ever is caught.
constexpr auto ENDS_BY_ITSELF = std::chrono::seconds(40);

bool ended_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// Standard output a pipe that nobody reads, with room for the report's first line only:
// the check's result waits for ever. One signal while the check runs still removes every
// folder and ends the run by that signal.
TEST(ProgramRun, ARunWhoseReportPipeIsFullEndsBySignalAndLeavesNothing) {
  const std::string first_line = "running 1 test\n";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    selftest::TempDir tmp;
    stress::Pipe out;
    ASSERT_GE(::fcntl(out.write_end(), F_SETPIPE_SZ, 4096), 0);
    const int room = ::fcntl(out.write_end(), F_GETPIPE_SZ);
    ASSERT_GT(room, static_cast<int>(first_line.size()));
    ASSERT_TRUE(stress::write_bytes(out.write_end(), std::string(room - first_line.size(), 'x')));
    ProgramChild run({"--exact", LONGEST_CHECK}, tmp.path(), out.write_end());
    out.close_write();
    testing_support::wait_for_start(tmp.path());
    ::kill(run.pid(), sig);
    const auto status = run.wait_for(ENDS_BY_ITSELF);
    ASSERT_TRUE(status) << "signal " << sig << ": the run did not end";
    EXPECT_TRUE(ended_by(*status, sig)) << "signal " << sig << ", wait status " << *status;
    EXPECT_EQ(left_behind(tmp.path()), std::vector<std::string>{}) << "signal " << sig;
  }
}

// SIGTERM and SIGHUP pending together (as systemd sends them to a service it stops; here
// to a stopped run that then goes on): the run removes every folder and ends by SIGTERM.
TEST(ProgramRun, SigtermWithSighupPendingRemovesEverythingAndEndsBySigterm) {
  int stopped_runs = 0;
  for (int attempt = 0; attempt < 10 && stopped_runs < 3; ++attempt) {
    selftest::TempDir tmp;
    const int null = open_fd("/dev/null", O_WRONLY);
    ProgramChild run({}, tmp.path(), null);
    ::close(null);
    testing_support::wait_for_start(tmp.path());
    ::kill(run.pid(), SIGSTOP);
    int stop_status = 0;
    ASSERT_EQ(::waitpid(run.pid(), &stop_status, WUNTRACED), run.pid());
    if (!WIFSTOPPED(stop_status)) continue;  // it had ended already: try again
    ++stopped_runs;
    ::kill(run.pid(), SIGTERM);
    ::kill(run.pid(), SIGHUP);
    ::kill(run.pid(), SIGCONT);
    const int status = run.wait();
    EXPECT_TRUE(ended_by(status, SIGTERM)) << "wait status " << status;
    EXPECT_EQ(left_behind(tmp.path()), std::vector<std::string>{});
  }
  EXPECT_EQ(stopped_runs, 3) << "the runs ended before they could be stopped";
}

// The options come first: with TMPDIR naming a file, help and option errors work, and
// the run that cannot start names the folder it could not use.
TEST(ProgramRun, OptionsAreReadBeforeTheStartUp) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "a-file";
  { std::ofstream(file) << "not a folder"; }
  const int null = open_fd("/dev/null", O_WRONLY);
  {
    stress::Pipe out;
    ProgramChild help({"--help"}, file, out.write_end());
    out.close_write();
    EXPECT_EQ(first_line(out.read_end()), "Usage: kiv-selftest [OPTIONS] [FILTER]...");
    EXPECT_EQ(help.exit_status(), 0);
  }
  ProgramChild wrong({"--no-such-option"}, file, null);
  EXPECT_EQ(wrong.exit_status(), 2);
  ProgramChild list({"--list"}, file, null);
  EXPECT_EQ(list.exit_status(), 0);
  ProgramChild checks({}, file, null);
  EXPECT_EQ(checks.exit_status(), 101);
  EXPECT_EQ(checks.err(), "error: no scratch home for the run: failed to create temporary directory in " +
                              file.string() + ": Not a directory\n");
  // A wrong option makes no folder at all.
  const auto empty = tmp.path() / "empty";
  fs::create_directory(empty);
  ProgramChild refused({"--test-threads", "0"}, empty, null);
  EXPECT_EQ(refused.exit_status(), 2);
  EXPECT_TRUE(fs::is_empty(empty));
  ::close(null);
}

// A temporary folder so long that the checks' databases in it would pass SQLite's limit
// for a path: the run cannot start, with 101 and an error that names the folder and the
// limit, rather than failing the spool and listener checks as faults of their own.
TEST(ProgramRun, ATemporaryFolderTooLongForTheDatabasesExits101NamingIt) {
  selftest::TempDir tmp;
  auto dir = tmp.path();
  while (dir.native().size() < 440) dir /= std::string(40, 'd');
  fs::create_directories(dir);
  const int null = open_fd("/dev/null", O_WRONLY);
  ProgramChild run({}, dir, null);
  ProgramChild list({"--list"}, dir, null);
  ::close(null);
  EXPECT_EQ(run.exit_status(), 101);
  EXPECT_EQ(run.err(),
            "error: the temporary directory " + dir.string() + " is " + std::to_string(dir.native().size()) +
                " bytes long: the checks' databases in it would be longer than the 504 bytes that SQLite "
                "takes for a path (408 bytes at most for the directory)\n");
  EXPECT_EQ(list.exit_status(), 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

// The message-file check uses a file of a fixed name in the temporary folder; runs that
// share the folder take turns with it.
TEST(ProgramRun, RunsSharingATemporaryFolderLeaveEachOthersMessageFileAlone) {
  selftest::TempDir tmp;
  const int null = open_fd("/dev/null", O_WRONLY);
  std::vector<std::unique_ptr<ProgramChild>> runs;
  for (int i = 0; i < 180; ++i)
    runs.push_back(std::make_unique<ProgramChild>(
        std::vector<std::string>{"--test-threads", "1", "--exact",
                                 "kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty"},
        tmp.path(), null));
  ::close(null);
  int failed = 0;
  std::string first_failure;
  for (auto& run : runs) {
    if (run->exit_status() == 0) continue;
    if (failed++ == 0) first_failure = run->err();
  }
  EXPECT_EQ(failed, 0) << first_failure;
  EXPECT_EQ(left_behind(tmp.path()), std::vector<std::string>{});
}

}  // namespace
