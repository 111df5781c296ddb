/*
 * Runs watch actions through a Sink over a library built by ScanTest, and checks what each outcome
 * reports as ran, gone and deferred after files were removed, added or made unlistable. The
 * SinkTest cases start from two photos the library already has on record. The last test uses no
 * Sink: it starts the library's own watcher on the system clock and waits on a condition variable
 * for the scan observer's report.
 */
#include <condition_variable>

#include "qor/library/core/sink.hpp"
#include "scan_fixture.hpp"

using namespace library_test;
namespace watch = qor_library::watch;

namespace {

class SinkTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    put("Sam/a.png", picture_bytes(1));
    put("Sam/b.png", picture_bytes(2));
    open_settled();
    sink.emplace(*lib);
  }
  // Empty until SetUp has opened the library, since a Sink is built from *lib.
  std::optional<Sink> sink;
};

TEST_F(SinkTest, OnlyFilesThisActionFoundGoneAreGivenBack) {
  fs::remove(library / "Sam/a.png");
  clock->advance(std::chrono::seconds(1));
  auto first = sink->run(watch::Scan{{"Sam"}});
  EXPECT_TRUE(first.ran);
  EXPECT_EQ(first.gone, watch::Paths{"Sam/a.png"});

  // a.png is still gone, but was so before this action began.
  fs::remove(library / "Sam/b.png");
  clock->advance(std::chrono::seconds(1));
  auto second = sink->run(watch::Rescan{});
  EXPECT_TRUE(second.ran);
  EXPECT_EQ(second.gone, watch::Paths{"Sam/b.png"});

  // Nothing found gone: nothing asked of the index.
  auto third = sink->run(watch::Rescan{});
  EXPECT_TRUE(third.ran);
  EXPECT_TRUE(third.gone.empty());
}

TEST_F(SinkTest, FilesStillBeingWrittenComeBackAsDeferred) {
  // A modification time only 100 ms behind the clock makes the file count as still being written.
  set_mtime(put("Sam/c.png", picture_bytes(3)), static_cast<std::int64_t>(clock->wall_ms()) - 100);
  auto outcome = sink->run(watch::Scan{{"Sam/c.png"}});
  EXPECT_TRUE(outcome.ran);
  EXPECT_EQ(outcome.deferred, watch::Paths{"Sam/c.png"});
}

TEST_F(SinkTest, AnIncompleteListingAndTheHiddenFolderActionGiveTheEmptyOutcome) {
  fs::remove(library / "Sam/a.png");
  *unreadable = true;
  for (const watch::Action& action :
       std::vector<watch::Action>{watch::Rescan{}, watch::HiddenFolderGone{}}) {
    SCOPED_TRACE(watch::describe(action));
    auto outcome = sink->run(action);
    EXPECT_FALSE(outcome.ran);
    EXPECT_TRUE(outcome.gone.empty());
    EXPECT_TRUE(outcome.deferred.empty());
  }
  // a.png is off the disk, yet both rows keep state 1: a listing that could not be read is no
  // proof that a file is gone.
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE state = 1"), "2\n");
}

TEST_F(SinkTest, TheRetryActionCarriesOutWaitingRenames) {
  const auto phone = device(9);
  inputs.devices = {{sam, phone, "Old", {1, 0, std::vector<std::uint8_t>(32, 0)}}};
  fs::create_directories(library / "Sam/Old");
  ASSERT_TRUE(lib->set_folders(inputs));
  auto renamed = inputs;
  renamed.devices[0].name = "New";
  {
    // A scan or another folder application holds the lock: the move waits.
    auto busy = lib->lock_maintenance();
    EXPECT_FALSE(lib->set_folders(renamed));
  }
  EXPECT_TRUE(sink->rename_waiting());
  // The block above has ended and with it the lock, so the waiting move can now be made.
  auto outcome = sink->run(watch::RetryRenames{});
  // ran stays false even though the rename is done; the folder checks below are what show the
  // move.
  EXPECT_FALSE(outcome.ran);
  EXPECT_FALSE(sink->rename_waiting());
  EXPECT_TRUE(fs::exists(library / "Sam/New"));
  EXPECT_FALSE(fs::exists(library / "Sam/Old"));
}

// The real watcher on the real folder, started as the engine starts it.
TEST_F(ScanTest, TheWatcherStartsWithAFullScan) {
  // An old time, so that the file is not put off as still being written under the real clock.
  set_mtime(put("Sam/a.png", picture_bytes(1)), 1'700'000'000'000);
  LibraryConfig c = scan_config();
  c.clock = qor_clock::SystemClock::shared();
  open_library(std::move(c));
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> rebuilt;
  // Set before the watcher starts, so the first report cannot be missed. The lambda refers to
  // locals of this test, so it must not be called once they are gone.
  lib->set_scan_observer(
      std::make_shared<const std::function<void(const qor_library::scan::ScanReport&, bool)>>(
          [&](const qor_library::scan::ScanReport&, bool rebuild) {
            std::lock_guard lock(mu);
            rebuilt = rebuild;
            cv.notify_all();
          }));
  auto watcher = lib->start_watcher_and_scan(false);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().debug();
  {
    std::unique_lock lock(mu);
    // The predicate also covers a report that came before this wait began. Without a report the
    // test fails after 30 seconds instead of hanging.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return rebuilt.has_value(); }));
    EXPECT_TRUE(*rebuilt);
  }
  watcher->stop();
  EXPECT_EQ(sql("SELECT rel_path FROM files"), "Sam/a.png\n");
}

}  // namespace
