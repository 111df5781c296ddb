#pragma once
// Finished previews reach the index in batches: a worker thread appends
// each one, and a batch is written when it holds 64 rows or 250 ms have
// passed since the last write took rows, and whenever the worker goes idle.
// The batch's lock and the index writer are never held together.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/library/index/preview_rows.hpp"
#include "qor/media/previews/batch.hpp"
#include "qor/media/previews/video.hpp"
#include "qor/media/previews/worker.hpp"

namespace qor_library::core {

class PreviewRecording : public std::enable_shared_from_this<PreviewRecording> {
 public:
  static constexpr std::size_t kBatchRows = 64;
  static constexpr std::chrono::milliseconds kBatchAge{250};

  // Writes rows in one transaction.
  using Write = std::function<std::expected<void, qor_files::error::IndexError>(
      std::span<const qor_library::index::PreviewRow>)>;

  static std::shared_ptr<PreviewRecording> make(qor_clock::SharedClock clock);
  explicit PreviewRecording(qor_clock::SharedClock clock);

  // Until set, a flush keeps its rows.
  void set_write(Write write);

  // One preview file written (made here).
  void record(const qor_record::ids::Hash32& hash, std::uint32_t px, std::uint64_t bytes);
  void flush();

  // For the worker: `record` as its recorder, `flush` as its idle hook.
  qor_media::previews::PreviewRecorder recorder();
  qor_media::previews::IdleHook idle_hook();

  std::size_t waiting() const;

 private:
  qor_clock::SharedClock clock_;
  mutable std::mutex mu_;
  qor_media::previews::PreviewBatch<qor_library::index::PreviewRow> batch_;
  std::mutex write_mu_;
  std::shared_ptr<const Write> write_;
};

}  // namespace qor_library::core
