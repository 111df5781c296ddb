/*
 * Drives store_replica, which places a file at the relative path its item names, along with the
 * lacks and holds queries on a hash. A store takes two things made from the same bytes: a part
 * from the fixture, with its files on disk, and an item carrying the hash, path and facts. The
 * outcome is then compared with the disk, the index rows and the received text. The last test
 * mixes these stores with plain store calls from eight threads on one library.
 */
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <thread>

#include "qor/library/replica/item.hpp"
#include "rows.hpp"
#include "store_fixture.hpp"

using namespace library_test;
namespace replica = qor_library::replica;

namespace {

class StoreReplicaTest : public StoreTest {
 protected:
  // Hash and size are taken from bytes, so they agree with a part made from the same bytes. The
  // person, device and times are fixed, and RowTakesTheItemsFactsWhereTheFileHasNone expects
  // several of them back from the photo row.
  replica::ReplicaItem item(std::string rel_path, const std::string& bytes) {
    replica::ReplicaItem it;
    it.hash = qor_record::crypto::blake3_256(bytes);
    it.size = bytes.size();
    it.rel_path = std::move(rel_path);
    it.person = person(2);
    it.source_device = device(9);
    it.capture_ms = 1'700'000'000'000;
    it.capture_offset_min = 60;
    it.mtime_ms = 1'690'000'000'000;
    return it;
  }
};

TEST_F(StoreReplicaTest, RefusesPathsOutsidePersonFolders) {
  // Each path breaks the rule in its own way: no folder, an empty component, a parent step, a
  // backslash, the .qor folder, the Albums folder, and a single dot as a component.
  for (const std::string path : {"IMG_1.jpg", "P//IMG_1.jpg", "P/../IMG_1.jpg", "P\\D/IMG_1.jpg",
                                 ".qor/x/IMG_1.jpg", "Albums/x/IMG_1.jpg", "P/./IMG_1.jpg"}) {
    SCOPED_TRACE(path);
    const std::string bytes = jpeg_bytes(1);
    auto f = part(bytes, "IMG_1.jpg");
    // Copied now, because f is moved into the store below.
    const auto p = f.part_path, m = f.meta_path;
    auto r = lib->store_replica(std::move(f), item(path, bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "invalid");
    EXPECT_EQ(r.error().message(), "invalid: a file's path is not inside a person folder");
    // A refused path still uses up the transfer: both incoming files are removed.
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fs::exists(m));
  }
}

TEST_F(StoreReplicaTest, DeletedPhotoRefusedUnlessAsked) {
  const std::string bytes = jpeg_bytes(2);
  const Hash32 h = qor_record::crypto::blake3_256(bytes);
  delete_here(h, bytes.size());
  put_photo(photo_row(h, bytes.size(), ix::photo_status::kDeletedHere));
  auto r = lib->store_replica(part(bytes, "x"), item("Anna/Phone/2023/11/IMG_1.jpg", bytes));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<StoreOutcome::RefusedDeleted>(r->value));
  EXPECT_TRUE(files(h).empty());

  // The first part was used up by the refusal, so a new one is made. The final true asks for the
  // photo despite its deletion.
  const auto s = stored(lib->store_replica_inner(
      part(bytes, "x"), item("Anna/Phone/2023/11/IMG_1.jpg", bytes), true));
  EXPECT_TRUE(s.restored);
  EXPECT_EQ(s.rel_path, "Anna/Phone/2023/11/IMG_1.jpg");
  EXPECT_EQ(photo(h)->status, ix::photo_status::kHere);
  EXPECT_EQ(files(h).size(), 1u);
  // Loaded from its file, so this checks that the entry is gone on disk too.
  const auto list = qor_library::qordir::DeletedHere::load(paths.deleted_here).value();
  EXPECT_FALSE(list.contains(h));
  EXPECT_NE(received_text().find("Anna/Phone/2023/11/IMG_1.jpg"), std::string::npos);
}

