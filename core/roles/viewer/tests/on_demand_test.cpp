// A Viewer's on-demand fetches against a Photo home that is a second real
// library in the same temporary folder, served through the source
// interface: previews and originals stored here, the per-photo lock, the
// disk guard and every failure's answer.

#include "qor/roles/viewer/on_demand.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "on_demand_fixture.hpp"
#include "qor/async/runtime.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "reads_fixture.hpp"

namespace {

using namespace library_test;
using library_test::reads::hash_of;
using namespace qor_roles::viewer;
using viewer_test::LibrarySource;
using viewer_test::OnDemandFetchTest;
namespace asio = boost::asio;
namespace pv = qor_media::previews;

TEST(OnDemandErrors, AnswersAndFetchFailures) {
  struct Case {
    OnDemandError error;
    int status;
    std::string code, message;
  } cases[] = {
      {OnDemandError::not_reachable(), 503, "not_reachable", "no Photo home can be reached now"},
      {OnDemandError::not_found(), 404, "not_found", "no Photo home has this photo"},
      {OnDemandError::disk_full(), 507, "disk_full", "this computer's disk is almost full"},
      {OnDemandError::no_preview(), 404, "not_found", "no preview"},
      {OnDemandError::other("preview size"), 500, "internal", "preview size"},
  };
  for (const auto& c : cases) {
    const auto api = c.error.api();
    EXPECT_EQ(api.status(), c.status) << c.error.debug();
    EXPECT_EQ(api.code(), c.code);
    EXPECT_EQ(api.message(), c.message);
  }
  EXPECT_EQ(OnDemandError::no_preview().api().details(),
            nlohmann::json({{"reason", "no_preview"}}));
  EXPECT_EQ(OnDemandError::other("x").debug(), "Other(x)");

  using K = FetchError::Kind;
  const std::pair<K, OnDemandError> mapped[] = {
      {K::no_such_photo, OnDemandError::not_found()},
      {K::does_not_have_it, OnDemandError::not_reachable()},
      {K::busy, OnDemandError::not_reachable()},
      {K::refused, OnDemandError::not_reachable()},
      {K::none_reachable, OnDemandError::not_reachable()},
      {K::connection, OnDemandError::not_reachable()},
      {K::bad_range, OnDemandError::other("text")},
      {K::protocol, OnDemandError::other("text")},
      {K::not_the_photo, OnDemandError::other("text")},
      {K::storage, OnDemandError::other("text")},
  };
  for (const auto& [kind, expected] : mapped) {
    EXPECT_EQ(fetch_failed(FetchError{kind, "text"}), expected) << expected.debug();
  }
}

// The ID as b3sum gives it: the first 16 bytes of the hash of kind 1, the
// photo's hash, the device ID, the time and the attempt's number, each
// number in 8 bytes from the lowest; in base32, lower case, no padding,
// after "t".
std::string b3sum_transfer_id(const Hash32& hash, const qor_record::ids::DeviceId& device,
                              std::uint64_t ms, std::uint64_t attempt, const fs::path& dir) {
  std::string bytes(1, '\x01');
  bytes.append(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size());
  bytes.append(reinterpret_cast<const char*>(device.bytes.data()), device.bytes.size());
  for (const std::uint64_t n : {ms, attempt}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  EXPECT_EQ(bytes.size(), 81u);
  const fs::path file = dir / "transfer-id-input";
  qor_testkit::write_file(file, bytes);
  const auto r = qor_testkit::run_command("b3sum --raw -l 16 '" + file.string() +
                                          "' | base32 | tr A-Z a-z | tr -d =");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text = r.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return "t" + text;
}

TEST(OnDemandLimits, EveryAttemptHasATransferIdOfItsOwnAsB3sumMakesIt) {
  if (!qor_testkit::have_tool("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum is missing";
  qor_testkit::TempDir dir("qor-transfer-id");
  Hash32 h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 7);
  // The same photo in the same millisecond, twice.
  const std::uint64_t first = transfer_attempts();
  const auto a = unique_transfer_id(h, device(1), 1'700'000'000'123);
  const auto b = unique_transfer_id(h, device(1), 1'700'000'000'123);
  EXPECT_NE(a, b);
  EXPECT_TRUE(qor_library::incoming::is_transfer_id(a));
  EXPECT_EQ(a, b3sum_transfer_id(h, device(1), 1'700'000'000'123, first, dir.path()));
  EXPECT_EQ(b, b3sum_transfer_id(h, device(1), 1'700'000'000'123, first + 1, dir.path()));
}

TEST_F(OnDemandFetchTest, PreviewsAreStoredHereBeforeTheyAreServed) {
  const Hash32 h = home_photo("original bytes");
  const auto path = run(fetch_preview(handles(), h, 320));
  ASSERT_TRUE(path.has_value()) << path.error().debug();
  EXPECT_EQ(*path, pv::preview_path(paths.previews, h, 320));
  EXPECT_EQ(qor_testkit::read_file(*path), qor_testkit::read_file(*home->preview_file(h, 320)));
  EXPECT_EQ(lib->preview_file(h, 320), *path);
  EXPECT_EQ(source->previews_asked.load(), 1);

  // Sizes other than the two previews are refused before anything is asked.
  EXPECT_EQ(run(fetch_preview(handles(), h, 640)).error(), OnDemandError::other("preview size"));
  // Unknown to the catalogue: nobody is asked.
  EXPECT_EQ(run(fetch_preview(handles(), hash_of(9), 320)).error(), OnDemandError::not_found());
  EXPECT_EQ(source->previews_asked.load(), 1);
}

TEST_F(OnDemandFetchTest, PreviewFailuresAndTheirAnswers) {
  const Hash32 h = home_photo("photo without previews", false);
  EXPECT_EQ(run(viewer_open_preview(handles(), h, 1600)).error().details(),
            nlohmann::json({{"reason", "no_preview"}}));
  source->fail = FetchError{FetchError::Kind::protocol, "protocol: an unknown message"};
  EXPECT_EQ(run(fetch_preview(handles(), h, 320)).error(),
            OnDemandError::other("protocol: an unknown message"));
  source->fail.reset();
  no_home = true;
  EXPECT_EQ(run(viewer_open_preview(handles(), h, 320)).error().status(), 503);
}

TEST_F(OnDemandFetchTest, AFullDiskRefusesPreviewsAndOriginals) {
  const Hash32 h = home_photo("a photo for a full disk");
  reopen_viewer(std::make_shared<FixedSpace>(0));
  const auto preview = run(viewer_open_preview(handles(), h, 320));
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error().status(), 507);
  EXPECT_EQ(preview.error().code(), "disk_full");
  EXPECT_FALSE(lib->preview_file(h, 320).has_value());
  const auto original = run(viewer_open_original(handles(), h));
  ASSERT_FALSE(original.has_value());
  EXPECT_EQ(original.error().status(), 507);
  EXPECT_TRUE(incoming_files().empty());
}

TEST_F(OnDemandFetchTest, TwoRequestsForOneOriginalFetchItOnce) {
  const std::string bytes = "the original, sent in small pieces";
  const Hash32 h = home_photo(bytes);
  // One worker: the second request is waiting on the photo's lock before
  // the first has finished its first blocking step.
  auto first = rt.spawn(fetch_original(handles(), h));
  auto second = rt.spawn(fetch_original(handles(), h));
  auto a = first.wait_blocking();
  auto b = second.wait_blocking();
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->has_value()) << a->error().debug();
  ASSERT_TRUE(b->has_value()) << b->error().debug();
  EXPECT_EQ(**a, lib->cache_path(h, "IMG_0001.JPG"));
  EXPECT_EQ(**b, **a);
  EXPECT_EQ(qor_testkit::read_file(**a), bytes);
  EXPECT_EQ(source->originals_asked.load(), 1);
  EXPECT_EQ(live.fetch_locks(), 0u);
  EXPECT_TRUE(incoming_files().empty());
}

TEST_F(OnDemandFetchTest, OriginalsFoundHereAreNotFetched) {
  const Hash32 h = home_photo("already cached");
  const fs::path cached = lib->cache_path(h, "IMG_0001.JPG");
  fs::create_directories(cached.parent_path());
  qor_testkit::write_file(cached, "already cached");
  EXPECT_EQ(run(fetch_original(handles(), h)).value(), cached);
  EXPECT_EQ(source->originals_asked.load(), 0);
  // A file of the library itself.
  const Hash32 kept_here = home_photo("a file of this library");
  fs::create_directories(library / "Anna");
  qor_testkit::write_file(library / "Anna/kept.jpg", "a file of this library");
  add_file(kept_here, "Anna/kept.jpg");
  EXPECT_EQ(run(fetch_original(handles(), kept_here)).value(), library / "Anna/kept.jpg");
  EXPECT_EQ(source->originals_asked.load(), 0);
  EXPECT_EQ(run(fetch_original(handles(), hash_of(3))).error(), OnDemandError::not_found());
  EXPECT_EQ(source->originals_asked.load(), 0);
}

TEST_F(OnDemandFetchTest, OriginalsOfTheWrongSizeOrBytesAreNotKept) {
  const Hash32 h = home_photo("twenty bytes exactly");
  source->announce = 21;
  EXPECT_EQ(run(viewer_open_original(handles(), h)).error().message(),
            "the Photo home's file is not the size the catalogue has");
  EXPECT_TRUE(incoming_files().empty());

  source->announce.reset();
  source->replace_bytes = "twenty other bytes!!";
  const auto r = run(viewer_open_original(handles(), h));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_TRUE(incoming_files().empty());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(lib->cache_path(h, "IMG_0001.JPG"), ec));
  EXPECT_EQ(live.fetch_locks(), 0u);

