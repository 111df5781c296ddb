/*
 * Stores the use marker as a five-line text file in the keys folder. format_marker and
 * parse_marker are the two sides of one strict form, and FileMarker moves that text to and from
 * disk, checking the folder before each access. An absent folder or file reads as no marker, while
 * a file that cannot be parsed is an error, so damage is not taken for a first start. The methods
 * take no lock themselves; callers hold an Exclusive when a read and the step after it must belong
 * together.
 */
#include "qor/keystore/system/marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "../unique_fd.hpp"
#include "qor/clock/clock.hpp"
#include "qor/keystore/file_store.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_keystore::system {

namespace fs = std::filesystem;
using detail::UniqueFd;
using linux::checked_dir;
using linux::names_in_dir;
using linux::unavailable;

namespace {

// One mutex for the whole process, whichever marker object is used. It is not recursive, so a
// thread that holds an Exclusive must not make another, and it does not hold back other processes;
// the EEXIST handling in create covers those.
std::mutex PROGRAM_LOCK;

constexpr std::string_view kMakeContext = "making the keys folder for the marker";
constexpr linux::WriteTexts kTexts{"writing the key store marker", "naming the key store marker",
                                   "key store marker"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// With a marker name N, only N, a dot, 16 lowercase hex digits and .tmp match. The exact length is
// checked first, which keeps the substr below in range.
bool is_leftover_name(std::string_view name) {
  std::string prefix = fmt::format("{}.", kMarkerName);
  if (name.size() != prefix.size() + 16 + 4 || !name.starts_with(prefix) ||
      !name.ends_with(".tmp")) {
    return false;
  }
  for (char c : name.substr(prefix.size(), 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Exclusive::Exclusive() : lock_(PROGRAM_LOCK) {}

FileMarker::FileMarker(fs::path keys_folder, std::optional<qor_files::SafeFs> fs)
    : folder_(std::move(keys_folder)),
      fs_(fs ? std::move(*fs) : qor_files::SafeFs::make(qor_clock::SystemClock::shared())) {}

std::string format_marker(const MarkerData& d) {
  std::string file = d.file ? fmt::format("kept:{}", *d.file) : std::string("gone");
  return fmt::format("{}\nkind={}\ninstall={}\nfile={}\nremove={}\n", "qor-system-store 1",
                     store_kind_text(d.kind), qor_record::ids::hex(d.install), file,
                     d.remove ? "yes" : "no");
}

std::optional<MarkerData> parse_marker(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  // The final newline adds no sixth entry, since the loop ends on empty text, but a trailing blank
  // line does and is refused.
  if (lines.size() != 5 || lines[0] != "qor-system-store 1") return std::nullopt;
  MarkerData d;
  if (!lines[1].starts_with("kind=")) return std::nullopt;
  auto kind = parse_store_kind(lines[1].substr(5));
  if (!kind) return std::nullopt;
  d.kind = *kind;
  // The size test makes sure that 32 characters are there before they are indexed: byte 1 comes
  // from characters 10 and 11, and a7 there gives 10 * 16 + 7 = 167.
  if (!lines[2].starts_with("install=") || lines[2].size() != 8 + 32) return std::nullopt;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(lines[2][8 + 2 * i]);
    int lo = hex_digit(lines[2][9 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d.install[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (lines[3] == "file=gone") {
    d.file = std::nullopt;
  } else if (lines[3].starts_with("file=kept:")) {
    std::string_view digits = lines[3].substr(10);
    std::uint64_t token = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), token);
    // from_chars stops at the first non-digit, so 12x parses as 12 and only the end check rejects
    // it; a number beyond 64 bits is caught by ec.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
      return std::nullopt;
    d.file = token;
  } else {
    return std::nullopt;
  }
  if (lines[4] == "remove=no") {
    d.remove = false;
  } else if (lines[4] == "remove=yes") {
    d.remove = true;
  } else {
    return std::nullopt;
  }
  return d;
}

KeyStoreError refused() {
  return KeyStoreError::unavailable("the key store marker is not in the form this program writes");
}

KeyStoreResult<std::optional<MarkerData>> FileMarker::read() {
  auto dir = checked_dir(folder_, false, kMakeContext);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return std::nullopt;
  fs::path p = path();
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(unavailable("looking at the key store marker", errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        KeyStoreError::unavailable("a link or a folder is in the key store marker's place"));
  }
  // The path may change after lstat: O_NOFOLLOW refuses a link and O_NONBLOCK keeps open from
  // waiting on a pipe put there since.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(unavailable("reading the key store marker", errno));
  std::string text;
  char chunk[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unavailable("reading the key store marker", errno));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Far beyond any marker this program writes; such a file is not one.
    if (text.size() > 4096) return std::unexpected(refused());
  }
  auto parsed = parse_marker(text);
  // nullopt would say that no marker exists, and Layered could then take a lost key for one never
  // made.
  if (!parsed) return std::unexpected(refused());
  return parsed;
}

KeyStoreResult<void> FileMarker::write(const MarkerData& data) {
  if (auto dir = checked_dir(folder_, true, kMakeContext); !dir)
    return std::unexpected(dir.error());
  if (auto r = fs_.write_with(path(), format_marker(data), linux::private_write(false)); !r) {
    return std::unexpected(linux::write_failure(r.error(), kTexts));
  }
  return {};
}

// nullopt means this call made the marker; a value is the marker that was already there, which the
// caller must follow instead of its own data.
KeyStoreResult<std::optional<MarkerData>> FileMarker::create(const MarkerData& data) {
  if (auto dir = checked_dir(folder_, true, kMakeContext); !dir)
    return std::unexpected(dir.error());
  auto made = fs_.write_with(path(), format_marker(data), linux::private_write(true));
  if (made) return std::nullopt;
  if (linux::naming_errno(made.error()) != EEXIST) {
    return std::unexpected(linux::write_failure(made.error(), kTexts));
  }
  auto first = read();
  if (!first) return std::unexpected(first.error());
  if (!*first) {
    return std::unexpected(
        KeyStoreError::unavailable("the key store marker vanished while it was made"));
  }
  return first;
}

KeyStoreResult<void> FileMarker::clear() {
  auto dir = checked_dir(folder_, false, kMakeContext);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return {};
  if (::unlink(path().c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(unavailable("removing the key store marker", errno));
  }
  return {};
}

KeyStoreResult<void> FileMarker::clean_up() {
  auto dir = checked_dir(folder_, false, kMakeContext);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return {};
  auto names = names_in_dir(folder_, is_leftover_name);
  if (!names) return std::unexpected(names.error());
  KeyStoreResult<void> result;
  for (const auto& name : *names) {
    fs::path p = folder_ / name;
    struct stat st {};
    // lstat judges a link itself, not its target; folders and entries that have vanished are
    // passed over.
    if (::lstat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    // A failure does not stop the loop, and only the first one is reported.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && result) {
      result = std::unexpected(unavailable("removing a leftover of the marker write", errno));
    }
  }
  return result;
}

}  // namespace qor_keystore::system