TEST_F(StoreReplicaTest, NamesTakenByOtherPhotosAreNumbered) {
  const std::string a = jpeg_bytes(3), b = jpeg_bytes(4);
  // The second case differs from the file on disk only in letter case: img_1.JPG counts as taken
  // by IMG_1.jpg and becomes img_1 (2).JPG, keeping the item's own spelling.
  for (const auto& [folder, name, bytes, expected] :
       {std::tuple{"Anna/Phone/2023/11", "IMG_1.jpg", &a, "IMG_1 (2).jpg"},
        std::tuple{"Anna/Phone/2023/12", "img_1.JPG", &b, "img_1 (2).JPG"}}) {
    const std::string f = folder;
    fs::create_directories(library / f);
    qor_testkit::write_file(library / f / "IMG_1.jpg", "another photo");
    EXPECT_EQ(stored(lib->store_replica(part(*bytes, "x"), item(f + "/" + name, *bytes))).rel_path,
              f + "/" + expected);
  }
}

TEST_F(StoreReplicaTest, RowTakesTheItemsFactsWhereTheFileHasNone) {
  const std::string bytes = png_bytes(5);
  auto it = item("Anna/Phone/2023/11/clip.png", bytes);
  it.duration_ms = 4'000;
  it.coords = std::pair<std::int64_t, std::int64_t>{10, 20};
  const auto s = stored(lib->store_replica(part(bytes, "x"), it));
  const auto row = photo(s.hash).value();
  EXPECT_EQ(row.duration_ms, 4'000u);
  // The pair in coords is latitude first, then longitude: 10 and 20 arrive in that order.
  EXPECT_EQ(row.lat_e7, 10);
  EXPECT_EQ(row.lon_e7, 20);
  EXPECT_EQ(row.source, ix::photo_source::kComputer);
  EXPECT_EQ(row.source_device, device(9));
  EXPECT_EQ(row.person, person(2));
  EXPECT_EQ(row.capture_ms, 1'700'000'000'000);
  EXPECT_EQ(row.capture_offset_min, 60);
  // The name comes from the last component of the item's path, not from the part, which was called
  // x.
  EXPECT_EQ(row.original_name, "clip.png");
}

TEST_F(StoreReplicaTest, PathOfAnotherPhotosOldRowIsTakenOver) {
  const std::string bytes = jpeg_bytes(6);
  const Hash32 other = qor_record::crypto::blake3_256("other");
  // The path is on record for other bytes, but that row is gone and no file lies there, so the
  // name counts as free and is not numbered.
  put_file(file_row(other, "Anna/Phone/2023/11/IMG_5.jpg", 5, ix::file_state::kGone));
  const auto s =
      stored(lib->store_replica(part(bytes, "x"), item("Anna/Phone/2023/11/IMG_5.jpg", bytes)));
  EXPECT_EQ(s.rel_path, "Anna/Phone/2023/11/IMG_5.jpg");
  EXPECT_TRUE(files(other).empty());
  EXPECT_EQ(files(s.hash).size(), 1u);
}

TEST_F(StoreReplicaTest, LacksAndHolds) {
  struct Case {
    std::optional<std::uint8_t> status;
    bool listed;
    bool lacks;
    bool holds;
  };
  // The columns are status, listed, lacks and holds. The two answers are not opposites: a photo
  // elsewhere or missing gives true for both, one deleted here gives false for both. Without a
  // photo row, being on the deleted list is enough to turn lacks from true to false.
  const Case cases[] = {
      {std::nullopt, false, true, false},
      {std::nullopt, true, false, false},
      {ix::photo_status::kHere, false, false, true},
      {ix::photo_status::kElsewhere, false, true, true},
      {ix::photo_status::kMissing, false, true, true},
      {ix::photo_status::kDeletedHere, false, false, false},
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    // A hash of its own for each case, so that rows and list entries of earlier cases do not count
    // in later ones.
    const Hash32 h = qor_record::crypto::blake3_256("case " + std::to_string(++n));
    if (c.listed) delete_here(h, 10);
    if (c.status) put_photo(photo_row(h, 10, *c.status));
    EXPECT_EQ(lib->lacks(h).value(), c.lacks) << n;
    EXPECT_EQ(lib->holds(h).value(), c.holds) << n;
  }
}

// A pull's stores on parallel threads share groups with a phone's: every
// photo lands once, at the item's own path for the pull's, with its rows and
// its line in the received list; the one photo both send is placed once and
// found by the other, whichever came first.
TEST_F(StoreReplicaTest, StoresFromManyThreadsShareGroupsWithAPhonesAndLandOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  const std::string shared = jpeg_bytes(999, 16);
  struct Job {
    qor_library::incoming::Finished part;
    std::optional<replica::ReplicaItem> item;  // none: a phone's file
  };
  std::vector<Job> jobs;
  std::map<std::string, std::string> at_path;  // a pull's files, by path
  std::vector<std::string> distinct{shared};
  for (int i = 0; i < kThreads * kEach; ++i) {
    const bool pulled = i % 2 == 0;
    // Job 10 is even and so a pull's, job 11 is odd and so a phone's: the shared bytes are sent
    // once each way. They fall to threads 2 and 3, as 10 % 8 and 11 % 8.
    const bool both = i == 10 || i == 11;
    const std::string bytes = both ? shared : jpeg_bytes(static_cast<std::uint32_t>(200 + i), 16);
    if (!both) distinct.push_back(bytes);
    // Names repeat every five jobs, so the phone's files also compete for names in one month
    // folder.
    Job job{part(bytes, fmt::format("IMG_{}.jpg", i % 5), std::nullopt, taken(1'700'000'000'000)),
            std::nullopt};
    if (pulled) {
      // The job number keeps each path unique: job 14 gives Anna/Phone/2023/03/IMG 14.jpg.
      const std::string path = fmt::format("Anna/Phone/2023/{:02}/IMG {}.jpg", 1 + i % 12, i);
      job.item = item(path, bytes);
      // The shared photo is left out, because it lies at the item's path only if the pull's store
      // came first.
      if (!both) at_path[path] = bytes;
    }
    jobs.push_back(std::move(job));
  }
  std::atomic<int> failures{0};
  std::atomic<int> shared_placed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread steps by kThreads from its own start, so no two threads touch the same job and
      // jobs needs no lock.
      for (int i = t; i < kThreads * kEach; i += kThreads) {
        Job& job = jobs[static_cast<std::size_t>(i)];
        auto r = job.item ? lib->store_replica(std::move(job.part), *job.item)
                          : lib->store(std::move(job.part));
        const auto* s = r ? std::get_if<StoreOutcome::Stored>(&r->value) : nullptr;
        if (s == nullptr) {
          ++failures;
        } else if ((i == 10 || i == 11) && !s->already_here) {
          // Counted only for the store that placed the file; the other one must answer
          // already_here.
          ++shared_placed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared_placed.load(), 1);

  std::map<std::string, int> copies;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(library, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The library's own .qor folder is not descended into, so only photos are counted.
    if (it->path().lexically_relative(library).begin()->string() == ".qor") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) ++copies[qor_testkit::read_file(it->path())];
  }
  EXPECT_EQ(copies.size(), distinct.size());
  for (const auto& b : distinct) {
    EXPECT_EQ(copies[b], 1);
    EXPECT_EQ(files(qor_record::crypto::blake3_256(b)).size(), 1u);
  }
  const std::string received = received_text();
  for (const auto& [path, bytes] : at_path) {
    EXPECT_EQ(qor_testkit::read_file(library / path), bytes) << path;
    EXPECT_NE(received.find(path), std::string::npos) << path;
  }
  std::size_t lines = 0;
  for (std::size_t at = received.find("\"p\":"); at != std::string::npos;
       at = received.find("\"p\":", at + 1)) {
    ++lines;
  }
  // 96 jobs carry 95 distinct photos, and the received list has one record for each: finding the
  // shared photo again adds none.
  EXPECT_EQ(lines, distinct.size());
  EXPECT_EQ(sqlite3_lines(paths.index, "PRAGMA integrity_check"), "ok\n");
  // The part that found its photo already here must be cleared away as well.
  EXPECT_TRUE(fs::is_empty(paths.incoming));
}

}  // namespace
