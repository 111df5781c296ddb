#include <thread>

#include "qor/library/core/preview_recording.hpp"
#include "qor/media/previews/names.hpp"
#include "store_fixture.hpp"

using namespace library_test;
using namespace std::chrono_literals;

namespace {

// The batch on its own, with a write that counts and can fail.
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qor_testkit::LogCapture::get().clear();
    recording->set_write([this](std::span<const ix::PreviewRow> rows) -> Result<void> {
      if (failing) return std::unexpected(IndexError(IndexError::Invalid{"refused"}));
      writes.emplace_back(rows.begin(), rows.end());
      return {};
    });
  }
  void record(std::uint32_t n) {
    recording->record(qor_record::crypto::blake3_256(std::to_string(n)), 320, n);
  }

  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<PreviewRecording> recording = PreviewRecording::make(clock);
  std::vector<std::vector<ix::PreviewRow>> writes;
  bool failing = false;
};

TEST_F(RecordingTest, BatchesBySizeAndAge) {
  // Quiet since the batch was made: the first row goes at once.
  clock->advance(300ms);
  record(0);
  ASSERT_EQ(writes.size(), 1u);
  // 64 within 250 ms: one write.
  for (std::uint32_t i = 1; i <= 64; ++i) {
    clock->advance(1ms);
    record(i);
  }
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].size(), 64u);
  EXPECT_EQ(writes[1].front().bytes, 1u);
  EXPECT_EQ(writes[1].front().made_by, 1);
  // An idle flush of an empty batch writes nothing.
  recording->flush();
  EXPECT_EQ(writes.size(), 2u);
  record(100);
  recording->flush();
  EXPECT_EQ(writes.size(), 3u);
}

TEST_F(RecordingTest, FailedWritesKeepTheirRowsFirstAndStayBounded) {
  failing = true;
  clock->advance(300ms);
  record(0);  // written at once, and refused
  for (std::uint32_t i = 1; i < 10'100; ++i) record(i);
  EXPECT_EQ(recording->waiting(), 10'000u);
  const auto warned = qor_testkit::LogCapture::get().with_message(
      "previews could not be written to the index; tried again later");
  // Once over the bound, each further refused write drops the oldest row.
  std::uint64_t dropped = 0;
  for (const auto& w : warned) dropped += std::stoull(w.fields.at("dropped"));
  EXPECT_EQ(dropped, 100u);
  failing = false;
  recording->flush();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), 10'000u);
  EXPECT_EQ(writes[0].front().bytes, 100u);  // the oldest 100 were dropped
  EXPECT_EQ(writes[0].back().bytes, 10'099u);
}

class PreviewRequestsTest : public StoreTest {
 protected:
  std::vector<std::uint32_t> sizes(const Hash32& h) {
    return lib->with_index([&](ix::Index& i) { return lib->previews_of(i, h); }).value();
  }
  std::uint64_t settle() {
    auto [idle, done] = lib->wait_previews_for(60s);
    EXPECT_TRUE(idle);
    return done;
  }
};

TEST_F(PreviewRequestsTest, StoredJpegGetsPreviewsAndPngNone) {
  const auto jpeg =
      stored(lib->store(part(jpeg_bytes(1, 400), "a.jpg", std::nullopt, std::nullopt)));
  const auto png = stored(lib->store(part(png_bytes(1), "b.png", std::nullopt, std::nullopt)));
  settle();
  EXPECT_EQ(sizes(jpeg.hash), (std::vector<std::uint32_t>{320, 1600}));
  EXPECT_TRUE(sizes(png.hash).empty());
  EXPECT_TRUE(lib->preview_file(jpeg.hash, 320).has_value());
  EXPECT_FALSE(lib->preview_file(png.hash, 320).has_value());
}

TEST_F(PreviewRequestsTest, EachHashIsQueuedOnce) {
  const std::uint64_t base = settle();
  const fs::path junk = dir.path() / "junk.mp4";
  qor_testkit::write_file(junk, "not a video");
  const Hash32 h = qor_record::crypto::blake3_256("video");
  lib->queue_video_preview(h, junk);
  lib->queue_video_preview(h, junk);
  EXPECT_EQ(settle(), base + 1);

  const fs::path photo = dir.path() / "p.jpg";
  qor_testkit::write_file(photo, jpeg_bytes(2, 100));
  const JpegRequest req{qor_record::crypto::blake3_256("photo"), photo, 1};
  lib->queue_jpeg_previews(std::span(&req, 1));
  lib->queue_jpeg_previews(std::span(&req, 1));
  EXPECT_EQ(settle(), base + 2);
}

TEST_F(PreviewRequestsTest, CameraVideoIsQueuedOnce) {
  const std::uint64_t base = settle();
  const std::string bytes = std::string(
                                "\0\0\0\x18"
                                "ftypisom\0\0\0\0isommp41",
                                24) +
                            "movie data";
  const CameraTarget camera{person(4), qor_record::ids::SourceId{}};
  const auto s = stored(lib->store_from(part(bytes, "clip.mp4"), camera));
  EXPECT_EQ(photo(s.hash)->source, ix::photo_source::kCamera);
  EXPECT_EQ(photo(s.hash)->source_device, std::nullopt);
  EXPECT_EQ(settle(), base + 1);
  lib->queue_video_preview(s.hash, library / s.rel_path);
  EXPECT_EQ(settle(), base + 1);
}

TEST_F(PreviewRequestsTest, PhonePreviewReplacesFileAndRow) {
  const Hash32 h = qor_record::crypto::blake3_256("phone photo");
  const fs::path large = qor_media::previews::preview_path(paths.previews, h, 1600);
  for (std::uint32_t round = 1; round <= 2; ++round) {
    const std::string bytes = jpeg_bytes(round, 800);
    auto f = part(bytes, "preview");
    const auto m = f.meta_path;
    ASSERT_TRUE(lib->store_phone_preview(std::move(f), h).has_value());
    EXPECT_FALSE(fs::exists(m));
    EXPECT_EQ(qor_testkit::read_file(large), bytes);
    settle();
    EXPECT_EQ(sizes(h), (std::vector<std::uint32_t>{320, 1600}));
  }
}

// Closing the library while previews are being made: every preview file
// the worker finished has its row in the index afterwards. The rows of a
// batch not yet written go in before the index closes.
TEST_F(PreviewRequestsTest, PreviewsFinishedBeforeACloseAreRecorded) {
  settle();
  std::vector<JpegRequest> requests;
  for (int i = 0; i < 12; ++i) {
    const fs::path file = dir.path() / ("p" + std::to_string(i) + ".jpg");
    qor_testkit::write_file(file, jpeg_bytes(static_cast<std::uint32_t>(i + 10), 1200));
    requests.push_back(
        JpegRequest{qor_record::crypto::blake3_256("close " + std::to_string(i)), file, 1});
  }
  auto made = [&](const Hash32& h) {
    return fs::exists(qor_media::previews::preview_path(paths.previews, h, 320));
  };
  lib->queue_jpeg_previews(requests);
  // The close comes once some previews are made, while the rest wait (the
  // preview threads run at a lower priority: give them the processor).
  while (!made(requests.front().hash)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lib.reset();

  std::vector<Hash32> on_disk;
  for (const auto& r : requests) {
    if (made(r.hash)) on_disk.push_back(r.hash);
  }
  ASSERT_FALSE(on_disk.empty());
  reopen();
  for (const auto& h : on_disk) EXPECT_FALSE(sizes(h).empty()) << h.text();
}

}  // namespace
