// The qor-relay program as its operator runs it: its first line names the
// port, links are logged, SIGHUP reads the allow list again, SIGTERM ends
// it cleanly.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "client.hpp"
#include "qor/async/runtime.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/certificate.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/process.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_relay {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::device_id;
using test::First;
using test::join;
using test::next_frame;
using test::seed_of;

// The program under test, its log in the given file.
class Relay : public qor_testkit::Process {
 public:
  Relay(std::vector<std::string> args, const fs::path& log)
      : Process(qor_testing::path("QOR_RELAY_BIN"), std::move(args), log) {}
};

// Gives each test its own directory with a certificate and key, and clients that trust that
// certificate. The relay and the joined client are locals of the test body, so they are gone
// before the runtime and directory here are destroyed.
class RelayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
    ASSERT_EQ(qor_testkit::make_certificate(dir.path(), "relay", "IP:127.0.0.1"), "");
    trust = *ClientTrust::load(dir.path() / "relay.pem");
  }
  // Port 0 lets the system pick a free port, so a test must read the real one from the log. Keep
  // the order: a later test replaces element 5, the key's path.
  std::vector<std::string> args() const {
    return {"--listen", "127.0.0.1:0",
            "--cert",   (dir.path() / "relay.pem").string(),
            "--key",    (dir.path() / "relay.key").string()};
  }
  std::string log() const { return qor_testkit::read_file(dir.path() / "relay.log"); }
  // Waits (in real time: the program runs on its own clock) for a line of
  // the log that matches; its match.
  std::optional<std::smatch> line(const std::string& pattern) {
    const std::regex re(pattern);
    std::optional<std::smatch> found;
    (void)qor_testkit::eventually(
        [&] {
          // A `smatch` holds iterators into the string searched, so the log is kept in a member
          // and not in a temporary. A returned match is good only until the next call of `line`
          // assigns `text` again; take what you need from it first.
          text = log();
          std::smatch m;
          // The whole log is searched on each try, so a line written before the call matches as
          // well.
          if (!std::regex_search(text, m, re)) return false;
          found = m;
          return true;
        },
        std::chrono::seconds(60));
    return found;
  }

  qor_testkit::TempDir dir;
  qor_async::Runtime rt{{.workers = 1}};
  std::shared_ptr<const ClientTrust> trust;
  std::string text;
};

TEST_F(RelayProgram, NamesItsPortLogsLinksReadsTheListOnSighupAndEndsOnSigterm) {
  const auto list = dir.path() / "allow.txt";
  qor_testkit::write_file(list, fmt::format("{}\n{}\n", device_id(1), device_id(2)));
  auto a = args();
  a.insert(a.end(), {"--allow", list.string()});
  Relay relay(a, dir.path() / "relay.log");
  ASSERT_TRUE(relay.spawned());
  const auto listening = line(R"(Z listening on 127\.0\.0\.1:(\d+)\n)");
  ASSERT_TRUE(listening) << log();
  const auto port = static_cast<std::uint16_t>(std::stoi((*listening)[1].str()));

  auto joined = rt.block_on(join(port, trust, seed_of(2), First::proof));
  // Two layers are checked: what `block_on` hands back, then the `expected` that `join` returned.
  // `b` refers into `joined`.
  ASSERT_TRUE(joined && *joined) << log();
  Client& b = **joined;
  // `join` sends the proof but does not read the answer, so the acceptance is still the first
  // frame to come.
  EXPECT_EQ(*rt.block_on(next_frame(&b)), Frame(Accepted{}));
  // The leading newline makes the timestamp start a line. Doubled braces are for `fmt`, which
  // turns `\d{{4}}` into the regex `\d{4}`.
  EXPECT_TRUE(line(fmt::format(R"(\n\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{{3}}Z admitted key={} )"
                               R"(remote=127\.0\.0\.1:\d+\n)",
                               device_id(2))))
      << log();

  // The list must be rewritten before the signal, since the signal is what makes the relay read
  // it. Device 2, whose link is open, is now left out.
  qor_testkit::write_file(list, device_id(1) + "\n");
  relay.signal(SIGHUP);
  EXPECT_TRUE(line("allow list read again: 1 device\\(s\\)")) << log();
  // The outer `*` unwraps `block_on`; the empty optional inside means the link ended with no
  // further frame.
  EXPECT_EQ(*rt.block_on(next_frame(&b)), std::nullopt);
  EXPECT_TRUE(
      line(fmt::format("ended key={} remote=127\\.0\\.0\\.1:\\d+ reason=\"not_allowed\" "
                       "in=\\d+ out=\\d+ dropped=0",
                       device_id(2))))
      << log();

  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0) << log();
  // The dot does not match a newline, so the "stopped" line has to follow the "stopping" line
  // directly.
  EXPECT_TRUE(line("stopping on SIGTERM\n.*Z stopped\n$")) << log();
}

// Clients written from PROTOCOL.md alone, in another language on another TLS
// library, get what the protocol promises.
TEST_F(RelayProgram, ClientsOfAnotherMakeTradeAPacketAndABadProofIsRefused) {
  // The shell's exit status tells whether both Python modules can be imported; the redirection
  // keeps the import error out of the test's output.
  if (std::system("/usr/bin/python3 -c 'import OpenSSL, nacl' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-openssl or python3-nacl is not installed";
  Relay relay(args(), dir.path() / "relay.log");
  ASSERT_TRUE(relay.spawned());
  const auto listening = line(R"(Z listening on 127\.0\.0\.1:(\d+)\n)");
  ASSERT_TRUE(listening) << log();
  const auto r = qor_testkit::run_command(
      fmt::format("/usr/bin/python3 '{}' {} '{}'", qor_testing::path("QOR_RELAY_CLIENTS_PY"),
                  (*listening)[1].str(), (dir.path() / "relay.pem").string()));
  EXPECT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(r.out, "ok\n");
  // The log shows a dash in place of the key for a link refused over its proof.
  EXPECT_TRUE(line(R"(refused key=- remote=127\.0\.0\.1:\d+ reason="bad_proof")")) << log();
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0) << log();
}

TEST_F(RelayProgram, WhatKeepsItFromStartingIsSaid) {
  auto a = args();
  a[5] = (dir.path() / "missing.key").string();
  Relay relay(a, dir.path() / "relay.log");
  ASSERT_TRUE(relay.spawned());
  // A failed start exits with 1, while bad usage below exits with 2. The process has ended once
  // `wait` returns, so the log is read directly without polling through `line`.
  EXPECT_EQ(relay.wait(), 1);
  EXPECT_NE(log().find("cannot start: "), std::string::npos) << log();
  EXPECT_NE(log().find("missing.key"), std::string::npos) << log();

  Relay usage({"--listen", "nowhere"}, dir.path() / "relay.log");
  ASSERT_TRUE(usage.spawned());
  EXPECT_EQ(usage.wait(), 2);
  EXPECT_NE(log().find("--cert is required"), std::string::npos) << log();
}

}  // namespace
}  // namespace qor_relay
