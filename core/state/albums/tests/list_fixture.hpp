/*
 * Runs an album list against a real library while the test controls what else the list can see.
 * SetUp fills the sources from the base fixture, the test adds photo rows to the index, start()
 * makes the list, and of() then reads album sets from it. Folder work goes on in the background,
 * so wait_passes() has to come before a check of its result. The sources object is shared with the
 * list, so a test can change an input between two reads.
 */
#pragma once
// A real library with hard-link album folders, the album list over it
// through sources the test sets, and photo rows of a month at home with a
// trip away, on a small place lookup of four towns.

#include <gtest/gtest.h>

#include <mutex>

#include "folders_fixture.hpp"
#include "list_support.hpp"
#include "qor/async/runtime.hpp"
#include "qor/state/albums/album_list.hpp"

namespace qor_state::testing {

namespace ix = qor_library::index;
using qor_record::ids::Hash32;

inline constexpr std::int64_t kJuly1 = 1'688'169'600'000;  // 2023-07-01 00:00 UTC
inline constexpr std::int64_t kDay = 86'400'000;
inline constexpr std::int64_t kHour = 3'600'000;

// The getters copy library, record and device under `mu`, so a test that replaces one while the
// list may be reading takes the same lock.
class Sources final : public AlbumSources {
 public:
  std::optional<Library> open_library() const override {
    std::lock_guard lock(mu);
    return lib;
  }
  std::expected<Library, ApiError> library() const override {
    std::lock_guard lock(mu);
    if (!lib)
      return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
    return *lib;
  }
  std::optional<qor_net::shared::SharedRecord> family_record() const override {
    std::lock_guard lock(mu);
    return record;
  }
  std::expected<qor_record::ids::DeviceId, ApiError> node_device() const override {
    std::lock_guard lock(mu);
    if (!device)
      return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
    return *device;
  }
  std::expected<std::shared_ptr<const qor_album::geo::Geo>, std::string> geocoder() const override {
    // Counted before the outcome is known, so failed lookups count too. A set `geo_error` wins
    // over `geo`; neither is guarded by `mu`.
    ++geocoder_asked;
    if (geo_error) return std::unexpected(*geo_error);
    return geo;
  }
  std::shared_ptr<qor_api::events::EventBus> events() const override { return bus; }
  qor_clock::SharedClock clock() const override { return manual; }
  std::shared_ptr<const void> hold() const override { return nullptr; }

