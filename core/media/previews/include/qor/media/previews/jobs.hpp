#pragma once
// The preview worker's jobs and the order it takes them in: photos newest
// first from a heap, videos first in first out, and on the thread that
// does videos one video after every ten photos.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <queue>
#include <variant>
#include <vector>

#include "qor/media/previews/names.hpp"

namespace qor_media::previews {

// 0 as orientation: read it from the file.
struct JpegJob {
  std::filesystem::path path;
  Hash32 hash;
  std::uint16_t orientation = 0;
};
// The 320 preview made from the stored 1600 one.
struct SmallFromLargeJob {
  Hash32 hash;
};
struct VideoJob {
  std::filesystem::path path;
  Hash32 hash;
};

using PhotoJob = std::variant<JpegJob, SmallFromLargeJob>;
using PreviewJob = std::variant<JpegJob, SmallFromLargeJob, VideoJob>;

// The date of freshly stored files, ranked before everything else.
inline constexpr std::int64_t kNewest = std::numeric_limits<std::int64_t>::max();
// Dates are capped here, so that a photo dated kNewest by its capture time
// ranks with freshly stored files in arrival order.
inline constexpr std::int64_t kDateCap = kNewest - 1;

struct Ranked {
  PhotoJob job;
  std::int64_t date = 0;
  std::uint64_t seq = 0;
};

// The queues of one worker; the caller holds the worker's lock around
// every call.
class JobQueue {
 public:
  // One video after this many photos on the thread that does both.
  static constexpr std::uint32_t kPhotosPerVideo = 10;

  void push(PreviewJob job, std::int64_t date);

  // The newest photo job: the larger date first, on equal dates the one
  // pushed first.
  std::optional<PhotoJob> pop_photo();
  // The next job of the thread that does photos and videos.
  std::optional<PreviewJob> choose_mixed();

  bool empty() const { return photos_.empty() && videos_.empty(); }
  std::size_t photo_count() const { return photos_.size(); }
  std::size_t video_count() const { return videos_.size(); }

 private:
  struct Later {
    // Whether `a` comes after `b`.
    bool operator()(const Ranked& a, const Ranked& b) const {
      if (a.date != b.date) return a.date < b.date;
      return a.seq > b.seq;
    }
  };
  std::priority_queue<Ranked, std::vector<Ranked>, Later> photos_;
  std::deque<VideoJob> videos_;
  std::uint64_t next_seq_ = 0;
  std::uint32_t photos_since_video_ = 0;
};

}  // namespace qor_media::previews
