#pragma once
// Standard output and standard error: the one place that writes to them.
//
// A thread can capture what it writes: while a Capture lives on a thread, that thread's
// writes go into the capture and not to the console. The test runner captures each check
// on the worker thread that runs it, so what a check prints can be dropped when it passes
// and shown beside its failure when it fails. Writes of other threads are not affected.
#include <ostream>
#include <string>
#include <string_view>

namespace platform::console {

enum class Stream { out, err };

// Writes the whole text to the stream, or into this thread's capture when there is one.
// A non-blocking stream that is full is waited on until it drains. False when the console
// would not take all of it: closed, full (a full disk), a reader that has gone (a broken
// pipe fails the write and does not end the process), or another error.
bool write(Stream stream, std::string_view text);

// Streams over write(), one of each per thread, so that writers on different threads
// never share stream state. Unbuffered: every insertion is one write, so a line inserted
// whole is never split by another thread's writes. A failed write sets badbit; each call
// hands the stream back with its state cleared, so one writer's failure stays its own.
std::ostream& out();
std::ostream& err();

// Captures this thread's writes from construction to destruction. Captures nest: the
// innermost one takes the writes, and the one around it gets them back when it ends.
class Capture {
 public:
  Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  // What was written to either stream, in the order it was written.
  const std::string& both() const { return both_; }
  // What was written to one stream.
  const std::string& of(Stream stream) const { return stream == Stream::out ? out_ : err_; }

 private:
  friend bool write(Stream, std::string_view);
  Capture* outer_;
  std::string both_, out_, err_;
};

}  // namespace platform::console
