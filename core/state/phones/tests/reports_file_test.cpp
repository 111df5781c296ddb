// The reports file: saving, loading, failures, and an independent reader
// and writer (python3-cbor2).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "fixture.hpp"
#include "qor/cbor/value.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace phones_test {
namespace {

namespace fs = std::filesystem;
using qor_files::SafeFs;

const DeviceId kA = device(0x11);
const DeviceId kB = device(0x22);

// The same count for each device asked about, so a test can tell by the number alone whether a
// kept value came from this counter.
KeptCount kept_of(std::optional<std::uint64_t> n) {
  return std::make_shared<const std::function<std::optional<std::uint64_t>(const DeviceId&)>>(
      [n](const DeviceId&) { return n; });
}

class ReportsFile : public ::testing::Test {
 protected:
  // The cache folder must be there before a test writes the reports file itself, which several do
  // ahead of the first save. The log capture is one object shared by the tests, so it is cleared
  // for the counts of messages to start at zero.
  void SetUp() override {
    fs::create_directories(paths.cache);
    qor_testkit::LogCapture::get().clear();
  }

  ReportsHome home(KeptCount kept = nullptr) {
    return ReportsHome::of(paths, sfs, std::move(kept));
  }
  std::string file_bytes() const { return qor_testkit::read_file(paths.cache / kReportsFileName); }
  // Puts chosen contents in place without going through Phones, so a load can be tested apart from
  // a save.
  void write_bytes(const qor_cbor::Value& v) {
    const auto b = v.encode();
    qor_testkit::write_file(paths.cache / kReportsFileName, std::string(b.begin(), b.end()));
  }
  // The mode goes into the command unquoted and so has to be one plain word; both paths are quoted
  // and may hold spaces.
  static qor_testkit::CommandResult python(const std::string& mode, const fs::path& file) {
    return qor_testkit::run_command(
        "/usr/bin/python3 '" + std::string(qor_testing::source_dir() + "/core/state/phones/data") +
        "/cbor2_reports.py' " + mode + " '" + file.string() + "'");
  }

  // Two phones with reports: A finished a backup, B only reported.
  void two_phones(Sessions& s) {
    s.play(kA, 1, ev::Opened{});
    s.play(kA, 1, ev::Stats{stats_with(70, 30)});
    // The close turns 70 stored and 30 to copy into 100 and 0, and gives A a last backup time.
    s.play(kA, 1, closed(0, 30));
    s.play(kB, 2, ev::Opened{});
    // B's session is left open on purpose: with no close there is no last backup, yet its stats
    // reach the file, because a stats report saves without waiting for the end of a session.
    s.play(kB, 2, ev::Stats{stats_with(5, 1)});
  }

