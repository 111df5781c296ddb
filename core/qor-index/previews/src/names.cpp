/*
 * Writes and parses the file names of previews, and checks by its first and last bytes whether a
 * file is a complete JPEG. The path builder and the parser must agree on the form: hash, "_",
 * size, ".jpg".
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <limits>

#include "qor/index/previews/names.hpp"

namespace qor_index::previews {
namespace {

constexpr std::string_view kEnding = ".jpg";

// True for an empty text as well, so the caller checks the length itself.
bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Closes its descriptor on every way out of a function; copying is off because two owners would
// close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One pread may return fewer bytes than asked for, so the rest is read from the advanced offset.
// Reaching the end of the file early counts as failure.
bool read_exact(int fd, std::uint8_t* out, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

}  // namespace

std::filesystem::path preview_path(const std::filesystem::path& previews_folder, const Hash32& hash,
                                   std::uint32_t size) {
  const std::string text = hash.text();
  // A hash text starting with "3f" and size 512 give "3f/3f..._512.jpg" below the previews folder.
  return previews_folder / text.substr(0, 2) / (text + "_" + std::to_string(size) + std::string(kEnding));
}

std::optional<PreviewName> parse_preview_name(std::string_view name) {
  // `<=` also refuses a name that is nothing but the ending.
  if (name.size() <= kEnding.size() || !name.ends_with(kEnding)) return std::nullopt;
  name.remove_suffix(kEnding.size());
  const auto cut = name.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view hash_text = name.substr(0, cut);
  std::string_view size_text = name.substr(cut + 1);
  // Only the form preview_path writes: the hash parser alone would also take
  // capitals and spaces, which name a different file.
  if (hash_text.size() != 64 || !lower_hex(hash_text)) return std::nullopt;
  auto hash = Hash32::from_str(hash_text);
  if (!hash) return std::nullopt;
  if (size_text.starts_with('+')) size_text.remove_prefix(1);
  if (size_text.empty()) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : size_text) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum cannot overflow: 4294967295 passes, 4294967296
    // is refused.
    if (size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return PreviewName{*hash, static_cast<std::uint32_t>(size)};
}

// Nothing between the two markers is decoded. A file whose writing stopped early normally lacks
// the end marker.
bool is_whole_jpeg(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  // Four bytes keep the two markers from overlapping; the test also catches lseek's -1.
  if (size < 4) return false;
  std::array<std::uint8_t, 2> head{}, tail{};
  if (!read_exact(fd.get(), head.data(), 2, 0) || !read_exact(fd.get(), tail.data(), 2, size - 2)) return false;
  // FF D8 starts a JPEG image and FF D9 ends it.
  return head == std::array<std::uint8_t, 2>{0xFF, 0xD8} && tail == std::array<std::uint8_t, 2>{0xFF, 0xD9};
}

}  // namespace qor_index::previews
