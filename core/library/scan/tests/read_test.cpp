/*
 * Checks the step that opens listed files, hashes them and judges whether they are media that may
 * be taken. Each test writes a file, lists it with its size and time, and passes the listing to
 * read_file, which reports either a full result or a reason for leaving the file. The listing must
 * come first, because changes are noticed by comparing the file with it. The last test goes
 * through read, which chooses a full or hash-only read for each file of a prepared scan.
 */
#include "qor/library/scan/read.hpp"

#include <sys/stat.h>

#include <fstream>
#include <random>

#include "qor/files/platform.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/testkit/command.hpp"
#include "support.hpp"

namespace qor_library::scan::testing {
namespace {

using namespace std::string_literals;

// The s suffix keeps the zero bytes; as a plain C string the text would end at the first of them.
const std::string kJpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"s +
                          std::string(200, '\x11');
const std::string kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< >>\nendobj\n"s;

// A clock that appends to a file whenever it is asked the time: the read
// asks once, after taking the file's status and before hashing it, so the
// file grows while it is being read.
class GrowingClock final : public qor_clock::Clock {
 public:
  GrowingClock(std::uint64_t wall, fs::path file) : wall_(wall), file_(std::move(file)) {}
  std::string describe() const override { return "GrowingClock"; }
  std::uint64_t wall_ms() const override {
    // The stream is a temporary, closed at the end of this statement, so the ten bytes are in the
    // file before the time is returned.
    std::ofstream(file_, std::ios::binary | std::ios::app) << "more bytes";
    return wall_;
  }
  qor_clock::MonoTime monotonic() const override { return {}; }

