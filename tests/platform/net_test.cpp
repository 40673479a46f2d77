/*
 * Tests for platform::net that cover parsing numeric addresses, the loopback check, and loopback
 * sockets from listen through connect and accept. They then exercise exact reads, full writes,
 * deadlines, a peer going away and close-on-exec. connected_pair builds the usual listener, client
 * and accepted server sockets, and tests drop one side by assigning an empty Socket. Results are
 * compared as std::error_code through code_of, so success shows as the empty code.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

using namespace platform::net;
using namespace std::chrono_literals;

// A connected pair over a fresh loopback listener.
struct Pair {
  Socket listener, client, server;
};

Pair connected_pair() {
  Pair p;
  p.listener = *listen_loopback(128);
  p.client = *connect(*p.listener.local_address(), 2s);
  // The accept that follows is checked as non-blocking, so the pair waits until the connection is
  // queued.
  EXPECT_TRUE(p.listener.wait_acceptable(2000).value_or(false));
  p.server = *p.listener.accept();
  return p;
}

// Maps success to the empty error_code, so EXPECT_EQ prints the actual code when a call fails.
std::error_code code_of(const Result<void>& r) { return r ? std::error_code() : r.error(); }

TEST(Address, ParsesNumericFormsOnly) {
  const struct {
    const char* text;
    const char* parsed;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:49152", "127.0.0.1:49152"},
      {"10.1.2.3:0", "10.1.2.3:0"},
      {"[::1]:8080", "[::1]:8080"},
      {"[fe80::1:2]:65535", "[fe80::1:2]:65535"},
      {"not-an-address", nullptr},
      {"localhost:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:8 0", nullptr},
      {"1.2.3:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]80", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"", nullptr},
  };
  // Parsing must refuse host names, a missing, signed, spaced or out-of-range port, IPv4 addresses
  // with too few parts, IPv6 without brackets and IPv4 inside brackets.
  for (const auto& c : cases) {
    const auto a = Address::parse(c.text);
    if (c.parsed) {
      ASSERT_TRUE(a.has_value()) << c.text;
      EXPECT_EQ(a->text(), c.parsed);
    } else {
      EXPECT_FALSE(a.has_value()) << c.text;
    }
  }
}

TEST(Address, LoopbackIs127Slash8AndColonColon1Only) {
  const struct {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:1", true},
      {"127.255.255.254:1", true},
      {"[::1]:1", true},
      {"126.255.255.255:1", false},
      {"128.0.0.1:1", false},
      {"0.0.0.0:1", false},  // a connection to it reaches this machine, but no listener is there
      {"203.0.113.7:4444", false},
      {"[::]:1", false},
      {"[::ffff:127.0.0.1]:1", false},
      {"[::127.0.0.1]:1", false},
      {"[2001:db8::1]:80", false},
      {"[fe80::1]:1", false},
  };
  // Every address in the 127/8 block counts as loopback, while IPv4-mapped and IPv4-compatible
  // IPv6 forms of it do not.
  for (const auto& c : cases) {
    const auto a = Address::parse(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->is_loopback(), c.loopback) << c.text;
  }
}

TEST(Loopback, ListensOnLoopbackWithAChosenPort) {
  auto listener = listen_loopback(128);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto address = listener->local_address();
  ASSERT_TRUE(address.has_value());
  // The port is chosen by the system, so it must be non-zero and appear in text().
  EXPECT_NE(address->port(), 0);
  EXPECT_EQ(address->text(), "127.0.0.1:" + std::to_string(address->port()));
}

TEST(Loopback, WaitAndAcceptTakeOnlyWhatIsWaiting) {
  auto listener = *listen_loopback(128);
  EXPECT_EQ(listener.wait_acceptable(0), Result<bool>(false));
  // With nothing queued, accept must return EAGAIN straight away.
  auto nothing = listener.accept();  // must not block
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), std::errc::resource_unavailable_try_again);

  auto client = connect(*listener.local_address(), 2s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(listener.wait_acceptable(2000), Result<bool>(true));
  EXPECT_TRUE(listener.accept().has_value());
  // The single queued connection was taken, so a zero wait again finds nothing.
  EXPECT_EQ(listener.wait_acceptable(0), Result<bool>(false));
}

TEST(Loopback, ConnectToAPortWithoutListenerIsRefused) {
  Address address = [] {
    auto gone = *listen_loopback(1);
    return *gone.local_address();
  }();  // closed again: nobody listens there now
  auto client = connect(address, 2s);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), std::errc::connection_refused);
}

TEST(Loopback, ExactReadsAndFullWritesCarryEveryByte) {
  auto p = connected_pair();
  // More than the socket buffers hold, so both sides go through partial transfers.
  std::string sent(8 << 20, '\0');
  // Each byte is i * 7 truncated to char, so a dropped or reordered chunk shows up as a mismatch.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  // 8 MiB exceeds the socket buffers, so write_all runs in its own thread while the main thread
  // reads.
  std::thread writer([&] { EXPECT_EQ(code_of(p.client.write_all(sent)), std::error_code()); });
  std::string got(sent.size(), '\0');
  EXPECT_EQ(code_of(p.server.read_exact(got)), std::error_code());
  writer.join();
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(code_of(p.server.read_exact({})), std::error_code());  // nothing asked, nothing read
}

TEST(Loopback, PeerClosingEarlyIsUnexpectedEof) {
  auto p = connected_pair();
  ASSERT_TRUE(p.client.write_all("ab").has_value());
  p.client = Socket();
  char buf[4];
  // Only two of the four requested bytes arrive before the peer closes.
  EXPECT_EQ(code_of(p.server.read_exact(buf)), make_error_code(Error::unexpected_eof));
}

TEST(Loopback, DeadlineEndsReadsAndWritesThatWouldWait) {
  auto p = connected_pair();
  const auto passed = platform::clock::mono_now() - 1s;

  p.server.set_deadline(passed);
  char buf[1];
  // With no data and a deadline already past, the read fails at once with timed_out.
  EXPECT_EQ(code_of(p.server.read_exact(buf)), std::errc::timed_out);
  // Bytes already there are still taken after the deadline.
  ASSERT_TRUE(p.client.write_all("x").has_value());
  EXPECT_EQ(code_of(p.server.read_exact(buf)), std::error_code());

  // The server never reads: the writer fills the buffers and then gives up.
  p.client.set_deadline(passed);
  // 32 MiB cannot fit in the buffers of a server that never reads, so write_all reaches the past
  // deadline.
  EXPECT_EQ(code_of(p.client.write_all(std::string(32 << 20, 'w'))), std::errc::timed_out);
}

TEST(Loopback, WritingToAPeerThatWentAwayIsAnErrorNotASignal) {
  auto p = connected_pair();
  p.server = Socket();
  Result<void> r;
  // Writes keep going in 4096-byte chunks, up to 100 of them, until one fails; the first few may
  // land in the socket buffer before the close is seen.
  for (int i = 0; i < 100 && r; ++i) r = p.client.write_all(std::string(4096, 'z'));
  ASSERT_FALSE(r.has_value());  // we are still running: no SIGPIPE
  // Which error comes depends on whether the peer's reset has already arrived.
  EXPECT_TRUE(r.error() == std::errc::broken_pipe || r.error() == std::errc::connection_reset)
      << r.error().message();
}

TEST(Loopback, EveryDescriptorIsCloseOnExec) {
  auto p = connected_pair();
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // Only descriptors whose /proc link names a socket are counted; the others are skipped.
    if (ec || !target.string().starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_EQ(sockets, 3);  // listener, client, accepted server side
}

}  // namespace