  mutable std::mutex mu;
  std::optional<Library> lib;
  std::optional<qor_net::shared::SharedRecord> record;
  std::optional<qor_record::ids::DeviceId> device;
  std::shared_ptr<const qor_album::geo::Geo> geo =
      std::make_shared<const qor_album::list::test::Towns>();
  std::optional<std::string> geo_error;
  mutable std::atomic<int> geocoder_asked{0};
  std::shared_ptr<qor_clock::ManualClock> manual;
  std::shared_ptr<qor_api::events::EventBus> bus;
};

class ListTest : public albumdirs_test::AlbumDirsTest {
 protected:
  void SetUp() override {
    AlbumDirsTest::SetUp();
    // More than three years after kJuly1, so the photos of an unshifted life() lie in the past.
    clock->set_wall_ms(1'790'000'000'000);
    sources->lib = *lib;
    sources->manual = clock;
    sources->bus = std::make_shared<qor_api::events::EventBus>(clock);
  }
  // The wait is bounded at about ten seconds (2000 times 5 ms) and ends at once when the test
  // never called start().
  void TearDown() override {
    // The refresh thread and the folder worker finish before the library goes.
    for (int i = 0; i < 2000 && list && list->refresh_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    list.reset();
  }
  void start(AlbumSeams seams = {}) { list = AlbumList::make(sources, std::move(seams)); }

  // Waits until the worker finished `n` passes in all (tests need the
  // worker's result, so this polls a counter; no time is asserted).
  void wait_passes(std::uint64_t n) {
    // Gives up silently after about 20 seconds, so the caller still has to check passes() itself.
    // start() must have run, as `list` is null before it.
    for (int i = 0; i < 4000 && list->folder_job()->passes() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ix::PhotoRow photo_row(std::int64_t t, const qor_album::list::test::Town& at) {
    ix::PhotoRow r;
    // The counter goes into the first two bytes, high byte first: 258 gives 01 02. Hashes stay
    // distinct within a test until the 16-bit counter wraps, and start the same in each test.
    r.hash.bytes[0] = static_cast<std::uint8_t>(next_ >> 8);
    r.hash.bytes[1] = static_cast<std::uint8_t>(next_);
    r.hash.bytes[31] = 0x5a;
    ++next_;
    r.size = 100;
    r.media = 1;
    r.original_name = "p.jpg";
    r.capture_ms = t;
    r.capture_offset_min = 120;
    r.person = qor_album::list::test::person(1);
    r.lat_e7 = static_cast<std::int64_t>(at.lat * 1e7);
    r.lon_e7 = static_cast<std::int64_t>(at.lng * 1e7);
    r.source_device.emplace();
    r.source_device->bytes.fill(1);
    r.status = ix::photo_status::kHere;
    return r;
  }
  // Two months at home (Munich) around `days` days at `away` from day `from`.
  std::vector<ix::PhotoRow> life(std::int64_t from, std::int64_t days, int away,
                                 std::int64_t shift = 0) {
    using qor_album::list::test::kTowns;
    std::vector<ix::PhotoRow> rows;
    // Covers 60 days, -20 to 39; away days outside that range are dropped. life(3, 4, 1) gives
    // days 3 to 6 two photos each and the other 56 days one at home: 64 rows in ascending time.
    for (std::int64_t d = -20; d < 40; ++d) {
      const std::int64_t day = kJuly1 + shift + d * kDay;
      if (d >= from && d < from + days) {
        rows.push_back(photo_row(day + 10 * kHour, kTowns[away]));
        rows.push_back(photo_row(day + 16 * kHour, kTowns[away]));
      } else {
        rows.push_back(photo_row(day + 12 * kHour, kTowns[0]));
      }
    }
    return rows;
  }
  void add(const std::vector<ix::PhotoRow>& rows) {
    auto done = lib->with_index([&](ix::Index& i) -> ix::Result<void> {
      for (const auto& r : rows)
        if (auto put = i.upsert_photo(r); !put) return put;
      return {};
    });
    // A failed assertion here leaves only this helper; the test itself runs on.
    ASSERT_TRUE(done) << done.error().debug();
  }
  void preview(const Hash32& hash, std::uint32_t px = 320) {
    ix::PreviewRow p;
    p.hash = hash;
    p.px = px;
    p.bytes = 10;
    p.made_ms = 1;
    auto done = lib->with_index([&](ix::Index& i) { return i.insert_preview_if_absent(p); });
    ASSERT_TRUE(done);
  }
  SharedSet of(bool for_reading = true) {
    // An error is recorded as a test failure and comes back as null, so check the result before
    // using it.
    auto got = list->albums_of(for_reading);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : nullptr;
  }
  std::uint64_t events() const { return sources->bus->last_seq(); }
  // The events published since `rx` subscribed, at most `n`.
  static std::vector<qor_api::events::EventPtr> take(qor_api::events::Receiver& rx, std::size_t n) {
    std::vector<qor_api::events::EventPtr> out;
    qor_async::asio::io_context io;
    qor_async::asio::co_spawn(
        io,
        [&]() -> qor_async::asio::awaitable<void> {
          for (std::size_t i = 0; i < n; ++i) {
            auto r = co_await rx.recv();
            // A failed receive ends the collection early, and the events received so far are still
            // returned.
            if (!r) co_return;
            out.push_back(*r);
          }
        },
        qor_async::asio::detached);
    // The coroutine runs inside this call, on the calling thread, so `out` needs no lock.
    io.run();
    return out;
  }

  // Declared before `list`, so it is destroyed after it.
  std::shared_ptr<Sources> sources = std::make_shared<Sources>();
  std::shared_ptr<AlbumList> list;
  std::uint16_t next_ = 1;
};

}  // namespace qor_state::testing
