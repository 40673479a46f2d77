/*
 * Tests for the framed loopback listener. The wire format is a four-byte big-endian length
 * followed by UTF-8 text, and read_frame and write_frame are checked against it, along with
 * wait_ms's clamped poll time-out and Listener's bind, registry row, accept loop and drop. Frame
 * tests run over a Pair of real loopback sockets and close the writing end by assigning an empty
 * Socket, so the reader sees end of stream. Listener tests point QEP_HOME at a fresh temporary
 * home, bind, reach the listener through the address the registry holds, and call blocking_until
 * to take one frame per connection. Drop tests check that the registry row goes, that a parsable
 * info.json gets pid "BUSY", and that missing, unparsable, non-regular or linked records are left
 * untouched.
 */
#include "common/listener.h"

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/hostile_files.h"
#include "common/kivery.h"
#include "common/registry.h"
#include "common/types.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "selftest/env.h"

namespace {

using namespace common::listener;
using namespace std::chrono_literals;
using platform::net::Socket;
namespace registry = common::registry;
namespace types = common::types;

// Builds a four-byte length, most significant byte first: header(22) is the bytes 0,0,0,22 and
// header(16777217) is 1,0,0,1.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A connected pair over a fresh loopback socket: `client` writes, `server` reads.
struct Pair {
  // The listener stays a member so the loopback address remains bound while client and server are
  // in use.
  Socket listener, client, server;
  // The listener is bound with a backlog of 128 and the client connects with a 2 s time-out.
  // Waiting up to 2000 ms for the listener to be acceptable comes before accept, so accept finds
  // the connection ready.
  Pair() {
    listener = *platform::net::listen_loopback(128);
    client = *platform::net::connect(*listener.local_address(), 2s);
    EXPECT_TRUE(listener.wait_acceptable(2000).value_or(false));
    server = *listener.accept();
  }
};

TEST(ReadFrame, TakesWhatTheHeaderAnnouncesAndRefusesTheRest) {
  const auto eof = make_error_code(platform::net::Error::unexpected_eof);
  const auto invalid = make_error_code(platform::net::Error::invalid_data);
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> payload;  // absent: an error is expected
    std::error_code code;
    std::string text;
  } cases[] = {
      {"empty frame", header(0), "", {}, {}},
      {"line feeds pass unchanged", header(6) + "a\nb\n\nc", "a\nb\n\nc", {}, {}},
      {"invalid UTF-8", header(3) + "a\377b", std::nullopt, invalid, "stream did not contain valid UTF-8"},
      {"closed after two header bytes", std::string("\0\0", 2), std::nullopt, eof, eof.message()},
      {"closed mid-payload", header(10) + "abcd", std::nullopt, eof, eof.message()},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(p.client.write_all(c.bytes).has_value());
    // Assigning an empty Socket closes the client, so a read that wants more than was written ends
    // with end of stream instead of waiting.
    p.client = Socket();
    auto got = read_frame(p.server);
    if (c.payload) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, *c.payload) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().code, c.code) << c.name;
      EXPECT_EQ(got.error().text, c.text) << c.name;
    }
  }
}

TEST(ReadFrame, LengthAtTheLimitIsReadWhole) {
  Pair p;
  const std::string payload(MAX_FRAME_LEN, 'm');
  // A reader that stops early (one that refuses this length, say) must fail the test, not
  // leave the writer blocked for ever on a full socket: closing the reading end makes the
  // writer fail at once, and the deadlines bound both ends whatever else goes wrong.
  const auto deadline = platform::clock::mono_now() + 20s;
  p.client.set_deadline(deadline);
  p.server.set_deadline(deadline);
  // The writer runs on its own thread because a payload of MAX_FRAME_LEN bytes cannot fit in the
  // socket buffers, so writing and reading must overlap.
  std::thread writer([&] { EXPECT_TRUE(p.client.write_all(header(MAX_FRAME_LEN) + payload).has_value()); });
  auto got = read_frame(p.server);
  p.server = Socket();
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->size(), MAX_FRAME_LEN);
  // EXPECT_TRUE is used instead of EXPECT_EQ so that a mismatch does not print both multi-megabyte
  // strings.
  EXPECT_TRUE(*got == payload);
}