  source->replace_bytes.reset();
  source->fail = FetchError{FetchError::Kind::busy, "the computer is busy"};
  EXPECT_EQ(run(viewer_open_original(handles(), h)).error().status(), 503);
}

TEST_F(OnDemandFetchTest, TheCacheIsTrimmedAfterEachOriginalSparingKeptPhotos) {
  const Hash32 a = home_photo("first original");
  const Hash32 b = home_photo("second original");
  const Hash32 c = home_photo("third original");
  reopen_viewer(nullptr, 0.0);
  kept = {a};
  ASSERT_TRUE(run(fetch_original(handles(), a)).has_value());
  ASSERT_TRUE(run(fetch_original(handles(), b)).has_value());
  // Limit 0: the one just stored stays until the next is stored; the kept
  // one always.
  EXPECT_TRUE(fs::exists(lib->cache_path(a, "IMG_0001.JPG")));
  EXPECT_TRUE(fs::exists(lib->cache_path(b, "IMG_0001.JPG")));
  ASSERT_TRUE(run(fetch_original(handles(), c)).has_value());
  EXPECT_TRUE(fs::exists(lib->cache_path(a, "IMG_0001.JPG")));
  EXPECT_FALSE(fs::exists(lib->cache_path(b, "IMG_0001.JPG")));
  EXPECT_TRUE(fs::exists(lib->cache_path(c, "IMG_0001.JPG")));
}