  // The order of these members matters: `paths` is built from `dir` and `sfs` from `clock`, and
  // members are initialised in the order they are declared.
  qor_testkit::TempDir dir{"qor-phones"};
  qor_library::qordir::QorPaths paths{dir.path()};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  SafeFs sfs = SafeFs::make(clock);
};

TEST_F(ReportsFile, SaveThenLoadGivesBackStatsLastBackupAndKept) {
  // With `false` the saves are done by the time `play` returns, so the tests can read the file
  // straight afterwards.
  Sessions s(false);
  // Loading comes first even though no file exists yet, since it also gives the phones the home
  // they save to.
  s.phones.load(home(kept_of(100)));
  two_phones(s);
  const PhoneLive a = s.phones.get(kA);
  ASSERT_EQ(a.stats->to_copy, 0u);
  ASSERT_TRUE(a.last_backup_ms);

  Phones fresh;
  // This home has no kept counter, so the 100 expected below can only have come from the file.
  fresh.load(home());
  const PhoneLive a2 = fresh.get(kA);
  EXPECT_EQ(a2.stats, a.stats);
  EXPECT_EQ(a2.last_backup_ms, a.last_backup_ms);
  EXPECT_EQ(a2.kept, 100u);
  EXPECT_EQ(a2.open_sessions, 0u);
  EXPECT_FALSE(a2.progress);
  const PhoneLive b2 = fresh.get(kB);
  EXPECT_EQ(b2.stats, stats_with(5, 1));
  EXPECT_FALSE(b2.last_backup_ms);
  // B's session was still open when its stats were saved; open sessions do not travel through the
  // file.
  EXPECT_FALSE(fresh.any_sending());
}

TEST_F(ReportsFile, IndependentReaderSeesCanonicalCbor) {
  if (!qor_testkit::have_tool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  Sessions s(false);
  s.phones.load(home(kept_of(100)));
  two_phones(s);
  auto r = python("check", paths.cache / kReportsFileName);
  // The devices print as decimal bytes, 0x11 as 17 and 0x22 as 34. B's entry has no key 3 at all
  // rather than a null there, because no backup of it ended.
  ASSERT_EQ(r.status, 0) << r.err;
  // Device byte, entry keys, stored, to_copy, last backup, kept.
  EXPECT_EQ(r.out, "17 [1, 2, 3, 4] 100 0 " + std::to_string(s.now_ms()) +
                       " 100\n"
                       "34 [1, 2, 4] 5 1 None 100\n");
}

TEST_F(ReportsFile, IndependentWriterIsRead) {
  if (!qor_testkit::have_tool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  auto r = python("make", paths.cache / kReportsFileName);
  ASSERT_EQ(r.status, 0) << r.err;
  Phones phones;
  phones.load(home());
  const PhoneLive a = phones.get(kA);
  ASSERT_TRUE(a.stats);
  EXPECT_EQ(a.stats->to_copy, 30u);
  // {1: 4, "x": 2, 2: -1}: only the pair of unsigned numbers is kept.
  EXPECT_EQ(a.stats->left_out, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}}));
  EXPECT_EQ(a.last_backup_ms, 1'780'000'000'000);
  EXPECT_EQ(a.kept, 69u);
  // A last backup beyond the signed 64-bit range is not a time.
  const PhoneLive b = phones.get(kB);
  // The entry survives its bad time: the one field is dropped and the stats beside it are still
  // read.
  ASSERT_TRUE(b.stats);
  EXPECT_FALSE(b.last_backup_ms);
  EXPECT_FALSE(b.kept);
}

TEST_F(ReportsFile, UnusableFilesLoadAsEmpty) {
  // A well-formed entry, so that the version or the missing last byte is what makes the first two
  // files unusable. Under version 1 and uncut, A's stats would load and the check would fail.
  const qor_cbor::Value entry =
      qor_cbor::Map{}.with(1, kA.to_value()).with(2, stats_with(1, 2).to_map());
  const std::pair<std::string, std::string> cases[] = {
      {"version 2",
       [&] {
         auto b =
             qor_cbor::Value(qor_cbor::Map{}.with(1, 2).with(2, qor_cbor::Value::array({entry})))
                 .encode();
         return std::string(b.begin(), b.end());
       }()},
      {"truncated",
       [&] {
         auto b =
             qor_cbor::Value(qor_cbor::Map{}.with(1, 1).with(2, qor_cbor::Value::array({entry})))
                 .encode();
         return std::string(b.begin(), b.end() - 1);
       }()},
      {"garbage", "not cbor at all"},
  };
  for (const auto& [name, bytes] : cases) {
    qor_testkit::write_file(paths.cache / kReportsFileName, bytes);
    // A new object for each case, so nothing left from an earlier load can decide the result.
    Phones phones;
    phones.load(home());
    EXPECT_FALSE(phones.get(kA).stats) << name;
  }
  // A missing file counts as empty too; the last case's file has to be removed first.
  Phones none;
  fs::remove(paths.cache / kReportsFileName);
  none.load(home());
  EXPECT_FALSE(none.get(kA).stats);
}

TEST_F(ReportsFile, LoadKeepsThePhonesSendingNow) {
  // Entry keys: 1 the device, 2 the stats, 3 the last backup in milliseconds, 4 the kept count.
  // A's entry has no kept count, B's has all four.
  write_bytes(qor_cbor::Map{}.with(1, 1).with(
      2, qor_cbor::Value::array({
             qor_cbor::Map{}.with(1, kA.to_value()).with(2, stats_with(1, 1).to_map()).with(3, 5),
             qor_cbor::Map{}
                 .with(1, kB.to_value())
                 .with(2, stats_with(2, 2).to_map())
                 .with(3, 6)
                 .with(4, 9),
         })));
  // No home is loaded yet, so the events below do not overwrite the file just written.
  Sessions s(false);
  // A is sending with fresh stats; C only was known, and is dropped.
  s.play(kA, 1, ev::Opened{});
  s.play(kA, 1, ev::Stats{stats_with(50, 50)});
  const DeviceId c = device(0x33);
  s.play(c, 2, ev::Opened{});
  s.play(c, 2, ev::Stats{stats_with(3, 3)});
  // The close is what sets C apart from A: with no open session and no entry in the file, nothing
  // holds it through the load.
  s.play(c, 2, closed(std::nullopt));
  s.phones.load(home());
  // For a phone that is sending, the live stats win (50 and 50 over the file's 1 and 1), while the
  // last backup, which the session has not set, is filled in from the file.
  EXPECT_EQ(s.phones.get(kA).stats, stats_with(50, 50));
  EXPECT_EQ(s.phones.get(kA).last_backup_ms, 5);
  EXPECT_EQ(s.phones.get(kA).open_sessions, 1u);
  EXPECT_EQ(s.phones.get(kB).stats, stats_with(2, 2));
  EXPECT_EQ(s.phones.get(kB).kept, 9u);
  EXPECT_FALSE(s.phones.get(c).stats);
}

