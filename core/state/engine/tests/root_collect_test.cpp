// The drive branch of the root log collection over temporary folders that
// stand for mounted drives with Mirror folders and real logs, and the whole
// collection of an engine state without a node. Time runs on a hand-set
// clock: the tests advance it past the deadline once the readers are where
// they should be.
#include "qor/state/engine/root_collect.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/library/core/create.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/logfile.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rc = qor_state::root_collect;
using qor_net::shared::SharedRecord;
using qor_net::testfamily::TestFamily;
using qor_roles::usb_runs::MountInfo;
using qor_roles::usb_runs::ReaderStart;
using qor_roles::usb_runs::UsbMirrors;

// Waits for a condition another thread makes true; no time limit of its
// own (ctest's ends a hang).
void wait_for(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// One gate that held readers wait on; opened at the end of every test so
// that no thread outlives what it reads.
struct Gate {
  // Readers capture copies of `opened`, so many threads can wait on the one gate, and a copy stays
  // valid whatever becomes of the Gate object.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // A failed ASSERT returns from the test body early. Releasing here still frees the held readers,
  // and does so before TearDown shuts the runtime down.
  ~Gate() { release(); }
  void release() {
    // A second set_value on a promise throws, and a throw out of the destructor would end the
    // process. The exchange lets an explicit release() and the destructor's call both run, with
    // the later one doing nothing.
    if (!released.exchange(true)) open.set_value();
  }
  std::atomic<bool> released{false};
};

// Holds what a drive collection needs: a test family, one device's record, a clock that moves only
// when told, and a folder whose subfolders act as drives. `record` is built with the fixture, so
// anything a test later writes through `family` is missing from it until a collection brings it
// in.
class RootCollectTest : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are gone but before the fixture's members are, so tasks
  // are ended while the record, clock and progress they use still exist.
  void TearDown() override { (void)runtime.shutdown(std::chrono::seconds(5)); }

  std::string family_text() const {
    return family.identity(TestFamily::id(family.home)).family.text();
  }
  std::string genesis_text() const { return family.genesis->hash().text(); }

  // A Mirror folder `name` on the drive `drive` holding the root's log as
  // the family's whole copy has it now.
  void mirror_with_root_log(const fs::path& drive, const std::string& name,
                            std::string family_id = "") {
    // Each call makes one Mirror folder, so calling it twice with the same drive puts two side by
    // side on that drive.
    const qor_roles::usb::DriveLayout layout(drive / name);
    fs::create_directories(layout.log);
    qor_roles::usb::MirrorJson doc;
    // An empty `family_id` means the test's own family. Another value changes only the mirror's
    // JSON file: the log written below keeps the real family in its header, so the two folders
    // differ in nothing but name and claimed family.
    doc.family = family_id.empty() ? family_text() : family_id;
    doc.genesis = genesis_text();
    doc.drive = "m0";
    doc.name = name;
    doc.created_by = "test";
    doc.fs = "ext4";
    nlohmann::ordered_json j;
    to_json(j, doc);
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before a collection can read it.
    std::ofstream(layout.mirror_json) << j.dump();
    const auto root = TestFamily::id(family.root);
    qor_record::logfile::LogHeader header;
    header.family = family.identity(root).family;
    header.author = root;
    // Taken at the time of the call: entries have to be written to the family before this helper
    // runs to be in the file.
    const auto chain = family.whole().log(root);
    const auto bytes = qor_record::logfile::encode_file(
        header, std::vector<qor_record::entry::Entry>(chain.begin(), chain.end()));
    // Named after the root's id, and opened as binary so that no byte of the encoded log is
    // translated.
    std::ofstream(layout.log / (root.text() + ".log"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  // The deadline is an absolute time, fixed when this is called: the clock's present reading plus
  // kCollectLimit. Advancing the clock by kCollectLimit afterwards reaches it exactly, and a
  // second collection needs a fresh call to get a full limit again.
  rc::DriveInputs inputs(const UsbMirrors& mirrors, rc::FolderFinder finder = {}) {
    return {mirrors,
            record,
            family_text(),
            genesis_text(),
            TestFamily::id(family.root),
            clock->monotonic().saturating_add(rc::kCollectLimit),
            clock,
            progress,
            std::move(finder)};
  }

  static MountInfo drive(const std::string& id, const fs::path& path) {
    MountInfo m;
    m.id = id;
    m.path = path;
    return m;
  }

  qor_async::Runtime runtime{{.workers = 2}};
  TestFamily family;
  // The family's own clock, so advancing it moves time for the family and for the collection's
  // deadline together.
  std::shared_ptr<qor_clock::ManualClock> clock = family.clock;
  // The home's record as it was before the test's own writes.
  SharedRecord record{family.record_for(TestFamily::id(family.home))};
  // Starts at 0. Only the sending half of the channel is kept, and tests read the latest value
  // back through borrow().
  std::shared_ptr<qor_async::watch::Sender<std::uint64_t>> progress =
      std::make_shared<qor_async::watch::Sender<std::uint64_t>>(
          qor_async::watch::channel<std::uint64_t>(0).first);
  qor_testkit::TempDir drives{"qor-collect"};
  // A reference to a capture that lives outside the fixture, which is why tests that count
  // messages call clear() first.
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get();
};

TEST_F(RootCollectTest, NoDrivesGivesZeros) {
  UsbMirrors mirrors;
  // The source itself answers, with an empty list, so this covers a computer with no drives rather
  // than a lister that fails.
  mirrors.set_read_source(
      qor_roles::usb_runs::ReadExplicit{[] { return std::vector<MountInfo>{}; }});
  auto got = runtime.block_on(rc::collect_root_from_drives(inputs(mirrors)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, rc::DriveResult{});
  EXPECT_EQ(progress->borrow(), 1u);  // the lister's empty list
}

TEST_F(RootCollectTest, ARootEntryOnlyOnADriveReachesTheRecordOnceForTwoListers) {
  const auto next = qor_net::testfamily::key(0x41);
  // Goes into the family after `record` was built, so the whole copy written to the drive has this
  // entry and the record does not.
  family.write(family.root, {qor_record::body::RecoveryKeyReplaced{next.public_key()}.item()});
  mirror_with_root_log(drives.path() / "usb1", "Family photos");
  mirror_with_root_log(drives.path() / "usb1", "Of another family", "fmzxw6ytboi4dqnrrgq3tonjzga");
  // Without this check the last expectation could pass with nothing collected.
  ASSERT_NE(record.read([](const auto& r) { return r.state().root(); }), next.public_key());

  UsbMirrors mirrors;
  const auto usb1 = drive("usb1", drives.path() / "usb1");
  // Both listers report the same drive under the same id, so the collection has to merge them into
  // one read.
  mirrors.set_listers([usb1] { return std::vector<MountInfo>{usb1}; },
                      [usb1] { return std::vector<MountInfo>{usb1}; });
  mirrors.set_read_source(qor_roles::usb_runs::ReadListers{});
  std::atomic<int> reads{0};
  // Wraps the real folder search to count its calls. The folders found, and so the entries read,
  // stay the real ones.
  rc::FolderFinder counted = [&reads](const fs::path& root, std::string_view f,
                                      std::string_view g) {
    ++reads;
    return rc::family_log_folders_on(root, f, g);
  };
  auto got = runtime.block_on(rc::collect_root_from_drives(inputs(mirrors, counted)));
  ASSERT_TRUE(got);
  // Two listers named the drive, yet it was searched once.
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(got->drive_entries, 1u);  // the replacement; the rest was there
  EXPECT_EQ(got->drives_not_asked, 0u);
  EXPECT_FALSE(got->unfinished);
  EXPECT_EQ(record.read([](const auto& r) { return r.state().root(); }), next.public_key());
}

TEST_F(RootCollectTest, AHangingReaderIsLeftAndPassedOverNextTime) {
  Gate gate;
  std::atomic<bool> entered{false};
  UsbMirrors mirrors;
  const auto dead = drive("dead", drives.path() / "dead");
  mirrors.set_read_source(
      qor_roles::usb_runs::ReadExplicit{[dead] { return std::vector<MountInfo>{dead}; }});
  // `opened` is captured by value, `entered` by reference. The flag is set before the wait, so
  // once the test sees it the reader is certain to be inside the search.
  rc::FolderFinder hangs = [&entered, opened = gate.opened](const fs::path&, std::string_view,
                                                            std::string_view) {
    entered = true;
    opened.wait();
    return std::vector<fs::path>{};
  };

  log.clear();
  // Spawned rather than run with block_on, because this thread has to stay free to move the clock.
  auto first = runtime.spawn(rc::collect_root_from_drives(inputs(mirrors, hangs)));
  // Advancing earlier could let the deadline pass before the drive was being read, which would be
  // a different case from a read that hangs.
  wait_for([&] { return entered.load(); });
  clock->advance(rc::kCollectLimit);
  auto got = first.wait_blocking();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->unfinished);
  // A drive whose read began but did not end makes the result unfinished; it is not counted as not
  // asked.
  EXPECT_EQ(got->drives_not_asked, 0u);
  const auto late = log.with_message("collect before a root write: a drive did not finish in time");
  ASSERT_EQ(late.size(), 1u);
  // The clock moved by exactly kCollectLimit, so the logged wait is 15000 ms however long the test
  // really took.
  EXPECT_EQ(late[0].fields.at("wait_ms"), "15000");

  // The drive's key is still taken: the next collection passes it over.
  log.clear();
  // block_on is enough here: a drive passed over needs no waiting. Were it read again, nobody
  // would advance the clock and the call would not return.
  auto second = runtime.block_on(rc::collect_root_from_drives(inputs(mirrors, hangs)));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->unfinished);
  EXPECT_EQ(second->drives_not_asked, 0u);
  const auto passed = log.with_message(
      "collect before a root write: a drive is still stuck from an earlier call; "
      "passed over");
  ASSERT_EQ(passed.size(), 1u);
  gate.release();
}

TEST_F(RootCollectTest, ThirtyTwoStuckReadersLeaveTheListerNotAsked) {
  Gate gate;
  UsbMirrors mirrors;
  mirrors.set_read_source(
      qor_roles::usb_runs::ReadExplicit{[] { return std::vector<MountInfo>{}; }});
  for (int i = 0; i < 32; ++i) {
    // Each reader gets its own name, since a name still held by a stuck reader would not start
    // again. All 32 must start for the places to be used up.
    ASSERT_EQ(mirrors.spawn_reader("stuck " + std::to_string(i),
                                   [opened = gate.opened] { opened.wait(); }),
              ReaderStart::Started);
  }
  // Read before the spawn. Taken later, the count might already include the collection's own
  // listener, and the wait below would never end.
  const auto listeners = clock->listener_count();
  auto run = runtime.spawn(rc::collect_root_from_drives(inputs(mirrors)));
  // Nothing can start; only the deadline ends the branch.
  wait_for([&] { return clock->listener_count() > listeners; });
  clock->advance(rc::kCollectLimit);
  auto got = run.wait_blocking();
  ASSERT_TRUE(got);
  // The one not asked is the lister itself: it never ran, so no drive was even named.
  EXPECT_EQ(got->drives_not_asked, 1u);
  EXPECT_EQ(got->drive_entries, 0u);
  gate.release();
}

// The whole collection of an engine state with an open library and no
// node.
class CollectOnStateTest : public RootCollectTest {
 protected:
  std::shared_ptr<qor_state::EngineState> make_state() {
    qor_engine::EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data.path();
    return qor_state::EngineState::create(std::move(c));
  }
  qor_library::core::Library open_library() {
    qor_library::core::LibraryConfig c;
    c.photo_folder = photos.path();
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    qor_library::core::NewFamily f;
    f.family = family_text();
    f.genesis = genesis_text();
    f.root_key = TestFamily::id(family.root).text();
    f.family_name = "The Family";
    f.role = "photo_home";
    f.key_ref = nlohmann::json{{"store", "file"}};
    auto r = qor_library::core::Library::create(std::move(c), f, {});
    // Thrown because gtest's ASSERT macros work only in functions returning void. The exception
    // fails the calling test with the library's message.
    if (!r) throw std::runtime_error(std::string(r.error().message()));
    return std::move(r->library);
  }
  qor_testkit::TempDir app_data{"qor-collect-app"};
  qor_testkit::TempDir photos{"qor-collect-photos"};
};

TEST_F(CollectOnStateTest, NothingToAskSucceedsAndStuckReadersRefuseWith503) {
  auto state = make_state();
  // The state's own mirrors, not a local object: the source and the stuck readers set up through
  // this reference are what the collection on the state meets.
  const auto& mirrors = state->usb_mirrors();
  mirrors.set_read_source(
      qor_roles::usb_runs::ReadExplicit{[] { return std::vector<MountInfo>{}; }});
  auto library = open_library();
  const auto root = TestFamily::id(family.root);

  log.clear();
  auto quiet =
      runtime.block_on(rc::collect_root_log_on(state, std::nullopt, record, library, root));
  ASSERT_TRUE(quiet);
  // Two layers of result: the outer one says the task ran to its end, the inner one whether the
  // collection succeeded.
  EXPECT_TRUE(*quiet);
  const auto summary = log.with_message("collected the root log before a root write");
  ASSERT_EQ(summary.size(), 1u);
  for (const char* field : {"drive_entries", "drives_not_asked", "computers", "reached",
                            "not_reached", "entries", "forks"}) {
    EXPECT_EQ(summary[0].fields.at(field), "0") << field;
  }
  EXPECT_EQ(summary[0].fields.at("drives_unfinished"), "false");

  Gate gate;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(mirrors.spawn_reader("stuck " + std::to_string(i),
                                   [opened = gate.opened] { opened.wait(); }),
              ReaderStart::Started);
  }
  // Taken just before the refused run, to show below that the refusal left the record as it was.
  const auto before = record.read([](const auto& r) { return r.summary(); });
  const auto listeners = clock->listener_count();
  auto run = runtime.spawn(rc::collect_root_log_on(state, std::nullopt, record, library, root));
  // The branch waits on the clock once its deadline is set.
  wait_for([&] { return clock->listener_count() > listeners; });
  clock->advance(rc::kCollectLimit);
  auto refused = run.wait_blocking();
  ASSERT_TRUE(refused);
  // The task itself completes normally; the refusal is the inner result, which carries the status,
  // code and message checked next.
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().status(), 503);
  EXPECT_EQ(refused->error().code(), "not_reachable");
  EXPECT_EQ(refused->error().message(),
            "the family drives of this computer could not all be looked at in time (too many "
            "drive reads are stuck); nothing was changed, try again when the drives answer");
  EXPECT_EQ(record.read([](const auto& r) { return r.summary(); }), before);
  gate.release();
}

}  // namespace
