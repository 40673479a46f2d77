#pragma once
// The built kiv-selftest run as a user runs it: a child process with a temporary folder of
// its own, and what the run left there.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.h"

extern char** environ;

namespace testing_support {

// One run of the program: TMPDIR is `tmpdir`, and neither LOCALAPPDATA nor USERPROFILE is
// set, so the run makes its scratch home there. Standard output goes to `out_fd`, standard
// error to a pipe that err() reads.
class ProgramChild {
 public:
  ProgramChild(const std::vector<std::string>& args, const std::filesystem::path& tmpdir, int out_fd)
      : argv_text_{KIV_SELFTEST_PATH}, child_(start(args, tmpdir, out_fd)) {
    err_.close_write();
  }

  pid_t pid() const { return child_.pid(); }
  int wait() { return child_.wait(); }
  // Its wait status once it has ended, or none while it still runs after `bound`.
  std::optional<int> wait_for(std::chrono::milliseconds bound) { return child_.wait_for(bound); }
  int exit_status() { return WIFEXITED(wait()) ? WEXITSTATUS(wait()) : -1; }
  // What the run wrote to standard error, once it has ended.
  std::string err() {
    wait();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(err_.read_end(), buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  }

  // Everything the child needs is made before the fork: after it, the child only moves
  // descriptors and executes the program.
  stress::Child start(const std::vector<std::string>& args, const std::filesystem::path& tmpdir, int out_fd) {
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with("LOCALAPPDATA=") &&
          !entry.starts_with("USERPROFILE="))
        env_text_.emplace_back(entry);
    }
    env_text_.push_back("TMPDIR=" + tmpdir.string());
    argv_text_.insert(argv_text_.end(), args.begin(), args.end());
    argv_ = pointers(argv_text_);
    envp_ = pointers(env_text_);
    const int err_fd = err_.write_end();
    return stress::Child([&] {
      if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) ::_exit(126);
      ::execve(KIV_SELFTEST_PATH, argv_.data(), envp_.data());
      ::_exit(127);
    });
  }

  std::vector<std::string> argv_text_, env_text_;
  std::vector<char*> argv_, envp_;
  stress::Pipe err_;
  stress::Child child_;
};

// Once a run has made something in its temporary folder (its scratch home, made just
// before its checks start).
inline void wait_for_start(const std::filesystem::path& dir) {
  while (std::filesystem::is_empty(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The names of what a run left in its temporary folder; a run leaves nothing there.
inline std::vector<std::string> left_behind(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace testing_support
