#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>

#include "qor/media/previews/names.hpp"

namespace qor_media::previews {
namespace {

constexpr std::string_view kEnding = ".jpg";

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path preview_path(const std::filesystem::path& previews_folder, const Hash32& hash,
                                   std::uint32_t size) {
  const std::string text = hash.text();
  return previews_folder / text.substr(0, 2) /
         (text + "_" + std::to_string(size) + std::string(kEnding));
}

std::optional<PreviewName> parse_preview_name(std::string_view name) {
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
    if (size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return PreviewName{*hash, static_cast<std::uint32_t>(size)};
}

bool is_whole_jpeg_at(int dir, const char* name, struct stat* opened) {
  // Called for every preview file a page shows and every one the upkeep
  // checks: two small reads, no stream buffers. Non-blocking, so that a
  // pipe under a preview name is answered rather than waited on.
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool whole = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 4) {
    std::array<unsigned char, 2> head{}, tail{};
    whole = ::pread(fd, head.data(), 2, 0) == 2 &&
            ::pread(fd, tail.data(), 2, st.st_size - 2) == 2 && head[0] == 0xFF &&
            head[1] == 0xD8 && tail[0] == 0xFF && tail[1] == 0xD9;
  }
  ::close(fd);
  if (opened) *opened = st;
  return whole;
}

bool is_whole_jpeg(const std::filesystem::path& path) {
  return is_whole_jpeg_at(AT_FDCWD, path.c_str());
}

}  // namespace qor_media::previews
