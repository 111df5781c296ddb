// The chain of root keys and the words' place in it. A folder's record is
// read into memory without opening its library: a restore must refuse wrong
// words before it takes anything over.
#include "qor/state/engine/recovery_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/family/store/files.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/logfile.hpp"

namespace qor_state::recovery_key {

namespace {

namespace fs = std::filesystem;
using qor_record::entry::Entry;
using qor_record::ids::DeviceId;
using qor_record::record::FamilyRecord;

constexpr std::string_view kLogEnding = ".log";

// The new root of a replacement entry: key 0 as exactly 32 bytes.
std::optional<RootKey> new_root_of(const Entry& e) {
  if (e.type() != qor_record::body::code::kRecoveryKeyReplaced) return std::nullopt;
  return e.body().get_fixed<32>(qor_cbor::Value(std::uint64_t{0}));
}

// The applied replacement entries of the record, in the root chain's
// order; the chain holds every root key's entries under their own author.
template <class F>
void for_each_replacement(const FamilyRecord& record, F&& f) {
  // The visiting order across authors is that of the chains container, so a caller that needs the
  // newest replacement must compare clocks, as replaced_info does.
  for (const auto& [author, chain] : record.chains()) {
    for (const Entry& e : chain) {
      if (e.type() != qor_record::body::code::kRecoveryKeyReplaced) continue;
      // A replacement the fold did not apply never made its key a root, so it must not count as an
      // earlier one.
      if (!record.is_applied(e)) continue;
      if (auto key = new_root_of(e)) f(e, *key);
    }
  }
}

void add_once(std::vector<RootKey>& roots, const RootKey& key) {
  if (std::find(roots.begin(), roots.end(), key) == roots.end()) roots.push_back(key);
}

// The scanned entries of one author log file; none when it cannot be read
// or does not scan as that author's log of the family.
std::optional<std::vector<Entry>> scan_log(const std::string& path,
                                           const qor_record::ids::FamilyId& family,
                                           const DeviceId& author) {
  auto bytes = qor_record::store::read_file(path);
  if (!bytes) return std::nullopt;
  auto scanned = qor_record::logfile::scan(*bytes, family, author, false);
  if (!scanned) return std::nullopt;
  return std::move(scanned->entries);
}

void warn_wipe(const fs::path& path, std::string_view error) {
  qor_applog::warn(
      kTarget, "a set-aside copy of the old recovery words could not be wiped",
      {qor_applog::text("file", path.filename().string()), qor_applog::text("error", error)});
}

// Zeros over the whole file, synced, then the name removed.
std::optional<std::string> wipe_one(const fs::path& path) {
  // lstat and O_NOFOLLOW both refuse a symbolic link as the last part of the path, so the zeros do
  // not land in a file that a link points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::system_category().message(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::system_category().message(errno);
  std::optional<std::string> failed;
  const std::vector<char> zeros(64 * 1024, 0);
  auto left = static_cast<std::uint64_t>(st.st_size);
  off_t at = 0;
  while (left > 0 && !failed) {
    // Works in pieces of at most 64 KiB: a file of 150000 bytes takes writes of 65536, 65536 and
    // 18928 when none falls short.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    const ssize_t w = ::pwrite(fd, zeros.data(), n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      failed = std::system_category().message(errno);
      break;
    }
    // A write may take fewer bytes than asked, so both counters move by what was really written.
    // An interrupted call moves neither and is repeated at the same offset.
    left -= static_cast<std::uint64_t>(w);
    at += w;
  }
  // The sync comes before the unlink: once the name is gone, nothing could find the file again to
  // retry a failed overwrite.
  if (!failed && ::fdatasync(fd) != 0) failed = std::system_category().message(errno);
  // The descriptor is closed on failure too, and the first error is the one reported. Any failure
  // up to here leaves the file under its name.
  if (::close(fd) != 0 && !failed) failed = std::system_category().message(errno);
  if (failed) return failed;
  if (::unlink(path.c_str()) != 0) return std::system_category().message(errno);
  return std::nullopt;
}

}  // namespace

// Collects the current root and every root known from the record: first the genesis author, then
// the applied replacements, without duplicates. Nothing is returned when the state has no root.
std::optional<RootsPeek> roots_of(const FamilyRecord& record) {
  const auto current = record.state().root();
  if (!current) return std::nullopt;
  RootsPeek peek;
  peek.current = *current;
  const auto& genesis = record.identity().genesis;
  for (const auto& [author, chain] : record.chains()) {
    // The chain that starts with the genesis entry was written by the first root, and its author
    // id is that root's public key.
    if (!chain.empty() && chain.front().hash() == genesis) {
      add_once(peek.roots, author.bytes);
      break;
    }
  }
  for_each_replacement(record,
                       [&](const Entry&, const RootKey& key) { add_once(peek.roots, key); });
  return peek;
}

