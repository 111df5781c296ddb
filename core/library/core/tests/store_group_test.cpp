// Received files stored together: their answers are those of one store
// after another, a failure stays the failing file's own, and a store killed
// at any moment loses no photo it answered for.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "qor/library/qordir/paths.hpp"
#include "rows.hpp"
#include "store_fixture.hpp"

using namespace library_test;

namespace store_group_test {

constexpr std::int64_t kTaken = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
const std::string kMonth = "Person/Device/2023/11";

// Every regular file below the folder, by its bytes.
std::map<std::string, std::vector<fs::path>> files_by_bytes(const fs::path& folder) {
  std::map<std::string, std::vector<fs::path>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out[qor_testkit::read_file(it->path())].push_back(it->path());
  }
  return out;
}

std::size_t received_records(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("\"p\":"); at != std::string::npos;
       at = text.find("\"p\":", at + 1)) {
    ++n;
  }
  return n;
}

class StoreGroupTest : public StoreTest {};

TEST_F(StoreGroupTest, AllAtOnceAnswersAsOneStoreAfterAnother) {
  const std::string first = jpeg_bytes(1);
  const std::string deleted = jpeg_bytes(2);
  delete_here(qor_record::crypto::blake3_256(deleted), deleted.size());
  const std::string other = jpeg_bytes(3);
  const std::string png = png_bytes(4);

  std::vector<qor_library::incoming::Finished> parts;
  parts.push_back(part(first, "IMG_1.jpg", std::nullopt, taken(kTaken)));
  // The same bytes in the same group: found as the first one's, whose rows
  // are not written yet when it is placed.
  parts.push_back(part(first, "copy.jpg", std::nullopt, taken(kTaken)));
  parts.push_back(part(deleted, "IMG_2.jpg", std::nullopt, taken(kTaken)));
  // The first one's name, other bytes.
  parts.push_back(part(other, "IMG_1.jpg", std::nullopt, taken(kTaken)));
  parts.push_back(part(png, "shot.png", std::nullopt, taken(kTaken)));
  std::vector<fs::path> left;
  for (const auto& p : parts) {
    left.push_back(p.part_path);
    left.push_back(p.meta_path);
  }

  const auto answers = lib->store_all(std::move(parts), std::nullopt);
  ASSERT_EQ(answers.size(), 5u);
  const auto a = stored(answers[0]);
  EXPECT_EQ(a.rel_path, kMonth + "/IMG_1.jpg");
  EXPECT_FALSE(a.already_here);
  const auto b = stored(answers[1]);
  EXPECT_EQ(b.rel_path, a.rel_path);
  EXPECT_TRUE(b.already_here);
  ASSERT_TRUE(answers[2].has_value());
  EXPECT_TRUE(std::holds_alternative<StoreOutcome::RefusedDeleted>(answers[2]->value));
  const auto d = stored(answers[3]);
  EXPECT_EQ(d.rel_path, kMonth + "/IMG_1 (2).jpg");
  const auto e = stored(answers[4]);
  EXPECT_EQ(e.rel_path, kMonth + "/shot.png");

  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  const auto on_disk = files_by_bytes(library / "Person");
  EXPECT_EQ(on_disk.size(), 3u);
  for (const std::string* bytes : {&first, &other, &png}) {
    ASSERT_EQ(on_disk.count(*bytes), 1u);
    EXPECT_EQ(on_disk.at(*bytes).size(), 1u);
    const auto rows = files(qor_record::crypto::blake3_256(*bytes));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, ix::file_state::kPresent);
    EXPECT_EQ(photo(qor_record::crypto::blake3_256(*bytes))->status, ix::photo_status::kHere);
  }
  EXPECT_EQ(received_records(received_text()), 3u);
}

TEST_F(StoreGroupTest, AFileWhoseRowsAreRefusedFailsAloneInItsGroup) {
  refuse(*lib, "refuse_bad", "BEFORE INSERT ON files WHEN NEW.rel_path LIKE '%bad%'");
  std::vector<qor_library::incoming::Finished> parts;
  for (std::uint32_t i = 0; i < 4; ++i) {
    parts.push_back(part(jpeg_bytes(10 + i), i == 2 ? "bad.jpg" : fmt::format("IMG_{}.jpg", i),
                         std::nullopt, taken(kTaken)));
  }
  const fs::path bad_meta = parts[2].meta_path;
  const auto answers = lib->store_all(std::move(parts), std::nullopt);
  ASSERT_EQ(answers.size(), 4u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      EXPECT_FALSE(answers[i].has_value());
      continue;
    }
    const auto s = stored(answers[i]);
    EXPECT_EQ(files(s.hash).size(), 1u);
    EXPECT_TRUE(fs::exists(library / s.rel_path));
  }
  // As a lone store whose rows were refused: the placed file stays to be
  // adopted, and its sidecar stays with the transfer.
  EXPECT_TRUE(fs::exists(library / kMonth / "bad.jpg"));
  EXPECT_TRUE(fs::exists(bad_meta));
  EXPECT_TRUE(files(qor_record::crypto::blake3_256(jpeg_bytes(12))).empty());
}