TEST(ReadFrame, LengthAboveTheLimitIsRefusedBeforeAnyPayloadByte) {
  Pair p;
  ASSERT_TRUE(p.client.write_all(header(MAX_FRAME_LEN + 1) + "xyz").has_value());
  auto got = read_frame(p.server);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, make_error_code(platform::net::Error::invalid_data));
  // MAX_FRAME_LEN + 1 is 16777217, the number in the message; the refusal comes from the header
  // alone.
  EXPECT_EQ(got.error().text, "Message too large: 16777217 bytes");
  std::string rest(3, '\0');  // still waiting on the stream: nothing after the header was read
  ASSERT_TRUE(p.server.read_exact(rest).has_value());
  EXPECT_EQ(rest, "xyz");
}

TEST(WriteFrame, SendsLengthThenPayload) {
  const struct {
    const char* reply_to;
    const char* body;
    std::string bytes;
  } cases[] = {
      {"alpha", "hi", header(22) + "__REPLY_TO__:alpha\nhi\n"},
      {"", "hi", header(3) + "hi\n"},
      {"", "", header(1) + "\n"},
      {"b", "two\nlines", header(25) + "__REPLY_TO__:b\ntwo\nlines\n"},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(write_frame(p.client, c.reply_to, c.body).has_value());
    p.client = Socket();
    std::string got(c.bytes.size(), '\0');
    ASSERT_TRUE(p.server.read_exact(got).has_value()) << c.body;
    EXPECT_EQ(got, c.bytes);
    char extra;
    // A further one-byte read must fail, which shows that nothing was sent after the frame.
    EXPECT_FALSE(p.server.read_exact({&extra, 1}).has_value()) << "bytes after the frame";
  }
}

TEST(WriteFrame, RefusesTextThatIsNotUtf8BeforeWritingAnything) {
  const struct {
    std::string_view reply_to, body;
  } cases[] = {{"alpha", "caf\xe9"}, {"\xff", "hi"}, {"", "\xed\xa0\x80"}, {"a\xe2\x82", ""}};
  for (const auto& c : cases) {
    Pair p;
    auto refused = write_frame(p.client, c.reply_to, c.body);
    ASSERT_FALSE(refused.has_value()) << c.body;
    EXPECT_EQ(refused.error(), make_error_code(platform::net::Error::invalid_data));
    p.client = Socket();
    char byte;
    // After the client closes, the only thing the server can read is end of stream, which shows
    // that the refused frame sent no header bytes either.
    EXPECT_EQ(p.server.read_exact({&byte, 1}).error(), make_error_code(platform::net::Error::unexpected_eof))
        << "nothing was written";
  }
}

// wait_ms takes the time from now to the deadline, truncates it to whole milliseconds, floors it
// at 0, caps it at the given cap (500 when the cap is absent) and clamps it to INT_MAX. For
// example, 100900 µs gives 100. The value 1000h is only a base far from either extreme.
TEST(WaitMs, IsTheRemainingTimeCappedByTheAcceptTimeOut) {
  const Instant now{1000h};
  const struct {
    Instant deadline;
    std::optional<std::uint32_t> cap;
    int wait;
  } cases[] = {
      {now + 100ms, 500, 100},
      {now + 60s, 150, 150},
      {now + 60s, std::nullopt, 500},  // the default cap
      {now + 100900us, 500, 100},      // fraction dropped
      {now + 900us, 500, 0},
      {now, 500, 0},
      {now - 50ms, 500, 0},                    // never negative
      {now + 60s, 0, 0},                       // a zero cap only looks
      {now + 24h * 400, UINT32_MAX, INT_MAX},  // beyond poll()'s range: clamped
  };
  for (const auto& c : cases) EXPECT_EQ(wait_ms(c.deadline, now, c.cap), c.wait);
  const struct {
    Instant deadline, now;
    std::optional<std::uint32_t> cap;
    int wait;
  } extremes[] = {
      {Instant::max(), Instant::min(), UINT32_MAX, INT_MAX},  // the clock's extremes
      {Instant::max(), Instant::max(), 500, 0},
      {Instant::min(), Instant::max(), 500, 0},
  };
  for (const auto& c : extremes) EXPECT_EQ(wait_ms(c.deadline, c.now, c.cap), c.wait);
}

