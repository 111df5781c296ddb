/*
 * Holds the waiting jobs, photos in a heap ranked by capped date and videos in arrival order, and
 * picks the next one for a thread. It takes no lock: the worker's threads call it while holding
 * their shared mutex.
 */
#include "qor/media/previews/jobs.hpp"

#include <algorithm>

namespace qor_media::previews {

void JobQueue::push(PreviewJob job, std::int64_t date) {
  if (auto* video = std::get_if<VideoJob>(&job)) {
    videos_.push_back(std::move(*video));
    return;
  }
  PhotoJob photo = std::holds_alternative<JpegJob>(job)
                       ? PhotoJob(std::move(std::get<JpegJob>(job)))
                       : PhotoJob(std::get<SmallFromLargeJob>(job));
  photos_.push(Ranked{std::move(photo), std::min(date, kDateCap), next_seq_++});
}

std::optional<PhotoJob> JobQueue::pop_photo() {
  if (photos_.empty()) return std::nullopt;
  // The heap gives only const access to its top; the job is moved out of
  // the element that pop() discards next.
  PhotoJob job = std::move(const_cast<Ranked&>(photos_.top()).job);
  photos_.pop();
  return job;
}

std::optional<PreviewJob> JobQueue::choose_mixed() {
  auto take_video = [this]() -> PreviewJob {
    PreviewJob job = std::move(videos_.front());
    videos_.pop_front();
    photos_since_video_ = 0;
    return job;
  };
  // A due video goes ahead of the photos; otherwise it waits until none is left.
  if (photos_since_video_ >= kPhotosPerVideo && !videos_.empty()) return take_video();
  if (auto photo = pop_photo()) {
    // Stops at the maximum, since wrapping to 0 would make a waiting video sit through another
    // full run of photos.
    if (photos_since_video_ < std::numeric_limits<std::uint32_t>::max()) ++photos_since_video_;
    return std::visit([](auto&& j) -> PreviewJob { return std::move(j); }, std::move(*photo));
  }
  if (!videos_.empty()) return take_video();
  return std::nullopt;
}

}  // namespace qor_media::previews