// Folds the folder's author logs in memory and asks roots_of for the result; nothing is written to
// the folder. Nothing is returned when the listing fails, a log cannot be scanned or the record
// has no root.
std::optional<RootsPeek> peek_roots(const fs::path& library,
                                    const qor_record::ids::FamilyId& family,
                                    const qor_record::ids::Hash32& genesis) {
  const qor_library::qordir::QorPaths paths(library);
  auto listed = qor_record::store::list_files(paths.log.string(), kLogEnding);
  if (!listed) return std::nullopt;
  auto storage = std::make_unique<qor_record::store::MemoryStorage>();
  qor_record::store::LoadedLogs loaded;
  for (const auto& file : *listed) {
    const std::string_view name(file.name);
    auto author = DeviceId::from_str(name.substr(0, name.size() - kLogEnding.size()));
    // Branch logs and other files share the folder; only author logs count.
    if (!author) continue;
    auto entries = scan_log(file.path, family, *author);
    // One bad author log gives up the whole peek. Leaving it out could hide a replacement and make
    // an older root look current.
    if (!entries) return std::nullopt;
    if (entries->empty()) continue;
    (void)storage->append(family, *author, *entries);
    // The move must stay after the append above, which still reads the same entries.
    loaded.chains.emplace(*author, std::move(*entries));
  }
  const auto record = FamilyRecord::open({false, family, genesis, DeviceId{}}, std::move(storage),
                                         std::move(loaded), 0);
  return roots_of(record);
}

std::optional<std::vector<std::vector<std::uint8_t>>> root_log_on(
    const fs::path& folder, const qor_record::ids::FamilyId& family, const DeviceId& author) {
  const fs::path file = folder / (author.text() + std::string(kLogEnding));
  // A drive may hold anything under that name; a root log is a few entries.
  std::error_code ec;
  // The size is checked before scan_log reads the whole file into memory. A missing file sets ec
  // and ends here as well.
  const auto size = fs::file_size(file, ec);
  if (ec || size > kRootLogLimit) return std::nullopt;
  auto entries = scan_log(file.string(), family, author);
  if (!entries || entries->empty()) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(entries->size());
  // Hands out the entries' own encoded bytes in log order, copied so that they outlive the scanned
  // entries.
  for (const Entry& e : *entries) out.emplace_back(e.bytes().begin(), e.bytes().end());
  return out;
}

// Both refusals carry status 403 and the same code; a client tells replaced words from foreign
// ones by the reason in the details.
qor_api::errors::ApiError words_refused(bool earlier_root) {
  if (earlier_root) {
    return qor_api::errors::ApiError::make(
               403, "words_do_not_match_family",
               "these words were the family's recovery key before it was replaced")
        .with_details({{"reason", "words_not_current"}});
  }
  return qor_api::errors::ApiError::make(403, "words_do_not_match_family",
                                         "these words belong to another family")
      .with_details({{"reason", "words_do_not_match_family"}});
}

std::expected<void, qor_api::errors::ApiError> check_words_root(const RootsPeek& peek,
                                                                const RootKey& key) {
  // The current key is tested before the list because the list can contain it too. With roots A
  // and B and B current, B passes, A is refused as replaced and C as another family's.
  if (key == peek.current) return {};
  const bool earlier = std::find(peek.roots.begin(), peek.roots.end(), key) != peek.roots.end();
  return std::unexpected(words_refused(earlier));
}

std::optional<Replaced> replaced_info(const FamilyRecord& record) {
  const auto current = record.state().root();
  if (!current) return std::nullopt;
  std::optional<qor_record::hlc::Hlc> latest;
  for_each_replacement(record, [&](const Entry& e, const RootKey& key) {
    // Only entries that introduced the current root count, and among those the highest clock. A
    // family still on its first root has none, so the function returns nothing.
    if (key == *current && (!latest || e.hlc() > *latest)) latest = e.hlc();
  });
  if (!latest) return std::nullopt;
  Replaced out;
  out.at_ms = latest->wall_ms;
  std::optional<std::string> only;
  std::size_t homes = 0;
  for (const auto& device : record.state().devices()) {
    if (!device.member || device.role_code != qor_record::rules::membership::kRolePhotoHome)
      continue;
    ++homes;
    only = device.name;
  }
  // A name is given only when exactly one member is a photo home. With two, the variable holds
  // just the last one seen, which says nothing about who made the replacement.
  if (homes == 1) out.computer = only;
  return out;
}

std::vector<fs::path> set_aside_files(const fs::path& keys) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing or unreadable folder gives an empty list, and an error midway ends the walk with
  // what was found so far.
  for (fs::directory_iterator it(keys, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 26 && name.starts_with(kSetAsidePrefix)) out.push_back(it->path());
  }
  // The order matters to callers: the replacement runs a binary search over this list to find the
  // files that are new.
  std::sort(out.begin(), out.end());
  return out;
}

void wipe_files_now(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    if (path.empty()) continue;
    // A file that cannot be wiped is logged and the rest are still tried; the caller is not told.
    if (auto failed = wipe_one(path)) warn_wipe(path, *failed);
  }
}

boost::asio::awaitable<void> wipe_files(std::vector<fs::path> paths) {
  // The list moves into the job, which therefore owns its paths while it runs off the coroutine's
  // thread.
  auto wipe = [paths = std::move(paths)] { wipe_files_now(paths); };
  (void)co_await qor_async::run_blocking(std::move(wipe));
}

}  // namespace qor_state::recovery_key
