#pragma once
// A Viewer with a Photo home that is a second real library in the same
// temporary folder: the photos both know, the handles of a fetch and the
// part files left in the incoming folder.

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library_source.hpp"
#include "qor/async/runtime.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/files.hpp"
#include "reads_fixture.hpp"

namespace viewer_test {

using namespace library_test;
namespace asio = boost::asio;

class OnDemandFetchTest : public ViewerReadsTest {
 protected:
  void SetUp() override {
    ViewerReadsTest::SetUp();
    home.emplace(viewer_test::open_photo_home(home_folder, config(), sfs));
    source = std::make_shared<LibrarySource>(*home);
  }
  void TearDown() override {
    rt.shutdown(std::chrono::seconds(5));
    source.reset();
    home.reset();
  }

  // The Viewer opened again with other space or settings.
  void reopen_viewer(std::shared_ptr<const qor_library::diskguard::SpaceSource> space,
                     std::optional<double> cache_gb = std::nullopt) {
    lib.reset();
    if (cache_gb) {
      qor_library::qordir::Settings s;
      s.view_cache_gb = *cache_gb;
      nlohmann::ordered_json j;
      qor_library::qordir::to_json(j, s);
      ASSERT_TRUE(sfs.write_replace(paths.settings_json, j.dump()).has_value());
    }
    auto c = config();
    c.seams.warm_readers = false;
    if (space) c.space = std::move(space);
    auto r = open(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    lib.emplace(std::move(r->library));
  }

  OnDemand handles() {
    OnDemand h(*lib);
    h.photo_home_source = [this]() -> OnDemandResult<std::shared_ptr<PhotoHomeSource>> {
      if (no_home) return std::unexpected(OnDemandError::not_reachable());
      return source;
    };
    h.live = live;
    h.clock = clock;
    h.device = me;
    h.kept_photos = [this] { return kept; };
    return h;
  }

  // A photo on the Photo home with its original and previews, and in the
  // Viewer's catalogue.
  Hash32 home_photo(const std::string& bytes, bool with_previews = true) {
    const Hash32 h = qor_record::crypto::blake3_256(bytes);
    const std::string rel = "Anna/" + h.text().substr(0, 8) + ".jpg";
    auto row = photo_row(h, 1'700'000'000'000, ix::photo_status::kHere, bytes.size());
    auto file = file_row(h, rel);
    file.size = bytes.size();
    auto stored = home->with_index([&](ix::Index& i) -> Result<void> {
      if (auto r = i.upsert_photo(row); !r) return r;
      auto id = i.insert_file(file);
      if (!id) return std::unexpected(id.error());
      return {};
    });
    EXPECT_TRUE(stored.has_value());
    fs::create_directories(home_folder / "Anna");
    qor_testkit::write_file(home_folder / rel, bytes);
    if (with_previews) {
      for (std::uint32_t px : {320u, 1600u}) {
        const std::string jpeg = "\xFF\xD8\xFF\xE0 preview " + std::to_string(px) + " \xFF\xD9";
        const std::vector<std::uint8_t> b(jpeg.begin(), jpeg.end());
        EXPECT_TRUE(home->store_preview_bytes(h, px, b).has_value());
      }
    }
    row.status = ix::photo_status::kElsewhere;
    add_photo(row);
    return h;
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    auto r = rt.block_on(std::move(body));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Returns once every job handed to the runtime's blocking pool before the
  // call has ended: the pool takes its jobs in order, one per thread, and
  // each thread here takes one that holds it until all of them are held.
  void settle_blocking_pool() {
    auto& pool = qor_async::blocking_pool_of(rt.executor());
    const auto threads = static_cast<std::ptrdiff_t>(pool.threads());
    auto held = std::make_shared<std::latch>(threads);
    auto done = std::make_shared<std::latch>(threads);
    for (std::ptrdiff_t i = 0; i < threads; ++i) {
      pool.submit([held, done] {
        held->arrive_and_wait();
        done->count_down();
      });
    }
    done->wait();
  }

  std::vector<fs::path> incoming_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(paths.incoming, ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
  }

  fs::path home_folder = dir.path() / "Home";
  std::optional<Library> home;
  std::shared_ptr<LibrarySource> source;
  ViewerLive live;
  std::set<Hash32> kept;
  bool no_home = false;
  qor_async::Runtime rt{{.workers = 1}};
};

}  // namespace viewer_test