// Each test has a home of its own.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only QEP_HOME is set here; <tmp>/home is not created until a helper such as kivery_dir needs
    // it.
    ASSERT_TRUE(platform::env::set("QEP_HOME", (tmp_.path() / "home").string()).has_value());
  }
  // The accept time-out defaults to 500 ms, and a failed bind is reported with its debug text.
  static Listener bind(const std::string& id, std::chrono::milliseconds timeout = 500ms) {
    auto l = Listener::bind(id, timeout);
    EXPECT_TRUE(l.has_value()) << debug_text(l.error());
    return std::move(*l);
  }
  // A raw client connected to the address the registry holds for the id.
  static Socket client_of(const std::string& id) {
    auto text = registry::lookup_agent_address(id, common::kivery::kivery_dir());
    EXPECT_TRUE(text.has_value());
    return *platform::net::connect(*platform::net::Address::parse(*text), 2s);
  }
  static std::optional<std::string> row(const std::string& id) {
    return registry::lookup_agent_address(id, common::kivery::kivery_dir());
  }
  // A moment long enough ago that every wait and read bound has run out.
  static Instant long_ago() { return platform::clock::mono_now() - 1h; }

  selftest::EnvGuard guard_{"QEP_HOME"};
  selftest::TempDir tmp_;
};

TEST_F(ListenerTest, BindRegistersTheLoopbackAddressAndOurPid) {
  auto l = bind("alpha", 1500ms);
  const auto dir = common::kivery::kivery_dir();
  EXPECT_EQ(l.id(), "alpha");
  EXPECT_EQ(l.kivery_dir(), dir);
  EXPECT_EQ(l.info_path(), dir / "alpha" / "info.json");
  // The 1500 ms time-out passed to bind is kept as the accept time-out in whole milliseconds.
  EXPECT_EQ(l.accept_timeout_ms(), 1500u);
  auto address = row("alpha");
  ASSERT_TRUE(address.has_value());
  // The registry row holds the bound IPv4 loopback address with its port, and the pid row holds
  // this process's pid.
  EXPECT_TRUE(address->starts_with("127.0.0.1:")) << *address;
  EXPECT_EQ(registry::lookup_agent_pid("alpha", dir), platform::process::current_pid());
}