TEST_F(ReportsFile, ClearCutsTheLinkAndForgetSaves) {
  Sessions s(false);
  s.phones.load(home(kept_of(4)));
  two_phones(s);
  EXPECT_EQ(s.phones.kept_now(kA), 4u);

  s.phones.forget(kB);
  // No `save` is called before this reread: `forget` has to write the file itself, or B would come
  // back at the next start.
  Phones reread;
  reread.load(home());
  EXPECT_TRUE(reread.get(kA).stats);
  EXPECT_FALSE(reread.get(kB).stats);

  // `clear` must not write its empty list over the file. Once the link is cut, new stats and even
  // an explicit `save` leave the bytes alone; otherwise B's 9 and 9 would show up as a difference.
  const std::string before = file_bytes();
  s.phones.clear();
  EXPECT_FALSE(s.phones.kept_now(kA));
  EXPECT_FALSE(s.phones.get(kA).stats);
  s.play(kB, 3, ev::Opened{});
  s.play(kB, 3, ev::Stats{stats_with(9, 9)});
  s.phones.save();
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(ReportsFile, AFailedWriteIsLoggedOnceAndTheNextSaveWritesEverything) {
  // `fetch_sub` returns the value before the subtraction: the first write sees 1 and fails, the
  // next sees 0 and goes through. Other steps do not use up the failure, as the step name is
  // tested first. The hook holds a reference, so the counter is declared before the file system
  // that uses it.
  std::atomic<int> failures{1};
  SafeFs failing =
      sfs.with_step_hook([&](std::string_view step, const fs::path&) -> std::error_code {
        if (step == "write" && failures.fetch_sub(1) > 0)
          return std::make_error_code(std::errc::io_error);
        return {};
      });
  Sessions s(false);
  s.phones.load(ReportsHome::of(paths, failing, nullptr));
  s.play(kA, 1, ev::Opened{});
  s.play(kA, 1, ev::Stats{stats_with(1, 2)});

  auto logged =
      qor_testkit::LogCapture::get().with_message("phone-reports.cbor could not be written");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, qor_applog::Level::Info);
  EXPECT_EQ(logged[0].target, "qor_api::phones");
  // This also shows that the open event alone writes nothing: had it used up the failure, the
  // stats save would have succeeded and left a file.
  EXPECT_FALSE(fs::exists(paths.cache / kReportsFileName));
  EXPECT_EQ(s.phones.get(kA).stats, stats_with(1, 2));

  s.play(kB, 2, ev::Opened{});
  // A save writes the whole list, so B's report also brings A's stats, lost in the failed write,
  // to the disk.
  s.play(kB, 2, ev::Stats{stats_with(3, 4)});
  EXPECT_EQ(
      qor_testkit::LogCapture::get().with_message("phone-reports.cbor could not be written").size(),
      1u);
  Phones reread;
  reread.load(home());
  EXPECT_EQ(reread.get(kA).stats, stats_with(1, 2));
  EXPECT_EQ(reread.get(kB).stats, stats_with(3, 4));
}

TEST_F(ReportsFile, SaveSoonRunsOnTheBlockingPool) {
  {
    // Here the saves are queued instead of done inside `play`. The inner block ends the sessions
    // before the file is read, so the queued saves are finished by then.
    Sessions s;
    s.phones.load(home());
    s.play(kA, 1, ev::Opened{});
    s.play(kA, 1, ev::Stats{stats_with(1, 2)});
    // The loop's blocking pool finishes its queued saves as the loop goes.
  }
  Phones reread;
  reread.load(home());
  EXPECT_EQ(reread.get(kA).stats, stats_with(1, 2));
}

}  // namespace
}  // namespace phones_test
