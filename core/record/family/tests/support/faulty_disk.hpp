#pragma once
// The real file layer, with one chosen step (or every step from it on)
// failing as a full or broken disk would. Every step the layer lets a test
// fail is counted: creating folders, opening, appending, syncing, cutting,
// deleting and the steps of whole-file writes (write, sync, read back,
// rename). A failing write or append first leaves a frame cut short at the
// end of its file, as a short write may.

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"

namespace qor_record::testing {

class FaultyDisk {
 public:
  FaultyDisk() = default;
  // The hook points at this object.
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  // Step `index` (0 = the first step after this call) fails; with `sticky`
  // every later step fails too.
  void arm(std::size_t index, bool sticky = false, int err = EIO) {
    counted_ = 0;
    fail_at_ = index;
    sticky_ = sticky;
    err_ = err;
    failed_ = false;
  }
  void disarm() { fail_at_.reset(); }
  // Whether an armed failure has happened.
  bool failed() const { return failed_; }
  std::size_t steps() const { return counted_; }

  const qor_files::SafeFs& fs() const { return fs_; }

 private:
  std::error_code step(std::string_view name, const std::filesystem::path& file) {
    const std::size_t i = counted_++;
    if (!fail_at_ || !(i == *fail_at_ || (sticky_ && i > *fail_at_))) return {};
    failed_ = true;
    if (name == "write" || name == "append") {
      // A frame's length, then fewer bytes than it announces.
      static constexpr char kCutShort[] = {0, 0, 1, 0, 'p', 'a', 'r', 't'};
      std::ofstream(file, std::ios::binary | std::ios::app).write(kCutShort, sizeof kCutShort);
    }
    return {err_, std::generic_category()};
  }

  qor_files::SafeFs fs_ =
      qor_files::SafeFs::make(qor_clock::SystemClock::shared())
          .with_step_hook([this](std::string_view name, const std::filesystem::path& file) {
            return step(name, file);
          });
  std::size_t counted_ = 0;
  std::optional<std::size_t> fail_at_;
  bool sticky_ = false;
  int err_ = EIO;
  bool failed_ = false;
};

}  // namespace qor_record::testing
