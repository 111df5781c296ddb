#pragma once
// The family's chain of root keys as a record knows it, and what typed
// recovery words are against it: the current key, an earlier one, or a
// stranger's. Read from an open record, or straight from a photo folder's
// log files without opening its library (a restore looks before it takes
// anything over). Also the wiping of set-aside copies of old words.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_state::recovery_key {

using RootKey = std::array<std::uint8_t, 32>;

// The roots a record knows: the key of the family's first entry, then the
// new key of each applied replacement, without repeats; and the root of the
// folded state.
struct RootsPeek {
  std::vector<RootKey> roots;
  RootKey current{};

  bool operator==(const RootsPeek&) const = default;
};

// None when the state has no root.
std::optional<RootsPeek> roots_of(const qor_record::record::FamilyRecord& record);

// The roots of the record in `library`'s hidden folder, read from its author
// logs into memory; the library is not opened. None when the log folder or
// one of its logs cannot be read, or the state has no root.
std::optional<RootsPeek> peek_roots(const std::filesystem::path& library,
                                    const qor_record::ids::FamilyId& family,
                                    const qor_record::ids::Hash32& genesis);

// The largest root log read from a drive's folder.
inline constexpr std::uint64_t kRootLogLimit = 64ULL << 20;

// The raw entries, in log order, of `author`'s log in `folder`; none when
// the file cannot be read, is larger than kRootLogLimit, does not scan as
// that author's log of the family, or holds no entry.
std::optional<std::vector<std::vector<std::uint8_t>>> root_log_on(
    const std::filesystem::path& folder, const qor_record::ids::FamilyId& family,
    const qor_record::ids::DeviceId& author);

// 403 "words_do_not_match_family", its reason telling an earlier key of the
// family from another family's.
qor_api::errors::ApiError words_refused(bool earlier_root);

// Success when `key` is the current root, else `words_refused`.
std::expected<void, qor_api::errors::ApiError> check_words_root(const RootsPeek& peek,
                                                                const RootKey& key);

// When the current root came from a replacement: the latest such entry's
// wall time, and the Photo home's name when the family has exactly one.
struct Replaced {
  std::uint64_t at_ms = 0;
  std::optional<std::string> computer;

  bool operator==(const Replaced&) const = default;
};
std::optional<Replaced> replaced_info(const qor_record::record::FamilyRecord& record);

// The keys folder's names of pending items a key file store set aside.
inline constexpr std::string_view kSetAsidePrefix = "recovery-pending.key.lost-";
// Those files in `keys`, sorted; an unreadable folder lists none.
std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& keys);

// Overwrites each file with zeros, syncs, then removes it; a file that
// fails is logged and the next one follows. Zeros written in place do not
// reach the old blocks on a copy-on-write file system or on flash, whose
// controller writes elsewhere: this lowers the chance of a readable copy,
// it does not remove it. Blocking.
void wipe_files_now(const std::vector<std::filesystem::path>& paths);
// The same on the blocking pool.
boost::asio::awaitable<void> wipe_files(std::vector<std::filesystem::path> paths);

}  // namespace qor_state::recovery_key