TEST_F(ListenerTest, AcceptTimeOutIsKeptInWholeMillisecondsWithinPollRange) {
  const struct {
    std::chrono::milliseconds timeout;
    std::uint32_t kept;
  } cases[] = {
      {0ms, 0},
      {-5ms, 0},
      {std::chrono::milliseconds(INT_MAX), INT_MAX},
      {std::chrono::milliseconds(std::int64_t{INT_MAX} + 1), INT_MAX},
      {std::chrono::milliseconds(std::int64_t{UINT32_MAX} + 1000), INT_MAX},  // would wrap to 999
      {std::chrono::milliseconds::max(), INT_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(bind("t", c.timeout).accept_timeout_ms(), c.kept);
}

TEST_F(ListenerTest, ListenersBindingAtOnceInAFreshHomeAllRegister) {
  // The first binds in a home create its registry; none of them may lose that race.
  for (int round = 0; round < 10; ++round) {
    const auto home = tmp_.path() / ("fresh-" + std::to_string(round));
    ASSERT_TRUE(platform::env::set("QEP_HOME", home.string()).has_value());
    (void)common::kivery::kivery_dir();
    // Each thread writes only its own slot, so no lock is needed; an empty string means success,
    // and comparing against eight empty strings shows which binds failed.
    std::vector<std::string> errors(8);
    std::vector<std::thread> binders;
    for (std::size_t i = 0; i < errors.size(); ++i)
      binders.emplace_back([&errors, i] {
        auto l = Listener::bind("perch-" + std::to_string(i), 500ms);
        if (!l) errors[i] = debug_text(l.error());
      });
    for (auto& t : binders) t.join();
    EXPECT_EQ(errors, std::vector<std::string>(8)) << "round " << round;
  }
}

TEST_F(ListenerTest, BindReportsARegistryThatCannotBeOpened) {
  // A directory planted at .registry makes the registry impossible to open. The error names the
  // register_address step and carries the sqlite::Error as its cause.
  ASSERT_TRUE(platform::fs::create_dir_all(common::kivery::kivery_dir() / ".registry").has_value());
  auto l = Listener::bind("alpha", 500ms);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(debug_text(l.error()).starts_with("Failed to register address: ")) << debug_text(l.error());
  EXPECT_EQ(l.error().step, BindError::Step::register_address);
  EXPECT_TRUE(std::holds_alternative<common::sqlite::Error>(l.error().cause));
}

TEST_F(ListenerTest, BindRefusesAnIdThatIsNoPerchIdBeforeAnyPathIsFormed) {
  // A perch record outside the kivery folder, which the drop of a listener of such an id
  // would rewrite.
  const auto victim = tmp_.path() / "outside" / "victim" / "info.json";
  ASSERT_TRUE(platform::fs::create_dir_all(victim.parent_path()).has_value());
  ASSERT_TRUE(platform::fs::write_file(victim, "{\"pid\": 42, \"mine\": true}").has_value());
  // The ids escape through "..", give an absolute path, are empty, contain a slash, are "..", or
  // are 65 characters long; every one is refused.
  const std::string ids[] = {
      "../outside/victim", "../../outside/victim", victim.parent_path().string(), "", "a/b", "..",
      std::string(65, 'x')};
  for (const std::string& id : ids) {
    auto l = Listener::bind(id, 500ms);
    ASSERT_FALSE(l.has_value()) << id;
    EXPECT_EQ(debug_text(l.error()),
              "Failed to bind TCP listener: invalid perch id " + platform::text::quoted(id));
  }
  // The victim's bytes are unchanged, and because the home was never created, validation runs
  // before any folder is made.
  EXPECT_EQ(platform::fs::read_text(victim).value_or(""), "{\"pid\": 42, \"mine\": true}");
  EXPECT_FALSE(platform::fs::exists(tmp_.path() / "home")) << "nothing was created";
}

TEST(BindError, ShowsTheStepsContextThenTheCausesOwnText) {
  using Step = BindError::Step;
  const auto in_use = std::make_error_code(std::errc::address_in_use);
  const auto bad_fd = std::make_error_code(std::errc::bad_file_descriptor);
  const struct {
    BindError error;
    std::string text;
  } cases[] = {
      {{Step::bind, common::id_validate::InvalidId{"a/b"}},
       "Failed to bind TCP listener: invalid perch id \"a/b\""},
      {{Step::bind, in_use}, "Failed to bind TCP listener: " + in_use.message()},
      {{Step::local_address, bad_fd}, "Failed to get local address: " + bad_fd.message()},
      // The database's own message, without the codes that its debug text adds.
      {{Step::register_address,
        common::sqlite::Error{common::sqlite::ErrorKind::sqlite, 14, 14, "unable to open database file"}},
       "Failed to register address: unable to open database file"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.error), c.text);
}

TEST_F(ListenerTest, ExtremeInstantsNeitherOverflowNorCutTheRead) {
  // At the clock's last instant the read bound lies beyond it: the read is not cut short,
  // and a payload that comes late is still taken whole.
  auto l = bind("alpha");
  auto client = client_of("alpha");
  ASSERT_TRUE(client.write_all(header(5)).has_value());
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(client.write_all("late\n").has_value());
  });
  // Here the deadline and now are both Instant::max. The connection is already waiting, and the
  // payload that arrives 100 ms after the header is still read whole.
  EXPECT_EQ(l.blocking_until(Instant::max(), Instant::max()), std::optional<std::string>("late\n"));
  late.join();
  // A deadline of Instant::min with now at Instant::max gives a wait of 0; with no connection
  // waiting, the call returns nullopt at once.
  EXPECT_EQ(l.blocking_until(Instant::min(), Instant::max()), std::nullopt);
}