 private:
  std::uint64_t wall_;
  fs::path file_;
};

class ReadTest : public ScanTest {
 protected:
  // Takes size and time from the disk at the moment of the call. The file must exist by then, and
  // later changes do not show in the listing.
  DiskFile listed(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat((root() / rel).c_str(), &st), 0);
    return disk_file(root(), normal_components(rel), qor_files::FileStat::of(st).modified_ms,
                     static_cast<std::uint64_t>(st.st_size), owners());
  }
  // Old enough not to look busy.
  std::int64_t settled() const { return now() - 60'000; }
};

TEST_F(ReadTest, AFileWrittenInTheLastThreeSecondsIsLeftForLater) {
  struct Case {
    std::int64_t offset_ms;
    std::uint8_t reason;
  };
  // The edges of the window: 2,999 ms old is still changing and 3,000 is not, while 1,000 ms ahead
  // is changing and 1,001 is not. A file stamped far in the future is therefore read, and does not
  // wait until the clock has caught up.
  for (const auto& c : std::vector<Case>{{-2'000, read_reason::kChanging},
                                         {-2'999, read_reason::kChanging},
                                         {-3'000, read_reason::kRead},
                                         {-4'000, read_reason::kRead},
                                         {0, read_reason::kChanging},
                                         {1'000, read_reason::kChanging},
                                         {1'001, read_reason::kRead},
                                         {30'000, read_reason::kRead}}) {
    SCOPED_TRACE(c.offset_ms);
    put("Grandma/a.jpg", kJpeg, now() + c.offset_ms);
    const Read r = read_file(listed("Grandma/a.jpg"), true, context());
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.read, c.reason == read_reason::kRead);
    EXPECT_EQ(r.hash.has_value(), r.read);
    // The size is reported even for a file left unread, so a caller can still count it.
    EXPECT_EQ(r.counted_size, kJpeg.size());
  }
}

TEST_F(ReadTest, AFullReadHashesJudgesAndReadsFacts) {
  put("Grandma/a.jpg", kJpeg, settled());
  const DiskFile f = listed("Grandma/a.jpg");
  const Read r = read_file(f, true, context());
  ASSERT_TRUE(r.read);
  EXPECT_EQ(r.reason, read_reason::kRead);
  EXPECT_EQ(r.size, kJpeg.size());
  EXPECT_EQ(r.mtime_ms, settled());
  EXPECT_EQ(r.counted_size, kJpeg.size());
  EXPECT_EQ(r.hash, qor_record::crypto::blake3_256(std::string_view(kJpeg)));
  EXPECT_EQ(r.file_id, qor_files::platform::file_id(f.path));
  ASSERT_TRUE(r.facts.has_value());
  EXPECT_EQ(r.facts->mime, "image/jpeg");
  EXPECT_TRUE(r.is_media);
  EXPECT_TRUE(r.may_take);

  // Hash only: no judgement, so nothing may be taken on its strength.
  const Read h = read_file(f, false, context());
  EXPECT_TRUE(h.read);
  EXPECT_EQ(h.hash, r.hash);
  EXPECT_FALSE(h.facts.has_value());
  EXPECT_FALSE(h.is_media);
  EXPECT_FALSE(h.may_take);
}

// The head decides first: JPEG bytes are media even when named .dat, and a PDF named .jpg is not.
// A PDF named .dat may be taken only from a phone's dated place, so 2024/05 passes and 2024/5 does
// not. Hidden files and albums are refused whatever they hold. An empty .jpg has no head to go by
// and passes on its name.
TEST_F(ReadTest, VerdictsByHeadNameAndPlace) {
  struct Case {
    const char* path;
    std::string bytes;
    bool is_media;
    bool may_take;
  };
  const std::string text = "just some notes\n";
  for (const auto& c : std::vector<Case>{{"Grandma/x.jpg", kPdf, false, false},
                                         {"Grandma/Phone/2024/05/x.jpg", kPdf, false, false},
                                         {"Grandma/Phone/2024/05/x.dat", kPdf, false, true},
                                         {"Grandma/Phone/2024/05/y.dat", kJpeg, true, true},
                                         {"Grandma/y.dat", kJpeg, true, true},
                                         {"Grandma/Phone/2024/5/x.dat", kPdf, false, false},
                                         {"Grandma/notes.txt", text, false, false},
                                         {"Grandma/.hidden.jpg", kJpeg, false, false},
                                         {"Albums/Trip/a.jpg", kJpeg, false, false},
                                         {"Grandma/empty.jpg", "", true, true}}) {
    SCOPED_TRACE(c.path);
    put(c.path, c.bytes, settled());
    const Read r = read_file(listed(c.path), true, context());
    ASSERT_TRUE(r.read);
    EXPECT_EQ(r.is_media, c.is_media);
    EXPECT_EQ(r.may_take, c.may_take);
  }
}

TEST_F(ReadTest, AFileThatGrowsWhileHashedIsLeftForLater) {
  const auto p = put("Grandma/a.mov", std::string(3 << 20, 'v'), settled());
  const DiskFile f = listed("Grandma/a.mov");
  auto ctx = context();
  // The wall time is the fixture's own, so the file looks settled when the read begins and only
  // the growth can stop it.
  ctx.clock = std::make_shared<GrowingClock>(clock->wall_ms(), p);
  const Read r = read_file(f, true, ctx);
  EXPECT_FALSE(r.read);
  EXPECT_EQ(r.reason, read_reason::kChanging);
  // The size from the listing, not the ten bytes more that the file has by now.
  EXPECT_EQ(r.counted_size, 3u << 20);
  EXPECT_FALSE(r.hash || r.file_id || r.facts || r.may_take || r.is_media);
}

// A small file is read whole, in one go, for its hash, head and facts.
TEST_F(ReadTest, ASmallFileThatGrowsWhileReadIsLeftForLaterAndReadWholeOnceSettled) {
  const auto p = put("Grandma/b.jpg", kJpeg, settled());
  auto growing = context();
  growing.clock = std::make_shared<GrowingClock>(clock->wall_ms(), p);
  const Read first = read_file(listed("Grandma/b.jpg"), true, growing);
  EXPECT_EQ(first.reason, read_reason::kChanging);
  EXPECT_FALSE(first.read || first.hash || first.facts || first.may_take);

  const std::string grown = kJpeg + "more bytes";
  // Equal only if the bytes were appended once, which also shows that the read asked for the time
  // a single time.
  ASSERT_EQ(qor_testkit::read_file(p), grown);
  // The append gave the file a fresh modification time, so it is written again with a settled one.
  put("Grandma/b.jpg", grown, settled());
  const Read settled_read = read_file(listed("Grandma/b.jpg"), true, context());
  ASSERT_TRUE(settled_read.read);
  EXPECT_EQ(settled_read.size, grown.size());
  EXPECT_EQ(settled_read.hash, qor_record::crypto::blake3_256(std::string_view(grown)));
  ASSERT_TRUE(settled_read.facts.has_value());
  EXPECT_EQ(settled_read.facts->mime, "image/jpeg");
  EXPECT_TRUE(settled_read.may_take);
}

// One listing is used three times while its path holds nothing, then a pipe, then a folder.
// Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
// open would hang the test.
TEST_F(ReadTest, WhatIsNoLongerARegularFileIsRefusedWithoutBlocking) {
  put("Grandma/a.jpg", kJpeg, settled());
  const DiskFile f = listed("Grandma/a.jpg");
  fs::remove(f.path);
  // Nothing listed is ever missing from the result.
  const Read gone = read_file(f, true, context());
  EXPECT_EQ(gone.reason, read_reason::kUnreadable);
  ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
  const Read fifo = read_file(f, true, context());
  EXPECT_EQ(fifo.reason, read_reason::kUnreadable);
  EXPECT_FALSE(fifo.read);
  EXPECT_EQ(fifo.counted_size, kJpeg.size());
  fs::remove(f.path);
  fs::create_directory(f.path);
  EXPECT_EQ(read_file(f, true, context()).reason, read_reason::kUnreadable);
}

TEST_F(ReadTest, HashesEqualB3sum) {
  if (!qor_testkit::have_tool("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum is not installed";
  // The fixed seed gives the same bytes in every run.
  std::mt19937_64 rng(39);
  // The odd 17 bytes leave a partial last block.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  for (const auto& [rel, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"Grandma/big.mov", big}, {"Grandma/small.jpg", kJpeg}, {"Grandma/empty.dat", ""}}) {
    put(rel, bytes, settled());
    const Read r = read_file(listed(rel), false, context());
    ASSERT_TRUE(r.read) << rel;
    const auto out =
        qor_testkit::run_command("/usr/bin/b3sum --no-names '" + (root() / rel).string() + "'");
    ASSERT_EQ(out.status, 0) << out.err;
    // The tool ends its line with a newline, so one is added to the hash.
    EXPECT_EQ(qor_record::ids::hex(r.hash->bytes) + "\n", out.out) << rel;
  }
}

// Results stand in the order of the prepared lists, so changed_reads[0] is changed.jpg and [1] is
// pending.jpg. Facts show that a read was full: new files get them, changed ones only when pending
// or during a rebuild.
TEST_F(ReadTest, NewFilesAreReadInFullChangedOnesOnlyWhenAsked) {
  put("Grandma/new.jpg", kJpeg, settled());
  put("Grandma/changed.jpg", kJpeg, settled());
  put("Grandma/pending.jpg", kJpeg, settled());
  Prepared p;
  p.new_files.push_back(listed("Grandma/new.jpg"));
  for (const char* rel : {"Grandma/changed.jpg", "Grandma/pending.jpg"}) {
    qor_library::index::FileRow row;
    row.rel_path = rel;
    p.changed.emplace_back(row, listed(rel));
  }
  auto ctx = context();
  ctx.pending_full.insert("Grandma/pending.jpg");
  // The outcome has to be the same for every thread setting, including 0.
  for (const std::size_t threads : {0u, 1u, 8u}) {
    ctx.threads = threads;
    ctx.rebuild = false;
    auto reads = read(p, ctx);
    ASSERT_EQ(reads.new_reads.size(), 1u);
    ASSERT_EQ(reads.changed_reads.size(), 2u);
    EXPECT_TRUE(reads.new_reads[0].facts.has_value());
    EXPECT_FALSE(reads.changed_reads[0].facts.has_value());
    EXPECT_TRUE(reads.changed_reads[1].facts.has_value());
    EXPECT_TRUE(reads.changed_reads[1].is_media);
    ctx.rebuild = true;
    reads = read(p, ctx);
    EXPECT_TRUE(reads.changed_reads[0].facts.has_value());
  }
}

}  // namespace
}  // namespace qor_library::scan::testing
