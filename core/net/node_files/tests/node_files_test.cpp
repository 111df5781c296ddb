// addresses.cbor and path-counters.cbor in a real library: silent reads of
// missing or damaged files, writes only when needed, failures logged, the
// day's line of the ledger task on the test clock, and an independent
// reader (python3-cbor2).

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "library_fixture.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"

namespace node_files_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qor_net::node_files;
using library_test::device;
using qor_net::addrbook::SocketAddr;
using qor_net::pathcount::DayCount;
using qor_net::pathcount::kDayMs;
using qor_net::pathcount::PathKind;

constexpr std::uint64_t kDay = 20513;  // 2026-03-01 UTC
constexpr std::string_view kDayLine =
    "connections on UTC day 20513: sessions direct 3, relayed 0, mixed 1; bytes direct 30, "
    "relayed 0";

class NodeFiles : public library_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto c = config();
    c.seams.files = [this](std::string_view step, const fs::path& file) -> std::error_code {
      if (step != "write") return {};
      const auto name = file.filename().string();
      for (const auto& f : {kAddressesFile, kPathCountersFile}) {
        if (name.find(f) == std::string::npos) continue;
        if (failing) return std::make_error_code(std::errc::io_error);
        ++writes;
      }
      return {};
    };
    auto opened = open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().debug();
    lib = std::move(opened->library);
    qor_testkit::LogCapture::get().clear();
  }

  fs::path file(std::string_view name) const { return paths.cache / name; }
  // This module's lines (the library's own threads log beside them).
  static std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : qor_testkit::LogCapture::get().all())
      if (e.target == "qor_api::moving") out.push_back(e.message);
    return out;
  }
  // The day's traffic of one device: 3 direct sessions, 1 mixed, 10 bytes
  // in and 20 out directly.
  static void one_day(PathLedger& ledger, std::uint64_t wall_ms) {
    for (int i = 0; i < 3; ++i) ledger.end_session(device(0x21), wall_ms, PathKind::direct);
    ledger.end_session(device(0x21), wall_ms, PathKind::mixed);
    ledger.add_bytes(device(0x21), wall_ms, false, 10, 20);
  }
  static AddressBook two_devices(std::uint64_t now) {
    AddressBook book;
    book.learn(device(0x21), SocketAddr::v4({192, 168, 1, 7}, 4433), 2, now);
    book.learn(device(0x21), SocketAddr::v4({10, 0, 0, 7}, 4433), 1, now);
    book.success(device(0x21), SocketAddr::v4({10, 0, 0, 7}, 4433), now);
    book.learn(device(0x42), SocketAddr::v4({172, 16, 0, 9}, 5000), 0, now);
    return book;
  }
  static qor_testkit::CommandResult python(const std::string& kind, const fs::path& f) {
    return qor_testkit::run_command("/usr/bin/python3 '" +
                                    qor_testing::path("QOR_NODE_FILES_CHECK") + "' " + kind + " '" +
                                    f.string() + "'");
  }

  std::optional<Library> lib;
  std::atomic<int> writes{0};
  std::atomic<bool> failing{false};
};

TEST(PathDayLine, GivesTheDaysFiguresWithSaturatingByteSums) {
  DayCount c;
  c.sessions_direct = 3;
  c.sessions_mixed = 1;
  c.direct_received = 10;
  c.direct_sent = 20;
  EXPECT_EQ(path_day_line(kDay, c), kDayLine);
  EXPECT_EQ(kDay, 1'772'323'200'000 / kDayMs);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  c.relayed_received = kMax;
  c.relayed_sent = 2;
  c.sessions_relayed = 12'345'678;
  EXPECT_EQ(path_day_line(0, c),
            "connections on UTC day 0: sessions direct 3, relayed 12345678, mixed 1; bytes "
            "direct 30, relayed 18446744073709551615");
}

TEST_F(NodeFiles, MissingOrDamagedFilesReadAsNoneSilently) {
  EXPECT_FALSE(load_addresses(*lib));
  EXPECT_FALSE(load_path_ledger(*lib));
  const std::string damaged[] = {"", "\xa2\x01", "not cbor at all", std::string("\xa1\x01\x02", 3),
                                 std::string("\xa2\x01\x02\x02\x80", 5)};
  for (const auto& bytes : damaged) {
    qor_testkit::write_file(file(kAddressesFile), bytes);
    qor_testkit::write_file(file(kPathCountersFile), bytes);
    EXPECT_FALSE(load_addresses(*lib));
    EXPECT_FALSE(load_path_ledger(*lib));
  }
  // A folder in the file's place cannot be read either.
  fs::remove(file(kAddressesFile));
  fs::create_directory(file(kAddressesFile));
  EXPECT_FALSE(load_addresses(*lib));
  EXPECT_EQ(messages(), std::vector<std::string>{});
  EXPECT_EQ(writes, 0);
}

TEST_F(NodeFiles, WhatIsSavedLoadsBack) {
  const std::uint64_t now = clock->wall_ms();
  const AddressBook book = two_devices(now);
  save_addresses(*lib, book);
  EXPECT_EQ(load_addresses(*lib), book);

  PathLedger ledger;
  one_day(ledger, now);
  ledger.touch(device(0x42), now);
  save_path_ledger(*lib, ledger);
  auto loaded = load_path_ledger(*lib);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->days(), ledger.days());
  EXPECT_EQ(loaded->contacts(), ledger.contacts());
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(NodeFiles, OnlyAChangedLedgerIsSavedAtQuitButARestartSavesAnyway) {
  PathLedger ledger;
  (void)ledger.take_dirty();
  save_path_ledger_if_dirty(*lib, ledger);
  EXPECT_FALSE(fs::exists(file(kPathCountersFile)));
  EXPECT_EQ(writes, 0);

  one_day(ledger, clock->wall_ms());
  save_path_ledger_if_dirty(*lib, ledger);
  EXPECT_EQ(writes, 1);
  save_path_ledger_if_dirty(*lib, ledger);
  EXPECT_EQ(writes, 1);
  // The restart of the node.
  save_path_ledger(*lib, ledger);
  EXPECT_EQ(writes, 2);
}