TEST_F(ListenerTest, PassedDeadlineStillTakesWaitingConnectionsOneAtATime) {
  auto l = bind("alpha");
  auto first = client_of("alpha");
  auto second = client_of("alpha");
  ASSERT_TRUE(write_frame(first, "one", "first").has_value());
  ASSERT_TRUE(write_frame(second, "", "second").has_value());
  // With the deadline already passed, the wait is 0, so only connections already queued are taken.
  // Each call takes one, and the frame comes back raw, with its reply prefix line included.
  const auto past = platform::clock::mono_now() - 50ms;
  EXPECT_EQ(l.blocking_until(past), std::optional<std::string>("__REPLY_TO__:one\nfirst\n"));
  EXPECT_EQ(l.blocking_until(past), std::optional<std::string>("second\n"));
  // The third call finds no connection left and returns nullopt.
  EXPECT_EQ(l.blocking_until(past), std::nullopt);
}

TEST_F(ListenerTest, BadPeersGiveNothingAndLeaveTheListenerUsable) {
  const struct {
    const char* name;
    std::string bytes;
    bool close;
  } cases[] = {
      {"connects and sends nothing", "", false},
      {"stalls in the header", std::string("\0\0", 2), false},
      {"stalls mid-payload", header(10) + "abc", false},
      {"closes after two header bytes", std::string("\0\0", 2), true},
      {"too large", header(MAX_FRAME_LEN + 1), false},
      {"invalid UTF-8", header(2) + "\xc3\x28", true},
  };
  auto l = bind("alpha");
  for (const auto& c : cases) {
    auto bad = client_of("alpha");
    ASSERT_TRUE(bad.write_all(c.bytes).has_value());
    if (c.close) bad = Socket();
    // Called as if long ago: the read bound has run out, so a stalled peer is given up on
    // at once instead of after the bound.
    const auto then = long_ago();
    EXPECT_EQ(l.blocking_until(then + 2s, then), std::nullopt) << c.name;

    // After each bad peer, a good one must still be served, which shows the failure affected only
    // that connection.
    auto good = client_of("alpha");
    ASSERT_TRUE(write_frame(good, "", c.name).has_value());
    good = Socket();
    EXPECT_EQ(l.blocking_until(platform::clock::mono_now() + 2s),
              std::optional<std::string>(std::string(c.name) + "\n"))
        << c.name;
  }
}

TEST_F(ListenerTest, DropUnregistersAndMarksTheRecordBusy) {
  // The record is written after bind, so the listener's drop at the end of the block is what
  // rewrites it.
  const auto info = types::InfoJson::new_("alpha", "listen", 4242, "s-1", types::PerchState::Listener, 77);
  {
    auto l = bind("alpha");
    ASSERT_TRUE(platform::fs::create_dir_all(l.info_path().parent_path()).has_value());
    ASSERT_TRUE(platform::fs::write_file(l.info_path(), types::serialize_info_json(info)).has_value());
  }
  EXPECT_EQ(row("alpha"), std::nullopt);
  auto text = platform::fs::read_text(common::kivery::info_file("alpha"));
  ASSERT_TRUE(text.has_value());
  auto after = types::deserialize_info_json(*text);
  ASSERT_TRUE(after.has_value());
  // Every field survives the drop except pid, which becomes the text "BUSY".
  auto want = info;
  want.pid = types::PidText{"BUSY"};
  EXPECT_EQ(*after, want);
}

