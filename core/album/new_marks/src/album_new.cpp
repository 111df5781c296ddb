/*
 * Decides which albums count as new and keeps that memory on disk as CBOR. Loading turns the
 * file's bytes into an AlbumTimes through from_cbor; take_in_parts gives entries to ids that have
 * none, is_new and is_new_album answer from those entries, and save writes them back through
 * to_cbor. The methods share only the entries map and the generation number. Nothing here saves by
 * itself, so the caller must act on the true that take_in_parts returns. Anything that is no times
 * file loads as a fresh start, while a read error stays an error.
 */
#include "qor/album/new_marks/album_new.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "qor/album/trip_match/preview_match.hpp"
#include "qor/applog/event.hpp"
#include "qor/cbor/decode.hpp"
#include "qor/cbor/value.hpp"

namespace qor_album::new_marks {
namespace {

using qor_cbor::Array;
using qor_cbor::Map;
using qor_cbor::Value;
using qor_record::ids::Hash32;

constexpr std::string_view kTarget = "qor_api::album_new";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The sign of b tells which way an overflow went: taking away a negative number can only pass the
// top, so kMax - (-1) is kMax and kMin - 1 is kMin.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

}  // namespace

bool AlbumTimes::is_new(std::string_view id, std::int64_t now_ms) const {
  // The map's comparator takes only std::string keys, so a lookup has to build one; an empty map
  // is answered without that.
  if (entries.empty()) return false;
  auto it = entries.find(std::string(id));
  if (it == entries.end()) return false;
  const Entry& e = it->second;
  if (e.opened || e.made_ms < 1) return false;
  return saturating_sub(now_ms, e.made_ms) < kNewForMs;
}

bool is_new_album(const AlbumTimes& times, std::string_view id, std::int64_t end_ms,
                  std::int64_t now_ms) {
  return times.is_new(id, now_ms) && saturating_sub(now_ms, end_ms) < kRecentPhotosMs;
}

bool AlbumTimes::take_in_parts(std::int64_t now_ms, bool fresh, std::span<const Part> parts,
                               std::span<const Part> previous, std::span<const bool> cut) {
  // The field is raised at once, but the early return and the rule for cut parts still need the
  // generation as it was loaded.
  const std::uint64_t g = generation;
  generation = 2;
  std::vector<std::size_t> unrecorded;
  for (std::size_t p = 0; p < parts.size(); ++p)
    if (!entries.contains(parts[p].id)) unrecorded.push_back(p);
  // With no new id, the raised generation is the only possible change, so an older file asks to be
  // saved once and not again.
  if (unrecorded.empty()) return g < 2;

  std::unordered_set<std::string_view> new_ids;
  for (const auto& part : parts) new_ids.insert(part.id);
  // An album still in the list keeps its own entry and gives nothing away. Requiring an entry here
  // is what lets entries.at find every donor below.
  std::vector<const Part*> gone;
  for (const auto& part : previous)
    if (entries.contains(part.id) && !new_ids.contains(part.id)) gone.push_back(&part);

  using Slice = std::span<const Hash32>;
  // Positions carry the meaning: first[k] is the album at unrecorded[k] and second[j] is gone[j],
  // and the pairs are read back by these indexes.
  std::vector<Slice> first, second;
  for (std::size_t p : unrecorded) first.emplace_back(parts[p].photos);
  for (const Part* part : gone) second.emplace_back(part->photos);
  const auto pairs = qor_album::trip_match::same_trips<Hash32>(first, second);
  std::vector<std::unordered_set<Hash32>> gone_sets;
  gone_sets.reserve(gone.size());
  for (const Part* part : gone) gone_sets.emplace_back(part->photos.begin(), part->photos.end());

  // Entries taken over are read before any is written, so that the order
  // of the new parts cannot change what another takes over.
  std::vector<std::pair<std::string, Entry>> made;
  for (std::size_t k = 0; k < unrecorded.size(); ++k) {
    const Part& part = parts[unrecorded[k]];
    std::optional<Entry> entry;
    for (const auto& [i, j] : pairs)
      if (i == k) {
        entry = entries.at(gone[j]->id);
        break;
      }
    // One gone album may serve several new ones here, as when a trip is split. On equal counts the
    // earlier gone album wins, because only a higher count replaces the best.
    if (!entry && !gone.empty() && !part.photos.empty()) {
      std::size_t best = 0, best_count = 0;
      for (std::size_t j = 0; j < gone.size(); ++j) {
        std::size_t count = 0;
        for (const Hash32& h : part.photos) count += gone_sets[j].contains(h) ? 1 : 0;
        if (count > best_count) {
          best = j;
          best_count = count;
        }
      }
      // The share is measured against the new album, and exactly half is too little: of 10 photos,
      // 5 shared give 10 > 10, which fails, and 6 give 12 > 10.
      if (2 * best_count > part.photos.size()) entry = entries.at(gone[best]->id);
    }
    if (!entry) {
      const std::size_t p = unrecorded[k];
      const bool is_cut = p < cut.size() && cut[p];
      // A made time of 0 records the id, so later calls leave it alone, yet is_new refuses it.
      entry = Entry{fresh || (g < 2 && is_cut) ? 0 : now_ms, false};
    }
    made.emplace_back(part.id, *entry);
  }
  // Emplace keeps the first entry if two parts carry the same id. Entries of gone albums stay in
  // the map.
  for (auto& [id, entry] : made) entries.emplace(std::move(id), entry);
  return true;
}

std::vector<std::uint8_t> AlbumTimes::to_cbor() const {
  Array list;
  list.reserve(entries.size());
  for (const auto& [id, e] : entries) {
    const std::uint64_t made = e.made_ms < 0 ? 0 : static_cast<std::uint64_t>(e.made_ms);
    list.emplace_back(Map{}.with(1, Value(id)).with(2, Value(made)).with(3, Value(e.opened)));
  }
  return Value(Map{}.with(1, Value(1u)).with(2, Value(std::move(list))).with(3, Value(generation)))
      .encode();
}

std::optional<AlbumTimes> AlbumTimes::from_cbor(std::span<const std::uint8_t> bytes) {
  auto decoded = qor_cbor::decode(bytes);
  if (!decoded) return std::nullopt;
  const Map* top = decoded->as_map();
  if (top == nullptr) return std::nullopt;
  const Value* version = top->get_u(1);
  const Value* list = top->get_u(2);
  // A version that is no unsigned integer yields an empty optional, which never equals 1, so it is
  // turned down too.
  if (version == nullptr || version->as_uint() != 1u || list == nullptr || !list->as_array())
    return std::nullopt;
  AlbumTimes times;
  for (const Value& item : *list->as_array()) {
    const Map* m = item.as_map();
    if (m == nullptr) continue;
    const Value* id = m->get_u(1);
    const Value* made = m->get_u(2);
    // This tests whether a number is present, not its value, so a made time of 0 is kept.
    if (id == nullptr || !id->as_text() || made == nullptr || !made->as_uint()) continue;
    Entry e;
    const std::uint64_t ms = *made->as_uint();
    e.made_ms = ms > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(ms);
    const Value* opened = m->get_u(3);
    e.opened = opened ? opened->as_bool().value_or(false) : false;
    times.entries.insert_or_assign(*id->as_text(), e);
  }
  const Value* generation = top->get_u(3);
  // A missing or unusable generation counts as 1, which makes take_in_parts apply the cut rule and
  // ask for a save.
  times.generation = generation ? generation->as_uint().value_or(1) : 1;
  return times;
}

std::expected<TimesFile::Loaded, std::string> TimesFile::load() const {
  // With O_NOFOLLOW a symbolic link in the file's place makes open fail, and load reports that as
  // an error.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file is a fresh start. Other failures must stay distinct, since a fresh start
    // gives unrecorded albums the time 0.
    if (errno == ENOENT) return Loaded{AlbumTimes{}, true};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The close below may change errno, so it is copied first.
    const int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  // Something else in its place, or too large to be ours: start anew.
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return Loaded{AlbumTimes{}, true};
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    // The file became shorter after fstat; the resize below drops the unread zero bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  auto times = AlbumTimes::from_cbor(bytes);
  if (!times) return Loaded{AlbumTimes{}, true};
  return Loaded{std::move(*times), false};
}

bool TimesFile::save(const AlbumTimes& times) const {
  const auto bytes = times.to_cbor();
  // The error code keeps this call from throwing and is not examined; the result rests on
  // write_replace.
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  auto written = fs_.write_replace(
      file_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) {
    qor_applog::info(kTarget, "albums-made.cbor could not be written",
                     {qor_applog::text("error", written.error().debug())});
    return false;
  }
  return true;
}

}  // namespace qor_album::new_marks