TEST_F(NodeFiles, AFailedWriteIsLoggedAndNothingElseHappens) {
  failing = true;
  save_addresses(*lib, two_devices(clock->wall_ms()));
  PathLedger ledger;
  one_day(ledger, clock->wall_ms());
  save_path_ledger_if_dirty(*lib, ledger);
  const auto a = logged("addresses.cbor could not be written");
  const auto p = logged("path-counters.cbor could not be written");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(a[0].fields.contains("error"));
  EXPECT_TRUE(p[0].fields.contains("error"));
  EXPECT_FALSE(fs::exists(file(kAddressesFile)));
  // The flag was taken: the ledger waits for its next change.
  failing = false;
  save_path_ledger_if_dirty(*lib, ledger);
  EXPECT_EQ(writes, 0);
  one_day(ledger, clock->wall_ms());
  save_path_ledger_if_dirty(*lib, ledger);
  EXPECT_EQ(writes, 1);
}

TEST_F(NodeFiles, TheTaskLogsEachFinishedDayOnceAndSavesOnlyChanges) {
  // The task's clock is its own: the library's threads wait on the
  // fixture's clock too, so only here does a listener mean the task sleeps.
  // 23:58:30 on 2026-03-01.
  auto ticks = qor_clock::ManualClock::shared(kDay * kDayMs + kDayMs - 90'000);
  PathLedger ledger;
  one_day(ledger, ticks->wall_ms());
  std::atomic<bool> alive{true};
  LedgerHolder holder = [&]() -> std::optional<std::pair<Library, PathLedger>> {
    if (!alive) return std::nullopt;
    return std::pair<Library, PathLedger>{*lib, ledger};
  };
  qor_async::TestLoop loop;
  auto task = qor_async::spawn(loop.ex(), run_path_ledger_over(holder, ticks));
  // A save finishes on the blocking pool: a tick is over once the task
  // sleeps again (or has ended).
  const auto tick = [&](std::chrono::nanoseconds d) {
    ticks->advance(d);
    for (int i = 0; i < 20'000; ++i) {
      loop.drain();
      if (task.is_finished() || ticks->listener_count() > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the ledger task neither slept again nor ended";
  };
  const auto day_lines = [] {
    std::vector<std::string> out;
    for (auto m : messages())
      if (m.starts_with("connections on UTC day")) out.push_back(m);
    qor_testkit::LogCapture::get().clear();
    return out;
  };

  loop.drain();
  tick(59s);
  EXPECT_EQ(writes, 0);
  // The first tick, still on the 1st: the day before is handed out, with
  // nothing on it; the changed ledger is saved.
  tick(1s);
  EXPECT_EQ(day_lines(), std::vector<std::string>{
                             "connections on UTC day 20512: sessions direct 0, relayed 0, mixed 0; "
                             "bytes direct 0, relayed 0"});
  EXPECT_EQ(writes, 1);
  // The first tick of the 2nd logs the 1st once; the ledger did not change.
  tick(60s);
  EXPECT_EQ(day_lines(), std::vector<std::string>{std::string(kDayLine)});
  EXPECT_EQ(writes, 1);
  for (int i = 0; i < 5; ++i) tick(60s);
  EXPECT_EQ(day_lines(), std::vector<std::string>{});
  EXPECT_EQ(writes, 1);

  // A failing save is logged and the task goes on.
  failing = true;
  one_day(ledger, ticks->wall_ms());
  tick(60s);
  EXPECT_EQ(logged("path-counters.cbor could not be written").size(), 1u);
  failing = false;
  one_day(ledger, ticks->wall_ms());
  tick(60s);
  EXPECT_EQ(writes, 2);
  EXPECT_FALSE(task.is_finished());

  // Gone node or library: the next tick ends the task, without a write.
  alive = false;
  one_day(ledger, ticks->wall_ms());
  tick(60s);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(writes, 2);
}

TEST_F(NodeFiles, WithoutANodeTheTaskEndsAtItsFirstTick) {
  qor_async::TestLoop loop;
  auto task = qor_async::spawn(loop.ex(),
                               run_path_ledger(qor_net::node::WeakNode{}, lib->downgrade(), clock));
  loop.drain();
  clock->advance(59s);
  loop.drain();
  EXPECT_FALSE(task.is_finished());
  clock->advance(1s);
  loop.drain();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(writes, 0);
}

TEST_F(NodeFiles, IndependentReaderSeesCanonicalCbor) {
  if (!qor_testkit::have_tool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  const std::uint64_t now = clock->wall_ms();
  save_addresses(*lib, two_devices(now));
  PathLedger ledger;
  one_day(ledger, now);
  ledger.touch(device(0x42), now);
  (void)ledger.take_day_to_log(now);
  save_path_ledger(*lib, ledger);

  auto a = python("addresses", file(kAddressesFile));
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "33 192.168.1.7:4433 10.0.0.7:4433\n66 172.16.0.9:5000\n");
  auto c = python("counters", file(kPathCountersFile));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "33 " + std::to_string(now / kDayMs) + " 3 0 1 10 20 0 0\n");
}

}  // namespace
}  // namespace node_files_test