TEST_F(ListenerTest, DropLeavesAMissingOrUnparsableRecordAlone) {
  const auto info_path = common::kivery::info_file("alpha");
  { auto l = bind("alpha"); }
  EXPECT_EQ(row("alpha"), std::nullopt);
  EXPECT_FALSE(platform::fs::exists(info_path));
  EXPECT_FALSE(platform::fs::exists(info_path.parent_path()));

  ASSERT_TRUE(platform::fs::create_dir_all(info_path.parent_path()).has_value());
  // A record that does not parse is left byte for byte as it was.
  ASSERT_TRUE(platform::fs::write_file(info_path, "{\"pid\": 42").has_value());
  { auto l = bind("alpha"); }
  EXPECT_EQ(row("alpha"), std::nullopt);
  EXPECT_EQ(platform::fs::read_text(info_path).value_or(""), "{\"pid\": 42");
}

// A record that cannot be read is left alone at once; the drop still removes the row.
TEST_F(ListenerTest, DropReturnsAtOnceWhenTheRecordIsNoRegularFile) {
  const auto info_path = common::kivery::info_file("alpha");
  ASSERT_TRUE(platform::fs::create_dir_all(info_path.parent_path()).has_value());
  for (const auto kind : hostile::ALL) {
    hostile::plant(kind, info_path);
    EXPECT_EQ(hostile::run_guarded([] {
                { auto l = bind("alpha"); }
                return !row("alpha").has_value();
              }),
              "ok")
        << hostile::name(kind);
    // The planted thing is left in place: the oversized case remains a regular file and every
    // other kind remains a non-regular entry.
    EXPECT_EQ(platform::fs::metadata(info_path)->kind,
              kind == hostile::Kind::oversized ? platform::fs::Kind::file : platform::fs::Kind::other)
        << hostile::name(kind);
  }
}

// A link in the record's place is read (reads follow links) but never written through:
// the file it points at keeps its bytes; the row goes all the same.
TEST_F(ListenerTest, DropNeverWritesThroughALinkAtTheRecord) {
  const auto info_path = common::kivery::info_file("alpha");
  ASSERT_TRUE(platform::fs::create_dir_all(info_path.parent_path()).has_value());
  const auto outside = tmp_.path() / "precious.json";
  const std::string record = types::serialize_info_json(
      types::InfoJson::new_("alpha", "listen", 4242, "s-1", types::PerchState::Listener, 77));
  ASSERT_TRUE(platform::fs::write_file(outside, record).has_value());
  std::filesystem::create_symlink(outside, info_path);
  { auto l = bind("alpha"); }
  EXPECT_EQ(row("alpha"), std::nullopt);
  EXPECT_EQ(platform::fs::read_text(outside).value_or("<unreadable>"), record);
  EXPECT_TRUE(std::filesystem::is_symlink(info_path));
}

TEST_F(ListenerTest, TwoListenersUnderOneIdShareOneRow) {
  std::optional<Listener> first(bind("alpha"));
  const auto row_of_first = row("alpha");
  std::optional<Listener> second(bind("alpha"));
  // The second bind overwrites the row of the first under the same id.
  EXPECT_NE(row("alpha"), row_of_first);  // the later bind replaced the row
  first.reset();                          // dropping either removes it
  EXPECT_EQ(row("alpha"), std::nullopt);
}

TEST_F(ListenerTest, MovedFromListenerDropsNothing) {
  std::optional<Listener> source(bind("alpha"));
  // After the move, the source holds nothing, so destroying it leaves the row that the target now
  // owns.
  Listener target = std::move(*source);
  source.reset();
  EXPECT_TRUE(row("alpha").has_value());

  // Assigning over a bound listener drops the one it held.
  Listener other = bind("beta");
  // Move assignment first drops what target held (alpha's row) and then takes over beta's.
  target = std::move(other);
  EXPECT_EQ(row("alpha"), std::nullopt);
  EXPECT_TRUE(row("beta").has_value());
  EXPECT_EQ(target.id(), "beta");
}

}  // namespace