TEST_F(StoreGroupTest, StoresFromManyThreadsAllLandOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  // Every tenth file has the bytes of one shared photo: wherever the
  // copies meet in a group, one is placed and the others find it.
  const std::string shared = jpeg_bytes(99, 16);
  std::vector<std::string> bytes{shared};
  std::vector<qor_library::incoming::Finished> parts;
  for (int i = 0; i < kThreads * kEach; ++i) {
    if (i % 10 == 3) {
      parts.push_back(part(shared, fmt::format("IMG_{}.jpg", i % 7), std::nullopt, taken(kTaken)));
      continue;
    }
    bytes.push_back(jpeg_bytes(static_cast<std::uint32_t>(100 + i), 16));
    parts.push_back(
        part(bytes.back(), fmt::format("IMG_{}.jpg", i % 7), std::nullopt, taken(kTaken)));
  }
  std::atomic<int> failures{0};
  std::atomic<int> shared_placed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kThreads * kEach; i += kThreads) {
        auto r = lib->store(std::move(parts[static_cast<std::size_t>(i)]));
        const auto* s = r ? std::get_if<StoreOutcome::Stored>(&r->value) : nullptr;
        if (s == nullptr) {
          ++failures;
        } else if (i % 10 == 3 && !s->already_here) {
          ++shared_placed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared_placed.load(), 1);

  const auto on_disk = files_by_bytes(library / "Person");
  EXPECT_EQ(on_disk.size(), bytes.size());
  for (const auto& b : bytes) {
    ASSERT_EQ(on_disk.count(b), 1u);
    EXPECT_EQ(on_disk.at(b).size(), 1u);
    EXPECT_EQ(files(qor_record::crypto::blake3_256(b)).size(), 1u);
  }
  EXPECT_EQ(received_records(received_text()), bytes.size());
  EXPECT_EQ(sqlite3_lines(paths.index, "PRAGMA integrity_check"), "ok\n");
}

// Kills a process storing received files, at seeded moments after a given
// number of its answers, then reopens its library and sends again what was
// not answered, as a phone would.
class StoreCrash : public StoreTest {
 protected:
  // QOR_STORE_DRILL_FILES=2000 QOR_STORE_DRILL_MOMENTS=20 for the longer
  // drill run by hand.
  const std::size_t kFiles =
      std::min<std::size_t>(drill_count("QOR_STORE_DRILL_FILES", 90), 60'000);
  static constexpr std::uint16_t kReady = 0xffff;

  LibraryConfig config_for(const fs::path& folder) {
    LibraryConfig c = config();
    c.photo_folder = folder;
    return c;
  }

  qor_library::incoming::Finished part_in(const fs::path& folder, std::size_t i) {
    const qor_library::qordir::QorPaths p(folder);
    qor_library::incoming::Finished f;
    f.part_path = p.incoming / fmt::format("t{}.part", i);
    f.meta_path = p.incoming / fmt::format("t{}.json", i);
    qor_testkit::write_file(f.part_path, sources[i]);
    qor_testkit::write_file(f.meta_path, "{}");
    f.hash = qor_record::crypto::blake3_256(sources[i]);
    f.size = sources[i].size();
    f.device = phone;
    f.meta.file_name = fmt::format("IMG_{}.jpg", i % 11);
    f.meta.capture = taken(kTaken + static_cast<std::int64_t>(i % 3) * 40LL * 86'400'000);
    return f;
  }

  // In a process of its own: every file stored, by one `store_all` of
  // groups or by three threads of lone stores; the index of each answered
  // file is written to `acks` once its store answered.
  [[noreturn]] void run_storing(const fs::path& folder, bool threads, int acks) {
    auto opened = Library::open_with(config_for(folder), {}, false);
    if (!opened) ::_exit(1);
    const Library& library = opened->library;
    std::vector<qor_library::incoming::Finished> parts;
    for (std::size_t i = 0; i < kFiles; ++i) parts.push_back(part_in(folder, i));
    // Two bytes a write: a pipe never splits a write this small.
    const auto ack = [acks](std::size_t i) {
      const auto index = static_cast<std::uint16_t>(i);
      if (::write(acks, &index, sizeof index) != sizeof index) ::_exit(1);
    };
    if (::write(acks, &kReady, sizeof kReady) != sizeof kReady) ::_exit(1);
    if (threads) {
      std::vector<std::thread> workers;
      for (std::size_t t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
          for (std::size_t i = t; i < kFiles; i += 3) {
            if (library.store(std::move(parts[i]))) ack(i);
          }
        });
      }
      for (auto& w : workers) w.join();
    } else {
      for (std::size_t from = 0; from < kFiles; from += 30) {
        const std::size_t to = std::min(from + 30, kFiles);
        std::vector<qor_library::incoming::Finished> chunk(
            std::make_move_iterator(parts.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(parts.begin() + static_cast<std::ptrdiff_t>(to)));
        const auto answers = library.store_all(std::move(chunk), std::nullopt);
        for (std::size_t i = 0; i < answers.size(); ++i) {
          if (answers[i]) ack(from + i);
        }
      }
    }
    ::_exit(0);
  }

