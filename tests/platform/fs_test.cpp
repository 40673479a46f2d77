/*
 * Tests for platform::fs covering several areas: creating directories and their modes, reading
 * bytes and UTF-8 text under a size bound, private whole-file writes, renames, removal, metadata,
 * listings, creation times and the temp folder. Each test works inside its own selftest::TempDir.
 * FIFOs, devices and oversized files are planted with hostile::plant, and the reads of them run
 * inside hostile::run_guarded, which must report "ok". On x86-64, one test forks a traced child so
 * that a directory read fails part way.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "../support/hostile_files.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "selftest/env.h"

namespace {

namespace fs = platform::fs;
using std::filesystem::perms;

// Uses status(), which follows links, and masks off the file-type bits, leaving only the
// permission bits to compare.
perms mode_of(const fs::Path& p) { return std::filesystem::status(p).permissions() & perms::mask; }

TEST(CreateDirAll, NewDirectoriesArePrivateAndExistingOnesKeepTheirMode) {
  selftest::TempDir tmp;
  const auto shared = tmp.path() / "shared";
  ASSERT_TRUE(fs::create_dir(shared, 0755).has_value());
  // Sets the mode exactly with permissions(), so the check at the end does not depend on what the
  // umask did to the 0755 passed to create_dir.
  std::filesystem::permissions(shared, perms::owner_all | perms::group_read | perms::group_exec |
                                           perms::others_read | perms::others_exec);
  const auto deep = shared / "a" / "b" / "c";
  ASSERT_TRUE(fs::create_dir_all(deep).has_value());
  // Each directory that create_dir_all made, intermediate or leaf, must be owner-only (0700).
  for (const auto& p : {shared / "a", shared / "a" / "b", deep}) EXPECT_EQ(mode_of(p), perms::owner_all) << p;
  // The parent that already existed must keep the 0755 set above.
  EXPECT_EQ(mode_of(shared), perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                 perms::others_exec);
  // Again: nothing to do, and still no change of mode.
  std::filesystem::permissions(
      deep, perms::owner_read | perms::owner_exec | perms::owner_write | perms::group_read);
  // deep now exists with mode 0740, so the call has nothing to create and must succeed without
  // resetting that mode.
  EXPECT_TRUE(fs::create_dir_all(deep).has_value());
  EXPECT_EQ(mode_of(deep), perms::owner_all | perms::group_read);
}

TEST(CreateDirAll, AFileInTheWayIsAnError) {
  selftest::TempDir tmp;
  ASSERT_TRUE(fs::write_file(tmp.path() / "f", "x").has_value());
  // All three calls must fail: the path is a file, a path under a file, and create_dir on that
  // same file.
  EXPECT_FALSE(fs::create_dir_all(tmp.path() / "f").has_value());
  EXPECT_FALSE(fs::create_dir_all(tmp.path() / "f" / "sub").has_value());
  EXPECT_FALSE(fs::create_dir(tmp.path() / "f").has_value());
}

TEST(ReadText, RefusesBytesThatAreNotUtf8) {
  selftest::TempDir tmp;
  const struct {
    std::string bytes;
    // The first row of cases must read back as text, including empty content and an embedded NUL.
    // The second row must be refused.
    bool text;
  } cases[] = {
      {"", true},      {"plain\n", true}, {"é 😀", true},           {std::string("a\0b", 3), true},
      {"\xff", false}, {"ok\xc3", false}, {"\xed\xa0\x80", false}, {"\xc0\xaf", false},
  };
  const auto file = tmp.path() / "f";
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file(file, c.bytes).has_value());
    // read_bytes returns every case unchanged, whether or not it is valid text.
    EXPECT_EQ(fs::read_bytes(file).value(), c.bytes);
    const auto text = fs::read_text(file);
    EXPECT_EQ(text.has_value(), c.text) << c.bytes;
    if (text)
      EXPECT_EQ(*text, c.bytes);
    else
      EXPECT_EQ(text.error(), std::errc::illegal_byte_sequence);
  }
  // A missing file and a directory give their own error codes, not the UTF-8 one.
  EXPECT_EQ(fs::read_text(tmp.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fs::read_text(tmp.path()).error(), std::errc::is_a_directory);
}

TEST(WriteFile, CreatesPrivateFilesAndReplacesContent) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "f";
  ASSERT_TRUE(fs::write_file(file, "a long first content").has_value());
  // A new file is 0600, owner read and write only.
  EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write);
  ASSERT_TRUE(fs::write_file(file, "short").has_value());
  // The shorter second write leaves no tail of the longer first content, so the file is replaced
  // or truncated, not overwritten in place.
  EXPECT_EQ(fs::read_text(file).value(), "short");
  // A missing parent folder is an error; write_file does not create it.
  EXPECT_FALSE(fs::write_file(tmp.path() / "no-dir" / "f", "x").has_value());
}

TEST(RenameReplace, MovesOverAnExistingFile) {
  selftest::TempDir tmp;
  const auto from = tmp.path() / "new.tmp", to = tmp.path() / "state.json";
  ASSERT_TRUE(fs::write_file(to, "old").has_value());
  ASSERT_TRUE(fs::write_file(from, "new").has_value());
  ASSERT_TRUE(fs::rename_replace(from, to).has_value());
  EXPECT_EQ(fs::read_text(to).value(), "new");
  EXPECT_FALSE(fs::exists(from));
  // With the source already moved away, a second rename reports ENOENT.
  EXPECT_EQ(fs::rename_replace(from, to).error(), std::errc::no_such_file_or_directory);
}

TEST(Remove, TreesFilesAndMissingPaths) {
  selftest::TempDir tmp;
  const auto tree = tmp.path() / "t";
  ASSERT_TRUE(fs::create_dir_all(tree / "a" / "b").has_value());
  ASSERT_TRUE(fs::write_file(tree / "a" / "b" / "f", "x").has_value());
  EXPECT_TRUE(fs::remove_all(tree).has_value());
  EXPECT_FALSE(fs::exists(tree));
  // Removing a tree that does not exist succeeds, while remove_file on the same missing path
  // fails.
  EXPECT_TRUE(fs::remove_all(tree).has_value()) << "a missing tree is not an error";
  EXPECT_EQ(fs::remove_file(tree).error(), std::errc::no_such_file_or_directory);
}

TEST(Metadata, KindsAndSizes) {
  selftest::TempDir tmp;
  ASSERT_TRUE(fs::write_file(tmp.path() / "f", "12345").has_value());
  std::filesystem::create_symlink(tmp.path() / "f", tmp.path() / "link");
  const auto m = fs::metadata(tmp.path() / "f");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, fs::Kind::file);
  EXPECT_EQ(m->size, 5u);
  // metadata follows the link to "f"; the listing below reports the link itself.
  EXPECT_EQ(fs::metadata(tmp.path() / "link")->kind, fs::Kind::file) << "metadata follows links";
  EXPECT_TRUE(fs::is_directory(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));

  auto entries = fs::list_dir(tmp.path()).value();
  // Sorts by path because the listing order is not relied on. "f" sorts before "link".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path.filename(), "f");
  EXPECT_EQ(entries[0].kind, fs::Kind::file);
  EXPECT_EQ(entries[1].kind, fs::Kind::symlink) << "listing does not follow links";
}

TEST(CreationTime, IsWhenTheFileWasMadeNotWhenItWasLastModified) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "sentinel";
  const auto before = platform::clock::wall_now();
  ASSERT_TRUE(fs::write_file(file, "").has_value());
  const auto after = platform::clock::wall_now();
  // Back-date the modification time: a creation time that is really the mtime shows it.
  using namespace std::chrono;
  // A day far in the past. If creation_time were really reading the mtime, it would land far
  // outside the before/after window.
  const sys_seconds long_ago{sys_days{year{2001} / 1 / 1}};
  std::filesystem::last_write_time(file, file_clock::from_sys(long_ago));
  const auto created = fs::creation_time(file);
  ASSERT_TRUE(created.has_value());
  // File-system timestamps come from a coarse clock: allow a second either side.
  EXPECT_GE(*created, before - std::chrono::seconds(1));
  EXPECT_LE(*created, after + std::chrono::seconds(1));
  // The back-dated mtime reads back exactly, so it is creation_time alone that ignores it.
  EXPECT_EQ(fs::metadata(file)->modified, long_ago);
  EXPECT_EQ(fs::creation_time(tmp.path() / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(TempDirectory, FollowsTmpdirAndFallsBackToTmp) {
  selftest::EnvGuard guard{"TMPDIR"};
  ASSERT_TRUE(platform::env::set("TMPDIR", "/var/tmp").has_value());
  EXPECT_EQ(fs::temp_dir(), "/var/tmp");
  // An empty TMPDIR is treated like an unset one and falls back to /tmp.
  ASSERT_TRUE(platform::env::set("TMPDIR", "").has_value());
  EXPECT_EQ(fs::temp_dir(), "/tmp");
  ASSERT_TRUE(platform::env::remove("TMPDIR").has_value());
  EXPECT_EQ(fs::temp_dir(), "/tmp");
}

}  // namespace

namespace {

TEST(ReadBytes, TakesRegularFilesWithinTheBoundOnlyAndAtOnce) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "f";
  for (const auto kind : hostile::ALL) {
    hostile::plant(kind, file);
    // An oversized file must fail with file_too_large. Every other hostile kind must fail as not a
    // regular file, with read_bytes and read_text giving the same error under the 1 MiB bound (1
    // << 20 = 1,048,576 bytes).
    const auto want = kind == hostile::Kind::oversized ? std::make_error_code(std::errc::file_too_large)
                                                       : fs::not_a_regular_file();
    EXPECT_EQ(hostile::run_guarded([&] {
                const auto bytes = fs::read_bytes(file, 1 << 20);
                const auto text = fs::read_text(file, 1 << 20);
                return !bytes && bytes.error() == want && !text && text.error() == want;
              }),
              "ok")
        << hostile::name(kind);
  }
  // The bound itself is allowed, one byte more is not.
  ASSERT_TRUE(fs::write_file(file, std::string(100, 'x')).has_value());
  // A 100-byte file read with bound 100 succeeds; with bound 99 both readers give file_too_large.
  EXPECT_EQ(fs::read_bytes(file, 100).value(), std::string(100, 'x'));
  const std::unexpected too_large(std::make_error_code(std::errc::file_too_large));
  EXPECT_EQ(fs::read_bytes(file, 99), too_large);
  EXPECT_EQ(fs::read_text(file, 99), too_large);
  // A file that reports no size of its own is read on to its end.
  EXPECT_TRUE(fs::read_text("/proc/self/status").value().starts_with("Name:"));
  EXPECT_EQ(fs::not_a_regular_file().message(), "not a regular file");
}

// SIZE_MAX bounds nothing but memory: what is read is the whole file, whatever its kind,
// one that reports no size (as under /proc) and a pipe included.
TEST(ReadBytes, TheLargestBoundReadsEveryKindOfFileWhole) {
  // SIZE_MAX is the one bound where the bound plus one wraps to zero in std::size_t. The regular
  // file, the /proc file and the pipe must all still come back whole.
  constexpr std::size_t NO_BOUND = SIZE_MAX;
  selftest::TempDir tmp;
  const auto file = tmp.path() / "f";
  ASSERT_TRUE(fs::write_file(file, std::string(10'000, 'x')).has_value());
  EXPECT_EQ(fs::read_bytes(file, NO_BOUND).value_or("<failed>"), std::string(10'000, 'x'));
  const auto status = fs::read_text("/proc/self/status", NO_BOUND);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->starts_with("Name:"));
  const auto fifo = tmp.path() / "fifo";
  hostile::plant(hostile::Kind::fifo, fifo);
  // The writer opens the FIFO for writing once the reader has it open; read_named_text reads until
  // the writer closes. The join comes after the read so the two can meet.
  std::thread writer([&] { hostile::write_to_fifo_reader(fifo, std::string(10'000, 'p')); });
  EXPECT_EQ(fs::read_named_text(fifo, NO_BOUND).value_or("<failed>"), std::string(10'000, 'p'));
  writer.join();
}

TEST(WriteFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  selftest::TempDir tmp;
  const auto fifo = tmp.path() / "fifo";
  hostile::plant(hostile::Kind::fifo, fifo);
  // Nobody reads: opening for writing would wait for a reader.
  EXPECT_EQ(hostile::run_guarded([&] { return !fs::write_file(fifo, "x").has_value(); }), "ok");
  // Somebody reads: the FIFO is still not a file to write, and the reader gets nothing.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::unexpected refused(fs::not_a_regular_file());
  EXPECT_EQ(fs::write_file(fifo, "x"), refused);
  char byte = 0;
  // read returns 0 (end of file) because write_file put nothing into the FIFO and no writer holds
  // it open.
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);

  EXPECT_EQ(fs::write_file(tmp.path(), "x"),
            std::unexpected(std::make_error_code(std::errc::is_a_directory)));
}

// A link at the path is an error, whatever it points at: the file behind keeps its bytes.
TEST(WriteFile, NeverWritesThroughALink) {
  selftest::TempDir tmp;
  const auto behind = tmp.path() / "behind";
  ASSERT_TRUE(fs::write_file(behind, "kept").has_value());
  const std::unexpected link_refused(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  // The link points in turn at a regular file, a device and a missing path. Each write must fail
  // with ELOOP (too_many_symbolic_link_levels).
  for (const fs::Path& points_at : {behind, fs::Path("/dev/null"), tmp.path() / "missing"}) {
    const auto link = tmp.path() / "link";
    // Drops the previous round's link; on the first round there is none, and remove just returns
    // false.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(points_at, link);
    EXPECT_EQ(fs::write_file(link, "x"), link_refused) << points_at;
  }
  EXPECT_EQ(fs::read_bytes(behind).value_or("<unreadable>"), "kept");
  // The dangling link did not cause a file to be created at its target.
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

// What the user names is read whatever kind of file it is, up to the bound.
TEST(ReadNamedText, ReadsPipesAndDevicesUpToTheBound) {
  selftest::TempDir tmp;
  const auto fifo = tmp.path() / "fifo";
  hostile::plant(hostile::Kind::fifo, fifo);
  // The reader's open waits for the writer, who comes once the reader is there.
  std::thread writer([&] { hostile::write_to_fifo_reader(fifo, "from a pipe\n"); });
  // Unlike read_bytes and read_text, read_named_text accepts a FIFO.
  EXPECT_EQ(fs::read_named_text(fifo, 100).value_or("<failed>"), "from a pipe\n");
  writer.join();

  const auto too_large = std::make_error_code(std::errc::file_too_large);
  EXPECT_EQ(hostile::run_guarded([&] {
              // /dev/zero never ends, so the read must stop at 1 MiB plus one byte and give
              // file_too_large rather than growing without limit.
              const auto text = fs::read_named_text("/dev/zero", 1 << 20);
              return !text && text.error() == too_large;
            }),
            "ok");
  const auto file = tmp.path() / "f";
  ASSERT_TRUE(fs::write_file(file, std::string(100, 'x')).has_value());
  EXPECT_EQ(fs::read_named_text(file, 100).value(), std::string(100, 'x'));
  EXPECT_EQ(fs::read_named_text(file, 99), std::unexpected(too_large));
  EXPECT_EQ(fs::read_named_text(tmp.path(), 100),
            std::unexpected(std::make_error_code(std::errc::is_a_directory)));
  EXPECT_EQ(fs::read_named_text(tmp.path() / "missing", 100),
            std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
  // The same byte that ReadText refuses; read_named_text checks UTF-8 too.
  ASSERT_TRUE(fs::write_file(file, "\xff").has_value());
  EXPECT_EQ(fs::read_named_text(file, 100),
            std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence)));
}

// Standard input takes a bound too: /dev/zero there is refused at once, not read until
// memory runs out.
TEST(ReadStdinText, StopsOneByteAfterTheBound) {
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  EXPECT_EQ(hostile::run_guarded([&] {
              const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
              // Replaces standard input with /dev/zero for the duration of the guarded call.
              if (zero < 0 || ::dup2(zero, STDIN_FILENO) < 0) return false;
              const auto text = fs::read_stdin_text(1 << 20);
              return !text && text.error() == too_large;
            }),
            "ok");
  EXPECT_EQ(hostile::run_guarded([&] {
              stress::Pipe pipe;
              if (!stress::write_bytes(pipe.write_end(), std::string(1000, 'y'))) return false;
              // The write end is closed first, so the reader sees end of file after the 1000
              // bytes.
              pipe.close_write();
              if (::dup2(pipe.read_end(), STDIN_FILENO) < 0) return false;
              // A bound of exactly 1000 returns all 1000 bytes. The second call then gets an empty
              // string at end of file, so the first call consumed nothing past the data.
              return fs::read_stdin_text(1000) == std::string(1000, 'y') &&
                     fs::read_stdin_text(1000) == std::string();
            }),
            "ok");
}

TEST(Metadata, FileTimesPastTheClocksRangeSaturate) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "f";
  ASSERT_TRUE(fs::write_file(file, "").has_value());
  using namespace std::chrono;
  const struct {
    const char* name;
    sys_days day;
    bool saturates;
  } cases[] = {
      {"2400", sys_days{2400y / 1 / 1}, true},
      {"the day after the last", sys_days{2262y / 4 / 12}, true},
      {"the last whole day", sys_days{2262y / 4 / 11}, false},
      {"2100", sys_days{2100y / 1 / 1}, false},
  };
  for (const auto& c : cases) {
    // The first timespec (access time) is UTIME_OMIT and left unchanged. The second sets the
    // modification time to the whole seconds of the case's day.
    const timespec times[2] = {{0, UTIME_OMIT}, {c.day.time_since_epoch() / 1s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // A day past the end of fs::Time's range must read back as fs::Time::max(); a day inside it
    // reads back exactly.
    EXPECT_EQ(fs::metadata(file)->modified, c.saturates ? fs::Time::max() : fs::Time(c.day)) << c.name;
  }
}

#if defined(__x86_64__)
// Runs `body` in a traced child whose `nth` getdents64 call (the reading of a directory)
// fails with EIO, as a failing disk or network file system makes it fail: the call is
// turned into no call on entry and its result replaced on exit. Returns the wait status.
int run_with_failing_directory_read(const std::function<bool()>& body, int nth) {
  // The child asks to be traced, then stops itself, so the parent can set options before body
  // runs. _exit reports body's result without running the child's atexit handlers or static
  // destructors.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::_exit(body() ? 0 : 1);
  }
  // Collects the child's initial SIGSTOP. It is not forwarded, because the first resume passes
  // signal 0.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int calls = 0, signal = 0;
  bool failing = false;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
    signal = 0;
    // Any status that is not a stop (exit or death), or a failed wait, ends the trace and is
    // returned.
    if (::waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) return status;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
    // Only entries of getdents64 are counted. On the nth one, orig_rax = -1 makes the kernel skip
    // the call, and at its exit rax is overwritten with -EIO, which the child sees as the call's
    // result.
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_getdents64 && ++calls == nth) {
      ::ptrace(PTRACE_POKEUSER, pid, offsetof(user_regs_struct, orig_rax), -1L);
      failing = true;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && failing) {
      ::ptrace(PTRACE_POKEUSER, pid, offsetof(user_regs_struct, rax), -static_cast<long>(EIO));
      failing = false;
    }
  }
}
#endif

TEST(ListDir, KeepsTheEntriesReadBeforeAReadFails) {
#if defined(__x86_64__)
  selftest::TempDir tmp;
  // With three small files, the first getdents64 returns them together with "." and "..", so the
  // second call is the one that would report the end.
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(fs::write_file(tmp.path() / name, "").has_value());
  // The first read of the directory takes all three; the second, which would find the end,
  // fails.
  const int status = run_with_failing_directory_read(
      [&] {
        const auto entries = fs::list_dir(tmp.path());
        return entries && entries->size() == 3;
      },
      2);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  // A directory that cannot be opened is still an error.
  EXPECT_FALSE(fs::list_dir(tmp.path() / "missing").has_value());
  // "a" is a regular file, so opening it as a directory fails.
  EXPECT_FALSE(fs::list_dir(tmp.path() / "a").has_value());
#else
  GTEST_SKIP() << "the failing read is injected on x86-64 only";
#endif
}

}  // namespace