TEST_F(OnDemandFetchTest, AConnectionClosedOrARequestDroppedPartWayLeavesNoPartBehind) {
  const Hash32 h = home_photo("forty bytes of a photo that breaks off!!");
  // The Photo home closes part-way: the part and its sidecar go, the room
  // is given back.
  source->mid_file = viewer_test::MidFile{8, false, nullptr};
  const auto closed = run(fetch_original(handles(), h));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(incoming_files().empty());
  EXPECT_EQ(lib->disk_guard().reserved(), 0u);

  // The page's request goes away while the download waits: nothing could
  // ever resume that part, so it goes at once on the blocking pool rather
  // than when the incoming folder is next cleaned.
  auto stalled = std::make_shared<std::promise<void>>();
  auto waiting = stalled->get_future();
  source->mid_file = viewer_test::MidFile{8, true, stalled};
  const std::uint64_t attempt = transfer_attempts();
  auto request = rt.spawn(fetch_original(handles(), h));
  waiting.wait();
  const auto parts = incoming_files();
  EXPECT_EQ(parts.size(), 2u);  // the part and its sidecar
  if (qor_testkit::have_tool("/usr/bin/b3sum")) {
    // Named by the attempt's ID on the frozen clock, as b3sum makes it.
    const std::string id = b3sum_transfer_id(h, me, clock->wall_ms(), attempt, dir.path());
    EXPECT_TRUE(std::ranges::any_of(parts, [&](const fs::path& p) {
      return p.filename() == id + ".part";
    })) << id;
  }
  EXPECT_EQ(lib->disk_guard().reserved(), 32u);
  request.abort();
  (void)request.wait_blocking();
  EXPECT_EQ(lib->disk_guard().reserved(), 0u);
  settle_blocking_pool();
  EXPECT_TRUE(incoming_files().empty());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(lib->cache_path(h, "IMG_0001.JPG"), ec));
}

TEST_F(OnDemandFetchTest, HostileCatalogueNamesLandOnlyAsTheHashInTheCache) {
  // The catalogue's name gives at most a short lower-case extension of
  // letters and digits; nothing of its folders or odd bytes.
  const struct {
    std::string name, ext;
  } cases[] = {
      {"../../x.jpg", ".jpg"},
      {"a/b.JPG", ".jpg"},
      {"x.JPEG\n", ""},
      {"/tmp/y.heic", ".heic"},
      {"..", ""},
      {"no extension", ""},
      {"z.j\xC3\xA9pg", ""},
      {"v.ABCDEFGHIJKLMNOPQ", ""},
      {"w.ABCDEFGHIJKLMNOP", ".abcdefghijklmnop"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = "an original under a hostile name, " + std::to_string(n++);
    const Hash32 h = home_photo(bytes, false);
    write([&](ix::Index& tx) -> Result<void> {
      auto row = tx.photo(h);
      if (!row) return std::unexpected(row.error());
      (*row)->original_name = c.name;
      return tx.upsert_photo(**row);
    });
    const auto path = run(fetch_original(handles(), h));
    ASSERT_TRUE(path.has_value()) << path.error().debug();
    EXPECT_EQ(*path, paths.cache / "originals" / h.text().substr(0, 2) / (h.text() + c.ext));
    EXPECT_EQ(qor_testkit::read_file(*path), bytes);
  }
  // Every cached original is one of those, and none was written anywhere
  // under a name from the catalogue.
  std::size_t cached = 0;
  for (const auto& e : fs::recursive_directory_iterator(paths.cache / "originals")) {
    if (!e.is_regular_file()) continue;
    ++cached;
    EXPECT_EQ(e.path().parent_path().parent_path(), paths.cache / "originals") << e.path();
    EXPECT_EQ(e.path().parent_path().filename().string(),
              e.path().filename().string().substr(0, 2));
  }
  EXPECT_EQ(cached, std::size(cases));
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name != "x.jpg" && name != "b.JPG" && name != "y.heic" && name != "x.JPEG\n")
        << e.path();
  }
  EXPECT_TRUE(incoming_files().empty());
}

}  // namespace
