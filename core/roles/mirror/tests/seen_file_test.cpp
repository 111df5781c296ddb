// mirrors-seen.cbor: what is remembered across runs and what is not, bad
// files, failing and held writes, and an independent reader
// (python3-cbor2).

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "home_fixture.hpp"
#include "qor/cbor/value.hpp"
#include "qor/roles/seen/mirror_seen.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace computer_mirror_test {
namespace {

namespace fs = std::filesystem;
using qor_files::SafeFs;
namespace seen = qor_roles::seen;

// Upper bound in real time for each wait on another thread, so a write that does not come cannot
// hang the run for good.
constexpr auto kGiveUp = std::chrono::seconds(60);

// Counts the durable writes, fails them while asked to, and holds them at a
// gate while it is shut.
struct Writes {
  // Guards the counters and both switches, since saves may run on other threads than the test.
  std::mutex mu;
  std::condition_variable cv;
  // started counts the writes let through, inside those in the hook at this moment, and
  // most_inside the highest inside has been. If two saves ever overlapped, it would read 2.
  int started = 0, inside = 0, most_inside = 0;
  bool fail = false, shut = false;

  // The hook acts at the "write" step and lets the others pass. It keeps a pointer to this object,
  // so Writes must outlive the file access it is given to.
  SafeFs::StepHook hook() {
    return [this](std::string_view step, const fs::path&) -> std::error_code {
      if (step != "write") return {};
      std::unique_lock lock(mu);
      // A failed write leaves before it is counted, so count() tells only of writes that were let
      // through.
      if (fail) return std::make_error_code(std::errc::io_error);
      ++started;
      most_inside = std::max(most_inside, ++inside);
      cv.notify_all();
      // Waiting releases the mutex, so a second save could enter and raise inside. That is what
      // makes an overlap visible while the gate is shut.
      cv.wait_for(lock, kGiveUp, [&] { return !shut; });
      --inside;
      cv.notify_all();
      return {};
    };
  }
  int count() {
    std::lock_guard lock(mu);
    return started;
  }
  // Waits (bounded) until `n` writes have started and none is inside.
  bool wait_done(int n) {
    std::unique_lock lock(mu);
    // Both conditions are needed: inside is also 0 before the first write has begun.
    return cv.wait_for(lock, kGiveUp, [&] { return started >= n && inside == 0; });
  }
};

class MirrorsSeenFile : public ::testing::Test {
 protected:
  // The log capture is shared by all tests of the program, so lines from an earlier test must go
  // first.
  void SetUp() override { qor_testkit::LogCapture::get().clear(); }

  // Each load brings a file access with the counting hook. The time given is what remembered
  // contacts are judged against; by default it is the Home's own clock.
  void load(Home& h, std::optional<std::uint64_t> now = std::nullopt) {
    h.mirrors.load_from(file, SafeFs::make(h.fam.clock).with_step_hook(writes.hook()),
                        now.value_or(h.now()));
  }
  std::vector<seen::Seen> on_disk() const {
    const auto text = qor_testkit::read_file(file);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return seen::from_cbor(bytes).value();
  }
  void put(const std::vector<seen::Seen>& entries) { put_bytes(seen::to_cbor(entries)); }
  void put_bytes(const std::vector<std::uint8_t>& b) {
    qor_testkit::write_file(file, std::string(b.begin(), b.end()));
  }
  // Runs the script on the file, so that the format is read by code that shares nothing with the
  // writer under test. The quotes keep paths with spaces in one piece.
  static qor_testkit::CommandResult python(const std::string& kind, const fs::path& f) {
    return qor_testkit::run_command(
        "/usr/bin/python3 '" + std::string(qor_testing::source_dir() + "/core/roles/mirror/data") +
        "/cbor2_node_files.py' " + kind + " '" + f.string() + "'");
  }

