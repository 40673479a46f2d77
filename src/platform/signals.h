#pragma once
// The signals that ask a process to end: SIGINT (Ctrl-C), SIGTERM, and SIGHUP (a closed
// terminal or a dropped remote session). SIGQUIT is left alone: it asks for a core dump.
#include <signal.h>

#include <functional>
#include <thread>

namespace platform::signals {

// While it lives, SIGINT, SIGTERM and SIGHUP do not end the process on arrival: a thread
// of its own runs `before_ending` with the signal's number and then ends the process by
// that signal's default action, so the process ends with the status the signal gives.
// Signals that are pending together are taken as one: the process ends by the strongest
// of them, SIGTERM before SIGINT before SIGHUP.
// A SIGINT or SIGTERM that comes while `before_ending` runs ends the process at once, by
// its own default action: whoever sends it does not want to wait. A SIGHUP then changes
// nothing (a closed terminal may send two). A signal that was ignored when the watch was
// made stays ignored. Make it on the thread that starts the process's other threads,
// before it starts them: they inherit the mask that keeps the signals from them. When the
// watch cannot be set up, the signals act as they did before it. Ending the watch puts
// the thread's signal mask back; a signal that came after the watching thread stopped
// then takes its default action.
class EndingWatch {
 public:
  explicit EndingWatch(std::function<void(int)> before_ending);
  EndingWatch(const EndingWatch&) = delete;
  EndingWatch& operator=(const EndingWatch&) = delete;
  ~EndingWatch();

 private:
  void watch();

  std::function<void(int)> before_ending_;
  sigset_t watched_{};
  int signal_fd_ = -1;
  int stop_read_ = -1, stop_write_ = -1;
  bool masked_ = false;
  sigset_t old_mask_{};
  std::jthread thread_;
};

}  // namespace platform::signals
