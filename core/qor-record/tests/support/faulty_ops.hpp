#pragma once
// The real file calls, with one chosen step (or every step from it on)
// failing as a full or broken disk would. Only steps that change something
// on disk are counted: creating folders, opening for writing, writing,
// syncing, cutting, closing, renaming and removing, and the steps of the
// shared writer's whole-file writes (write, sync, read back, rename). A
// failing write first writes half of its bytes, as a real short write may.

#include <cerrno>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include "qor/log/store/file_ops.hpp"

namespace qor_log::testing {

using store::FileKind;
using store::OpenMode;
using store::SysResult;

class FaultyOps final : public store::FileOps {
 public:
  FaultyOps() = default;
  // The whole-file writer's hook points at this object.
  FaultyOps(const FaultyOps&) = delete;
  FaultyOps& operator=(const FaultyOps&) = delete;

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

  SysResult<void> make_dir(const std::string& path) override {
    if (auto e = step()) return std::unexpected(*e);
    return real_->make_dir(path);
  }
  SysResult<std::vector<std::string>> list_dir(const std::string& folder) override { return real_->list_dir(folder); }
  SysResult<FileKind> kind(const std::string& path) override { return real_->kind(path); }
  SysResult<std::vector<std::uint8_t>> read_file(const std::string& path) override { return real_->read_file(path); }
  SysResult<int> open(const std::string& path, OpenMode mode) override {
    if (auto e = step()) return std::unexpected(*e);
    return real_->open(path, mode);
  }
  SysResult<std::uint64_t> size(int fd) override { return real_->size(fd); }
  SysResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) override {
    if (auto e = step()) {
      (void)real_->write_all(fd, bytes.first(bytes.size() / 2));
      return std::unexpected(*e);
    }
    return real_->write_all(fd, bytes);
  }
  SysResult<void> sync(int fd) override {
    if (auto e = step()) return std::unexpected(*e);
    return real_->sync(fd);
  }
  SysResult<void> sync_data(int fd) override {
    if (auto e = step()) return std::unexpected(*e);
    return real_->sync_data(fd);
  }
  SysResult<void> truncate(int fd, std::uint64_t length) override {
    if (auto e = step()) return std::unexpected(*e);
    return real_->truncate(fd, length);
  }
  SysResult<void> close(int fd) override {
    // The descriptor is released either way, as on Linux.
    auto e = step();
    auto r = real_->close(fd);
    if (e) return std::unexpected(*e);
    return r;
  }
  SysResult<void> rename(const std::string& from, const std::string& to) override {
    if (auto e = step()) return std::unexpected(*e);
    return real_->rename(from, to);
  }
  SysResult<void> remove(const std::string& path) override {
    if (auto e = step()) return std::unexpected(*e);
    return real_->remove(path);
  }
  const qor_index::fsx::SafeFs& safe_fs() override { return safe_fs_; }

 private:
  std::optional<int> step() {
    const std::size_t i = counted_++;
    if (!fail_at_) return std::nullopt;
    if (i == *fail_at_ || (sticky_ && i > *fail_at_)) {
      failed_ = true;
      return err_;
    }
    return std::nullopt;
  }

  std::shared_ptr<store::FileOps> real_ = store::system_file_ops();
  qor_index::fsx::SafeFs safe_fs_ =
      real_->safe_fs().with_step_hook([this](std::string_view, const std::filesystem::path&) -> std::error_code {
        if (auto e = step()) return {*e, std::generic_category()};
        return {};
      });
  std::size_t counted_ = 0;
  std::optional<std::size_t> fail_at_;
  bool sticky_ = false;
  int err_ = EIO;
  bool failed_ = false;
};

}  // namespace qor_log::testing