  qor_testkit::TempDir dir{"qor-mirrors-seen"};
  // Built from dir, so it must stay declared after it: members are initialised in that order.
  fs::path file = dir.path() / std::string(kSeenFileName);
  Writes writes;
};

TEST_F(MirrorsSeenFile, ContactsAndFlagsComeBackInTheNextRun) {
  std::uint64_t viewer_seen = 0;
  {
    // The first run ends with this block, so the second Home can know of it through the file
    // alone.
    Home h(false);
    load(h);
    h.watch();
    h.open(h.mirror);
    h.pass_end(h.mirror, false, true);
    h.wait(3s);
    h.open(h.viewer, 3);
    viewer_seen = h.now();
  }
  Home h(false);
  ASSERT_EQ(on_disk().size(), 2u);
  // This run's clock starts where the last one did: read the file later on.
  load(h, viewer_seen + 10'000);
  auto m = h.mirrors.entry(h.mirror);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->paused_by_guard);
  // Open sessions and "seen this run" belong to one run and start afresh, while the contact time
  // and the guard flag carry over.
  EXPECT_EQ(m->sessions, 0u);
  EXPECT_FALSE(m->seen_this_run);
  EXPECT_EQ(h.mirrors.last_seen(h.viewer), viewer_seen);
  EXPECT_EQ(h.mirrors.last_seen(h.mirror), viewer_seen - 3000);
}

TEST_F(MirrorsSeenFile, ALoadKeepsWhatThisRunSaw) {
  Home h(false);
  const std::uint64_t old = h.now() - 5000;
  // All three are older than this run, and the first two carry the guard flag. Only the third
  // stays unmet below.
  put({{h.mirror, old, true}, {h.viewer, old, true}, {device(0x66), old, false}});
  h.watch();
  h.open(h.mirror);
  h.close(h.mirror);
  h.open(h.viewer, 3);
  load(h);
  // This run's contacts and flags stand; the file fills in only the rest.
  EXPECT_EQ(h.mirrors.entry(h.mirror)->last_seen_ms, h.now());
  // The file says true, but this run has met the Mirror without a guard pause, and its own state
  // wins over the file as a whole.
  EXPECT_FALSE(h.mirrors.entry(h.mirror)->paused_by_guard);
  EXPECT_EQ(h.mirrors.entry(h.viewer)->sessions, 1u);
  EXPECT_EQ(h.mirrors.last_seen(device(0x66)), old);

  // A second load drops what only the earlier file remembered.
  put({});
  load(h);
  // The file no longer names this device and this run has not met it, so nothing holds its entry.
  // The Mirror stays because it was met.
  EXPECT_FALSE(h.mirrors.entry(device(0x66)));
  EXPECT_TRUE(h.mirrors.entry(h.mirror));
}

TEST_F(MirrorsSeenFile, AContactAheadOfTheClockIsNotBelievedNorWrittenBack) {
  Home h(false);
  // The limit is exact: a contact at the present moment is believed, one a millisecond ahead is
  // not.
  put({{h.mirror, h.now() + 1, true}, {h.viewer, h.now(), false}});
  load(h);
  auto e = h.mirrors.entry(h.mirror);
  ASSERT_TRUE(e);
  // Only the time is dropped. The entry and its guard flag stay in memory.
  EXPECT_FALSE(e->last_seen_ms);
  EXPECT_TRUE(e->paused_by_guard);
  EXPECT_EQ(h.mirrors.last_seen(h.viewer), h.now());
  h.mirrors.save();
  // An entry without a contact time is not saved, so the Mirror is missing from the new file, flag
  // included.
  EXPECT_EQ(on_disk(), (std::vector<seen::Seen>{{h.viewer, h.now(), false}}));
}

TEST_F(MirrorsSeenFile, BadFilesLoadAsEmpty) {
  Home h(false);
  const auto good = seen::to_cbor(std::vector<seen::Seen>{{h.mirror, 5, false}});
  using qor_cbor::Map;
  using qor_cbor::Value;
  // Each of these fails at another point: no bytes, an encoding cut short by three bytes, an
  // unknown version, a list of the wrong type, and a top level that is no map.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> files = {
      {"empty", {}},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 3)},
      {"version 2", Value(Map{}.with(1, 2u).with(2, qor_cbor::Array{})).encode()},
      {"list is a map", Value(Map{}.with(1, 1u).with(2, Map{})).encode()},
      {"not a map", Value(qor_cbor::Array{Value(1u)}).encode()},
  };
  for (const auto& [what, bytes] : files) {
    put_bytes(bytes);
    load(h);
    EXPECT_FALSE(h.mirrors.entry(h.mirror)) << what;
  }
  fs::remove(file);
  load(h);
  EXPECT_FALSE(h.mirrors.entry(h.mirror));
  // A folder in the file's place reads as no file too.
  fs::create_directory(file);
  load(h);
  EXPECT_FALSE(h.mirrors.entry(h.mirror));
  // Loading does not write, so a file that could not be read is left as it was.
  EXPECT_EQ(writes.count(), 0);
}

