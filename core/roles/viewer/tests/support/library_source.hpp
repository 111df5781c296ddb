#pragma once
// A Photo home for a Viewer's tests: another real library on this computer,
// asked as the fetch client would ask it.

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library_fixture.hpp"
#include "qor/async/time.hpp"
#include "qor/roles/viewer/on_demand.hpp"
#include "qor/testkit/files.hpp"

namespace viewer_test {

using namespace qor_roles::viewer;
using qor_library::core::Library;

// How a download goes wrong part-way: after `after` bytes it fails as a
// connection closed by the Photo home, or waits for ever (telling
// `stalled` once it does).
struct MidFile {
  std::size_t after = 0;
  bool stall = false;
  std::shared_ptr<std::promise<void>> stalled;
};

// The original file of a library, sent in pieces of at most 4 bytes.
class FileDownload final : public Download {
 public:
  FileDownload(std::string bytes, std::uint64_t announced, std::optional<MidFile> mid = {})
      : bytes_(std::move(bytes)), announced_(announced), mid_(mid) {}
  std::uint64_t size() const override { return announced_; }
  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FetchError>> next()
      override {
    if (mid_ && at_ >= mid_->after) {
      if (!mid_->stall) {
        co_return std::unexpected(
            FetchError{FetchError::Kind::connection, "the connection closed"});
      }
      if (mid_->stalled) std::exchange(mid_->stalled, nullptr)->set_value();
      for (;;) co_await qor_async::sleep(qor_clock::SystemClock::shared(), std::chrono::hours(1));
    }
    if (at_ >= bytes_.size()) co_return std::nullopt;
    const std::size_t n = std::min<std::size_t>(4, bytes_.size() - at_);
    std::vector<std::uint8_t> chunk(bytes_.begin() + at_, bytes_.begin() + at_ + n);
    at_ += n;
    co_return chunk;
  }

 private:
  std::string bytes_;
  std::uint64_t announced_;
  std::optional<MidFile> mid_;
  std::size_t at_ = 0;
};

// A Photo home: another library on this computer, asked as the fetch client
// would ask it.
class LibrarySource final : public PhotoHomeSource {
 public:
  explicit LibrarySource(Library home) : home_(std::move(home)) {}

  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FetchError>> preview(
      const Hash32& hash, std::uint8_t kind) override {
    ++previews_asked;
    if (fail) co_return std::unexpected(*fail);
    auto path = home_.preview_file(hash, kind == 1 ? 320 : 1600);
    if (!path) co_return std::unexpected(does_not_have_it());
    const std::string bytes = qor_testkit::read_file(*path);
    co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

  asio::awaitable<std::expected<std::unique_ptr<Download>, FetchError>> original(
      const Hash32& hash) override {
    ++originals_asked;
    if (fail) co_return std::unexpected(*fail);
    auto path = home_.original_file(hash);
    if (!path || !*path) co_return std::unexpected(does_not_have_it());
    std::string bytes = qor_testkit::read_file(**path);
    if (replace_bytes) bytes = *replace_bytes;
    const std::uint64_t announced = announce ? *announce : bytes.size();
    co_return std::make_unique<FileDownload>(std::move(bytes), announced, mid_file);
  }

  static FetchError does_not_have_it() {
    return {FetchError::Kind::does_not_have_it, "the computer does not have it"};
  }

  std::atomic<int> previews_asked{0};
  std::atomic<int> originals_asked{0};
  std::optional<FetchError> fail;
  std::optional<std::uint64_t> announce;
  std::optional<std::string> replace_bytes;
  std::optional<MidFile> mid_file;

 private:
  Library home_;
};

// A second library in `folder`, the Photo home of another device, opened
// with the rest of `c`.
inline Library open_photo_home(const std::filesystem::path& folder,
                               qor_library::core::LibraryConfig c, const qor_files::SafeFs& sfs) {
  const qor_library::qordir::QorPaths paths{folder};
  std::filesystem::create_directories(paths.root);
  EXPECT_TRUE(sfs.write_json(paths.family_json, library_test::family_of(library_test::device(2)))
                  .has_value());
  c.photo_folder = folder;
  c.device = library_test::device(2);
  c.seams.warm_readers = false;
  auto opened = Library::open_with(std::move(c), {}, false);
  if (!opened) throw std::runtime_error(opened.error().debug());
  return std::move(opened->library);
}

}  // namespace viewer_test
