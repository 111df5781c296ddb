/*
 * Runs incoming transfers against real files in a temporary folder: begin, write and finish, then
 * resuming, discarding and cleaning up what was left behind. The tests look at both the returned
 * values and the files on disk, since a part and its sidecar must agree for a transfer to go on.
 * Most start from an offer made by the fixture, and those about resuming first leave a part behind
 * as a stopped transfer would. One test also needs the b3sum program on the path.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_library::incoming;
using qor_record::ids::Hash32;
using qor_testkit::read_file;
using qor_testkit::write_file;

// The test framework builds a new fixture for each test, so no part or sidecar carries over from
// one test to the next.
class IncomingTest : public ::testing::Test {
 protected:
  qor_testkit::TempDir dir{"qor-incoming"};
  // Declared after dir because its initializer uses dir.path(); the reverse order of destruction
  // also keeps the folder in place until this object is gone.
  Incoming in{dir.path() / "incoming",
              qor_files::OwnChanges::make(qor_clock::SystemClock::shared())};
  qor_record::ids::DeviceId dev = qor_incoming_test::device(3);

  // The transfer id comes from the key, so offers with different keys get separate files, while
  // the same key leads back to the same part. updated_ms is not set here because begin fills it in
  // from its time argument.
  PartMeta offer(std::uint64_t size, std::string key = "item-1") {
    PartMeta m;
    m.transfer = item_transfer_id(kKindOriginal, key);
    m.purpose = "backup";
    m.source = dev.text();
    m.source_item = key;
    m.source_modified_ms = 1000;
    m.file_name = "IMG_0001.JPG";
    m.expected_size = size;
    m.kind = "original";
    m.created_ms = 50;
    return m;
  }
  fs::path part_of(const PartMeta& m) { return in.paths(dev, m.transfer).first; }
  fs::path sidecar_of(const PartMeta& m) { return in.paths(dev, m.transfer).second; }
  // A part left by an earlier transfer that stopped after `bytes`.
  void leave(const PartMeta& m, const std::string& bytes) {
    // begin creates the part and its sidecar; the bytes are then put into the part directly, past
    // the size check in Transfer::write, so that a part longer than announced can be left too.
    // When t goes out of scope its destructor cuts the part to its current size, which keeps those
    // bytes. A failed ASSERT here leaves this helper but not the test that called it.
    auto t = in.begin(dev, m, 10);
    ASSERT_TRUE(t) << t.error().message();
    write_file(part_of(m), bytes);
  }
};

TEST_F(IncomingTest, PathsAndSidecarWrittenBeforeAnyByte) {
  const PartMeta m = offer(5);
  auto [part, sidecar] = in.paths(dev, m.transfer);
  EXPECT_EQ(part, dir.path() / "incoming" / dev.text() / (m.transfer + ".part"));
  EXPECT_EQ(sidecar, dir.path() / "incoming" / dev.text() / (m.transfer + ".part.json"));
  // The 77 ends up in updated_ms, while created_ms keeps the 50 from the offer.
  auto t = in.begin(dev, m, 77);
  ASSERT_TRUE(t);
  EXPECT_EQ(fs::file_size(part), 0u);
  auto stored = Incoming::read_meta(sidecar);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->updated_ms, 77u);
  EXPECT_EQ(stored->created_ms, 50u);
  EXPECT_EQ(*stored, t->meta());
  EXPECT_EQ(read_file(sidecar).back(), '\n');
}

TEST_F(IncomingTest, ResumeOffsetsAndWhatBeginKeeps) {
  const std::string full = "0123456789";
  struct Case {
    const char* name;
    std::string left;
    std::optional<std::uint64_t> offset;
    std::uint64_t kept;
  };
  // A full part of 10 bytes still resumes at 10, so that only finish is left to do. One of 11
  // bytes cannot be a beginning of the announced file and is started anew. An empty part has no
  // offset to offer, though begin works on it as well.
  const Case cases[] = {
      {"empty part", "", std::nullopt, 0},
      {"some bytes", "0123", 4, 4},
      {"exactly the size", full, 10, 10},
      {"one byte longer", full + "x", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PartMeta m = offer(10, c.name);
    leave(m, c.left);
    // Asked before begin, which empties a part that cannot be resumed and so would change the
    // answer.
    EXPECT_EQ(in.resume_offset(dev, m), c.offset);
    auto t = in.begin(dev, m, 20);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->len(), c.kept);
    EXPECT_EQ(fs::file_size(part_of(m)), c.kept);
    // With the full part this is an empty write, since substr at the very end gives an empty
    // string.
    ASSERT_TRUE(t->write(full.substr(c.kept)));
    // The expected hash covers the whole file, so the bytes kept from the earlier transfer must
    // have entered the hasher too, not just those written now.
    auto done = std::move(*t).finish(in.fs(), qor_record::crypto::blake3_256(full));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(read_file(done->part_path), full);
  }
}

TEST_F(IncomingTest, AResumeKeepsCreatedAndRenewsUpdated) {
  PartMeta m = offer(10);
  leave(m, "abc");
  PartMeta again = m;
  again.created_ms = 999;
  again.file_name = "renamed.jpg";  // a correction, not another item
  auto t = in.begin(dev, again, 5000);
  ASSERT_TRUE(t);
  // The three bytes survive although the new offer has another file name and created_ms: the
  // creation time stays that of the first offer, while the name is taken from the new one.
  EXPECT_EQ(t->len(), 3u);
  EXPECT_EQ(t->meta().created_ms, 50u);
  EXPECT_EQ(t->meta().updated_ms, 5000u);
  EXPECT_EQ(t->meta().file_name, "renamed.jpg");
  EXPECT_EQ(Incoming::read_meta(sidecar_of(m))->updated_ms, 5000u);
}

TEST_F(IncomingTest, AnotherModifiedTimeIsAnotherItem) {
  PartMeta m = offer(10);
  leave(m, "abc");
  PartMeta changed = m;
  // The id is unchanged, so both offers point to the same files; it is the modified time in the
  // sidecar that tells them apart. The old bytes are dropped and created_ms comes from the new
  // offer.
  changed.source_modified_ms = 2000;
  changed.created_ms = 999;
  EXPECT_FALSE(in.resume_offset(dev, changed));
  auto t = in.begin(dev, changed, 6000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->len(), 0u);
  EXPECT_EQ(t->meta().created_ms, 999u);
}

TEST_F(IncomingTest, ADamagedSidecarStartsThePartAnew) {
  PartMeta m = offer(10);
  leave(m, "abc");
  // JSON cut off in the middle: without a readable sidecar nothing tells which item the three
  // bytes belong to, so they are not reused.
  write_file(sidecar_of(m), "{\"v\":1,");
  EXPECT_FALSE(in.resume_offset(dev, m));
  auto t = in.begin(dev, m, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->len(), 0u);
}

TEST_F(IncomingTest, WriteNeverPassesTheExpectedSize) {
  auto t = in.begin(dev, offer(10), 1);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->write("01234"));
  // 5 bytes are there and 6 more would make 11 of 10. The whole write is refused before a byte
  // reaches the file or the hasher, which is why length, file size and hash stay at the first five
  // and a fitting write still succeeds afterwards.
  auto past = t->write("567890");
  ASSERT_FALSE(past);
  const auto* mismatch = past.error().get_if<qor_files::error::IndexError::SizeMismatch>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->expected, 10u);
  EXPECT_EQ(mismatch->actual, 11u);
  EXPECT_EQ(past.error().message(), "the file has 11 bytes, 10 were announced");
  EXPECT_EQ(t->len(), 5u);
  EXPECT_EQ(fs::file_size(t->part_path()), 5u);
  EXPECT_EQ(t->hash_so_far(), qor_record::crypto::blake3_256("01234"));
  EXPECT_TRUE(t->write("56789"));
  EXPECT_EQ(t->len(), 10u);
}

TEST_F(IncomingTest, FinishChecksSizeThenHashAndRemovesBothFilesOnAMismatch) {
  const std::string bytes = "0123456789";
  const Hash32 right = qor_record::crypto::blake3_256(bytes);
  const Hash32 wrong = qor_record::crypto::blake3_256("other");
  struct Case {
    const char* name;
    std::string written;
    Hash32 expected;
    std::optional<std::string> in_sidecar;
    std::string_view error;  // empty: passes
  };
  // The case with a byte missing has a wrong hash as well, and shows that the size is compared
  // first. A sidecar hash that cannot be read as 64 characters of hash is ignored rather than
  // taken as a mismatch.
  const Case cases[] = {
      {"right", bytes, right, std::nullopt, ""},
      {"wrong announced hash", bytes, wrong, std::nullopt, "HashMismatch"},
      {"a byte missing", bytes.substr(1), wrong, std::nullopt, "SizeMismatch"},
      {"wrong hash in the sidecar", bytes, right, wrong.text(), "HashMismatch"},
      {"a sidecar hash that is no hash", bytes, right, "xyz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartMeta m = offer(10, c.name);
    m.expected_hash = c.in_sidecar;
    auto t = in.begin(dev, m, 1);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write(c.written));
    auto done = std::move(*t).finish(in.fs(), c.expected);
    if (c.error.empty()) {
      ASSERT_TRUE(done);
      EXPECT_EQ(done->hash, right);
      EXPECT_EQ(done->size, 10u);
      EXPECT_TRUE(fs::exists(done->meta_path));
      continue;
    }
    ASSERT_FALSE(done);
    // Both kinds of mismatch share this code, so the debug text is searched to tell which one it
    // was.
    EXPECT_EQ(done.error().code(), "hash_mismatch");
    EXPECT_NE(done.error().debug().find(c.error), std::string::npos) << done.error().debug();
    if (const auto* h = done.error().get_if<qor_files::error::IndexError::HashMismatch>()) {
      EXPECT_EQ(h->expected, c.expected);
    }
    EXPECT_FALSE(fs::exists(part_of(m)));
    EXPECT_FALSE(fs::exists(sidecar_of(m)));
  }
}

TEST_F(IncomingTest, AFailedRemovalAfterAMismatchStillReportsTheMismatch) {
  auto& log = qor_incoming_test::CaughtLog::get();
  // Drops events logged by earlier tests in the same program, so a warning found below comes from
  // this one.
  log.take();
  PartMeta m = offer(10);
  auto t = in.begin(dev, m, 1);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->write("01234"));
  // A folder where the part was: its removal fails, as on a disk that
  // refuses deletes.
  fs::rename(part_of(m), dir.path() / "moved");
  // The folder is given content so that it cannot be removed as an empty one either. The transfer
  // itself goes on through its open descriptor, which follows the file moved away.
  fs::create_directories(part_of(m) / "inside");
  // Any hash will do: 5 bytes of 10 fail on the size before the hash is compared.
  auto done = std::move(*t).finish(in.fs(), Hash32{});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().get_if<qor_files::error::IndexError::SizeMismatch>(), nullptr)
      << done.error().debug();
  // Without its sidecar the part is never resumed.
  EXPECT_FALSE(fs::exists(sidecar_of(m)));
  bool warned = false;
  for (const auto& e : log.take()) warned |= e.level == qor_applog::Level::Warn;
  EXPECT_TRUE(warned);
}

TEST_F(IncomingTest, AFinishedPartHashesAsB3sumDoes) {
  std::string bytes;
  for (std::uint64_t i = 0; bytes.size() < 3 * 1024 * 1024 + 17; ++i)
    bytes += std::to_string(i * 7919);
  PartMeta m = offer(bytes.size());
  leave(m, bytes.substr(0, 1500000));  // resumed: the hash is rebuilt from the file
  auto t = in.begin(dev, m, 2);
  ASSERT_TRUE(t);
  for (std::size_t at = t->len(); at < bytes.size(); at += 65536)
    ASSERT_TRUE(t->write(bytes.substr(at, 65536)));
  // The transfer's own hash is passed in, so finish has nothing to object to; the independent
  // check is the comparison with b3sum below. The argument is evaluated before finish takes the
  // part out of t.
  auto done = std::move(*t).finish(in.fs(), t->hash_so_far());
  ASSERT_TRUE(done) << done.error().message();
  // If b3sum is not installed, the command prints nothing to standard output and the comparison
  // fails.
  EXPECT_EQ(done->hash.text(),
            qor_incoming_test::shell("b3sum --no-names '" + done->part_path.string() + "'"));
}

TEST_F(IncomingTest, DiscardRemovesBothAndToleratesMissingFiles) {
  PartMeta m = offer(10);
  leave(m, "abc");
  EXPECT_TRUE(in.discard(dev, m.transfer));
  EXPECT_FALSE(fs::exists(part_of(m)));
  EXPECT_FALSE(fs::exists(sidecar_of(m)));
  // Both files are already gone at this second call, which still has to succeed.
  EXPECT_TRUE(in.discard(dev, m.transfer));
}

TEST_F(IncomingTest, CleanupByAgeAndLeftovers) {
  EXPECT_EQ(in.cleanup(1), (CleanupCounts{0, 0}));  // no folder yet

  constexpr std::uint64_t now = 10'000'000'000;
  const PartMeta exact = offer(10, "exact"), older = offer(10, "older"),
                 orphan = offer(10, "orphan"), damaged = offer(10, "damaged");
  // The time given to begin becomes updated_ms, from which the age is counted. A part exactly
  // kPartMaxAgeMs old stays, and one a millisecond older goes.
  ASSERT_TRUE(in.begin(dev, exact, now - kPartMaxAgeMs));
  ASSERT_TRUE(in.begin(dev, older, now - kPartMaxAgeMs - 1));
  ASSERT_TRUE(in.begin(dev, orphan, now));
  ASSERT_TRUE(in.begin(dev, damaged, now));
  fs::remove(part_of(orphan));
  write_file(sidecar_of(damaged), "{}");
  const fs::path folder = part_of(exact).parent_path();
  write_file(folder / "x.part.json.tmp", "half");
  write_file(folder / "notes.txt", "keep");
  // A folder is kept even when its name ends like a part, and so are the files placed next to the
  // device folders rather than inside one.
  fs::create_directories(folder / "stray.part");
  write_file(dir.path() / "incoming" / "loose.part", "keep");
  write_file(dir.path() / "incoming" / "loose.tmp", "keep");

  auto counts = in.cleanup(now);
  ASSERT_TRUE(counts) << counts.error().message();
  // Six files go in total, so these two numbers do not count single files.
  EXPECT_EQ(*counts, (CleanupCounts{1, 1}));
  EXPECT_TRUE(fs::exists(part_of(exact)));
  EXPECT_TRUE(fs::exists(sidecar_of(exact)));
  for (const auto& gone : {part_of(older), sidecar_of(older), sidecar_of(orphan), part_of(damaged),
                           sidecar_of(damaged), folder / "x.part.json.tmp"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const auto& kept :
       {folder / "notes.txt", folder / "stray.part", dir.path() / "incoming" / "loose.part",
        dir.path() / "incoming" / "loose.tmp"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

}  // namespace