TEST_F(MirrorsSeenFile, WrongEntriesAreSkippedAndDuplicatesMerge) {
  Home h(false);
  using qor_cbor::Map;
  using qor_cbor::Value;
  const auto entry = [](const DeviceId& d, Value seen_ms) {
    return Value(Map{}.with(1, d.bytes).with(2, std::move(seen_ms)));
  };
  // The text time, the id of 31 bytes and the bare 7 are each skipped alone; the entry after them
  // still loads. The flag under key 3 may be left out, as the first two entries do.
  const qor_cbor::Array list{
      entry(h.mirror, Value(100u)),
      entry(h.mirror, Value(200u)),
      entry(h.viewer, Value("100")),
      Value(Map{}.with(1, qor_cbor::Bytes(31, 1)).with(2, 100u)),
      Value(7u),
      Value(Map{}.with(1, device(0x55).bytes).with(2, 50u).with(3, true)),
  };
  put_bytes(Value(Map{}.with(1, 1u).with(2, list)).encode());
  load(h);
  EXPECT_EQ(h.mirrors.last_seen(h.mirror), 100u);
  EXPECT_FALSE(h.mirrors.entry(h.viewer));
  EXPECT_TRUE(h.mirrors.entry(device(0x55))->paused_by_guard);
}

TEST_F(MirrorsSeenFile, ForgetWritesOnlyWhenItDroppedSomething) {
  Home h(false);
  load(h);
  h.mirrors.forget(h.mirror);
  // Without a runtime a save runs inside the call that asked for it, so the count can be read
  // straight away.
  EXPECT_EQ(writes.count(), 0);
  h.watch();
  h.open(h.mirror);
  const int after_open = writes.count();
  EXPECT_EQ(after_open, 1);
  h.mirrors.forget(h.mirror);
  EXPECT_EQ(writes.count(), 2);
  // The file is rewritten with an empty list, not removed.
  EXPECT_EQ(on_disk(), std::vector<seen::Seen>{});
}

TEST_F(MirrorsSeenFile, AfterClearNothingIsWrittenUntilTheNextLoad) {
  Home h(false);
  load(h);
  h.watch();
  h.open(h.mirror);
  ASSERT_EQ(writes.count(), 1);
  // Clearing drops the entries and also lets go of the file. The observer goes on, but the open,
  // the close and even an explicit save below must reach no disk.
  h.mirrors.clear();
  EXPECT_FALSE(h.mirrors.entry(h.mirror));
  h.open(h.mirror);
  h.close(h.mirror);
  h.mirrors.save();
  EXPECT_EQ(writes.count(), 1);
  load(h);
  // Loading takes the file up again without writing; the next contact is what writes.
  EXPECT_EQ(writes.count(), 1);
  h.open(h.viewer, 3);
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(on_disk().size(), 2u);
}

TEST_F(MirrorsSeenFile, AFailedWriteIsLoggedAndTheNextSaveWrites) {
  Home h(false);
  load(h);
  h.watch();
  // Set without the lock, because in this Home the write runs on the test's own thread.
  writes.fail = true;
  h.open(h.mirror);
  const auto logged =
      qor_testkit::LogCapture::get().with_message("mirrors-seen.cbor could not be written");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, qor_applog::Level::Warn);
  EXPECT_TRUE(logged[0].fields.contains("error"));
  // The failure leaves no file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(file));
  // The observer went on.
  EXPECT_EQ(h.events(), Events{changed(h.mirror)});
  writes.fail = false;
  h.open(h.viewer, 3);
  // The Mirror's contact stayed in memory when its write failed. A save writes the whole state, so
  // the viewer's save brings both to disk.
  EXPECT_EQ(on_disk().size(), 2u);
}