  std::vector<std::string> sources;
};

TEST_F(StoreCrash, EveryAnsweredFileOutlivesAKillAndNoneLandsTwice) {
  for (std::size_t i = 0; i < kFiles; ++i) {
    sources.push_back(jpeg_bytes(static_cast<std::uint32_t>(500 + i), 16));
  }
  // No library thread may run in this process when it forks.
  lib.reset();
  std::mt19937 seeded(20261220);
  const int kMoments = static_cast<int>(drill_count("QOR_STORE_DRILL_MOMENTS", 6));
  int cut = 0;
  for (int moment = 0; moment < kMoments; ++moment) {
    SCOPED_TRACE(moment);
    const fs::path folder = drill_folder(moment);
    const qor_library::qordir::QorPaths p(folder);
    ASSERT_TRUE(fs::exists(p.family_json));
    const auto kill_after = std::uniform_int_distribution<std::size_t>(0, kFiles - 1)(seeded);

    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      run_storing(folder, moment % 2 == 1, acks[1]);
    }
    ::close(acks[1]);
    std::set<std::size_t> answered;
    bool ready = false;
    bool killed = false;
    std::uint16_t index = 0;
    while (::read(acks[0], &index, sizeof index) == sizeof index) {
      if (index == kReady) {
        ready = true;
      } else {
        answered.insert(index);
      }
      if (ready && !killed && answered.size() >= kill_after) {
        ::kill(child, SIGKILL);
        killed = true;
      }
    }
    ::close(acks[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(ready);
    if (WIFSIGNALED(status)) ++cut;

    auto opened = Library::open_with(config_for(folder), {}, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    const Library& again = opened->library;
    for (const std::size_t i : answered) {
      const auto rows = again.with_index([&](ix::Index& x) {
        return x.files_by_hash(qor_record::crypto::blake3_256(sources[i]));
      });
      ASSERT_TRUE(rows.has_value());
      ASSERT_EQ(rows->size(), 1u) << "answered file " << i;
      EXPECT_EQ(qor_testkit::read_file(folder / (*rows)[0].rel_path), sources[i]);
    }
    // The phone sends again what it got no answer for.
    for (std::size_t i = 0; i < kFiles; ++i) {
      if (answered.contains(i)) continue;
      auto r = again.store(part_in(folder, i));
      ASSERT_TRUE(r.has_value()) << r.error().debug();
    }
    const auto on_disk = files_by_bytes(folder / "Person");
    EXPECT_EQ(on_disk.size(), kFiles) << "a half file or a stray one";
    for (const auto& source : sources) {
      ASSERT_EQ(on_disk.count(source), 1u);
      EXPECT_EQ(on_disk.at(source).size(), 1u) << "a photo stored twice";
    }
    EXPECT_EQ(sqlite3_lines(p.index, "SELECT count(*) FROM files"), fmt::format("{}\n", kFiles));
    EXPECT_EQ(sqlite3_lines(p.index, "PRAGMA integrity_check"), "ok\n");
  }
  // A run the kill did not reach says nothing of a kill.
  EXPECT_GT(cut, kMoments / 2);
}

}  // namespace store_group_test