TEST_F(MirrorsSeenFile, AHeldWriteHoldsNoObserverAndSavesNeverOverlap) {
  Home h(true);
  load(h);
  h.watch();
  {
    // Here the saves run on other threads, so the switch is changed under the lock.
    std::lock_guard lock(writes.mu);
    writes.shut = true;
  }
  // Each open returns while its save waits on the blocking pool.
  h.open(h.mirror);
  {
    std::unique_lock lock(writes.mu);
    // The first write must be standing at the gate before the next contacts come, or their saves
    // would have nothing to overlap with.
    ASSERT_TRUE(writes.cv.wait_for(lock, kGiveUp, [&] { return writes.inside == 1; }));
  }
  h.open(h.viewer, 3);
  h.close(h.viewer, 3);
  // The Mirror's open and the viewer's open and close have all been told although no write has
  // finished yet.
  EXPECT_EQ(h.events().size(), 3u);
  {
    std::lock_guard lock(writes.mu);
    writes.shut = false;
  }
  writes.cv.notify_all();
  // Three contacts lead to three writes, and the later ones go ahead only once the gate is open.
  ASSERT_TRUE(writes.wait_done(3));
  EXPECT_EQ(writes.most_inside, 1);
  // The last write holds the newest state.
  EXPECT_EQ(on_disk().size(), 2u);
}

TEST_F(MirrorsSeenFile, RememberedContactsCountAsOffOnceTheObserverWatchedLongEnough) {
  Home h(true);
  // 700 s is past the 660 s limit, so by age alone both would be off from the start.
  const std::uint64_t old = h.now() - 700'000;
  put({{h.mirror, old, false}, {h.viewer, old, false}});
  load(h);
  h.watch();
  const std::uint64_t built = h.now();
  EXPECT_EQ(h.mirrors.live_view(h.mirror, built).online, std::nullopt);
  // The remembered contact is old, but the computers may have been in touch while this program was
  // not running. Until the observer has watched for the full limit, the answer is unknown.
  EXPECT_EQ(h.mirrors.live_view(h.mirror, built + kOffAfterMs).online, std::nullopt);
  const SeenView off = h.mirrors.live_view(h.mirror, built + kOffAfterMs + 1);
  EXPECT_EQ(off.online, false);
  // Off since the remembered contact, not since this run began.
  EXPECT_EQ(off.off_since_ms, old);
  // A recent remembered contact is simply online.
  EXPECT_EQ(h.mirrors.live_view(h.viewer, old + 1000).online, true);

  h.wait(661s - 1ms);
  EXPECT_EQ(h.events(), Events{});
  h.wait(1ms);
  auto ev = h.events();
  // Both checks fall due at the same moment, so their order is left open and both lists are sorted
  // before comparing.
  std::sort(ev.begin(), ev.end());
  auto want = Events{changed(h.mirror), changed(h.viewer)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ev, want);
}

TEST_F(MirrorsSeenFile, ARememberedComputerInContactMeanwhileIsNotToldOff) {
  Home h(true);
  put({{h.mirror, h.now() - 700'000, false}});
  load(h);
  h.watch();
  h.wait(10s);
  h.open(h.mirror);
  (void)h.events();
  // This ends 671 s after the observer started, past the check due at 661 s. That check finds the
  // Mirror's session open and tells nothing.
  h.wait(661s);
  EXPECT_EQ(h.events(), Events{});
}

TEST_F(MirrorsSeenFile, IndependentReaderSeesCanonicalCbor) {
  if (!qor_testkit::have_tool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  Home h(false);
  load(h);
  h.watch();
  h.open(h.mirror);
  h.pass_end(h.mirror, false, true);
  h.open(h.viewer, 3);
  // The clock does not move between the two contacts, so one time serves for both lines.
  const std::uint64_t t = h.now();
  auto r = python("seen", file);
  ASSERT_EQ(r.status, 0) << r.err;
  // The devices in byte order: first byte, last contact, flag.
  const std::string m = std::to_string(h.mirror.bytes[0]) + " " + std::to_string(t) + " True\n";
  const std::string v = std::to_string(h.viewer.bytes[0]) + " " + std::to_string(t) + " False\n";
  // The order in the file is that of the ids and not of the contacts, so the expected text depends
  // on which id is smaller in this run.
  EXPECT_EQ(r.out, h.mirror < h.viewer ? m + v : v + m);
}

}  // namespace
}  // namespace computer_mirror_test
