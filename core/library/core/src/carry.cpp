// The carry folder read back: sidecars, the listing, the items the Photo
// home pulls, the answers to a phone's offers and the intake switch. Every
// listing skips what it cannot read; none takes the carry lock.

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "carry_dir.hpp"
#include "inner.hpp"
#include "qor/library/core/viewer_cache.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/library/incoming/unique_json.hpp"
#include "qor/text/utf8.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

namespace carry {

namespace {

// Reads the carry folder, where each device has a folder of photos named by hash, each beside a
// JSON sidecar. A sidecar is parsed strictly and counts only together with a regular file of the
// size it states; on that rest the scan, the lookup by hash and the item list. The scan sorts by
// carry time and the item list then keeps one entry per hash. An offer is answered from the
// device's own folder first, then from a part already received. Nothing is cached, so each call
// sees the folder as it is.
bool hex_digits(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Gives nothing unless the whole sidecar is well formed, so callers need not check single fields.
// `to_json` writes the same fields back.
std::optional<CarryJson> CarryJson::read(std::string_view text) {
  auto value = qor_library::incoming::parse_unique_keys(text);
  if (!value || !value->is_object()) return std::nullopt;
  // The version is the part sidecar's: present or not, never another.
  if (auto v = value->find("v");
      v != value->end() &&
      !(v->is_number_unsigned() && *v == qor_library::incoming::kPartMetaVersion)) {
    return std::nullopt;
  }
  auto meta = qor_library::incoming::PartMeta::from_json(*value);
  if (!meta) return std::nullopt;
  auto h = value->find("hash");
  // Checked before the hash is parsed, so that just the plain form of 64 hex digits, in either
  // case, gets through.
  if (h == value->end() || !h->is_string() || !hex_digits(h->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  auto hash = Hash32::from_str(h->get_ref<const std::string&>());
  if (!hash) return std::nullopt;
  CarryJson out{std::move(*meta), *hash, 0};
  // May be missing, which leaves 0 and sorts the photo first in the scan. A value that is present
  // but negative, fractional or text rejects the sidecar.
  if (auto c = value->find("carried_ms"); c != value->end()) {
    if (!c->is_number_unsigned()) return std::nullopt;
    out.carried_ms = c->get<std::uint64_t>();
  }
  return out;
}

nlohmann::ordered_json CarryJson::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  qor_library::incoming::write_fields(o, meta);
  o["hash"] = hash.text();
  o["carried_ms"] = carried_ms;
  return o;
}

// Size and modification time to the nanosecond, to tell later whether a file has changed. It
// follows links, and gives nothing when the file cannot be reached.
std::optional<FileMark> FileMark::of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileMark{static_cast<std::uint64_t>(st.st_size),
                  std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}

// "IMG_1.JPG" gives the hash text and ".jpg"; a name without a usable extension gives the bare
// hash text. `before_first_dot` turns either back into the hash text, which is how a photo is
// matched to its sidecar.
std::string carry_file_name(const Hash32& hash, std::string_view file_name) {
  return hash.text() + viewer::cache_ext(file_name);
}

std::optional<CarriedPhoto> read_carried(const std::filesystem::path& sidecar,
                                         const DeviceId& device) {
  auto text = read_small(sidecar);
  if (!text) return std::nullopt;
  auto json = CarryJson::read(*text);
  if (!json) return std::nullopt;
  CarriedPhoto p;
  p.device = device;
  p.hash = json->hash;
  // The photo's name is worked out from the sidecar's content, so no folder listing is needed to
  // find it.
  p.path = sidecar.parent_path() / carry_file_name(json->hash, json->meta.file_name);
  std::error_code ec;
  // A link could stand for any file of the computer; only the photo itself counts.
  const auto st = std::filesystem::symlink_status(p.path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  const auto size = std::filesystem::file_size(p.path, ec);
  // A file still short of its full size is not a carried photo yet. The size is compared here, not
  // the content against the hash.
  if (ec || size != json->meta.expected_size) return std::nullopt;
  p.file_name = json->meta.file_name;
  p.size = size;
  p.carried_ms = json->carried_ms;
  if (json->meta.person) {
    // A person text that does not parse leaves the person empty; the photo is still listed.
    if (auto person = PersonId::from_str(*json->meta.person)) p.person = *person;
  }
  p.capture = json->meta.capture;
  return p;
}

// Moves the time taken by the offset and writes it as local time. With `taken_ms` 0 and an offset
// of 120 minutes the shift is 7,200,000 ms, which gives two o'clock in the morning. Without an
// offset the time is used unshifted; without a time there is no text.
std::optional<std::string> capture_local(const qor_library::incoming::PartCapture& capture) {
  if (!capture.taken_ms) return std::nullopt;
  std::int64_t local = *capture.taken_ms;
  if (capture.offset_min) {
    const std::int64_t shift = std::int64_t{*capture.offset_min} * 60'000;
    // The limit is tested by subtraction before the addition, since signed overflow is undefined.
    // A sum out of range stops at the largest or smallest value.
    if (shift > 0 && local > std::numeric_limits<std::int64_t>::max() - shift) {
      local = std::numeric_limits<std::int64_t>::max();
    } else if (shift < 0 && local < std::numeric_limits<std::int64_t>::min() - shift) {
      local = std::numeric_limits<std::int64_t>::min();
    } else {
      local += shift;
    }
  }
  return store_parts::local_text(qor_media::metadata::LocalTime::from_naive_ms(local));
}

std::vector<std::pair<DeviceId, std::filesystem::path>> device_folders(
    const std::filesystem::path& carry) {
  std::vector<std::pair<DeviceId, std::filesystem::path>> out;
  for (const std::filesystem::path& entry : list_folder(carry)) {
    const std::string name = entry.filename().string();
    // Tested first, as a folder name on disk can be any bytes and the identifier parser takes
    // text.
    if (!qor_text::is_valid_utf8(name)) continue;
    auto device = DeviceId::from_str(name);
    if (!device) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(entry, ec)) continue;
    out.emplace_back(*device, entry);
  }
  return out;
}

// In the order the system lists them, which is not sorted. A missing folder gives an empty list,
// and an error on the way ends the list with what was read so far.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::optional<std::string> read_small(const std::filesystem::path& path) {
  // A sidecar is a few hundred bytes; a larger file is no sidecar of ours.
  constexpr std::uintmax_t kMaxSidecar = 1 << 20;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxSidecar) return std::nullopt;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string text(size, '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  // A file that shrank after its size was taken reads short and is refused, so no text padded with
  // zero bytes reaches the parser.
  if (got != size) return std::nullopt;
  return text;
}

// Without a dot `find` gives `npos`, and the whole name is returned.
std::string_view before_first_dot(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace carry

carry::CarryScan Library::carry_scan() const {
  carry::CarryScan scan;
  for (const auto& [device, folder] : carry::device_folders(inner_->paths.carry)) {
    std::set<std::string> names;
    // Other files are judged after the folder has been read through, because a photo may be listed
    // before its sidecar.
    std::vector<std::string> set_aside;
    std::set<std::string> listed;
    for (const std::filesystem::path& entry : carry::list_folder(folder)) {
      const std::string name = qor_text::to_valid_utf8(entry.filename().string());
      names.insert(name);
      // Left out of both counts. Its name is in `names` all the same, which does no harm as the
      // lookup below is for ".json" names.
      if (name.ends_with(".tmp")) continue;
      if (name.size() >= 5 && name.ends_with(".json")) {
        if (auto photo = carry::read_carried(entry, device)) {
          listed.insert(photo->path.filename().string());
          scan.photos.push_back(std::move(*photo));
        }
        continue;
      }
      set_aside.push_back(name);
    }
    for (const std::string& name : set_aside) {
      if (listed.contains(name)) continue;
      const std::string sidecar = std::string(carry::before_first_dot(name)) + ".json";
      // The sidecar exists but did not lead to this file, for example because the size differs:
      // with 900 bytes on disk and 1,000 stated, it is counted here. A file with no sidecar at all
      // is counted as unexplained.
      if (names.contains(sidecar)) {
        ++scan.wrong_size_files;
      } else {
        ++scan.unexplained_files;
      }
    }
  }
  // Oldest first, with the hash to settle equal times, so the result does not depend on the order
  // of the folder listing.
  std::ranges::sort(scan.photos, [](const carry::CarriedPhoto& a, const carry::CarriedPhoto& b) {
    return std::tie(a.carried_ms, a.hash.bytes) < std::tie(b.carried_ms, b.hash.bytes);
  });
  return scan;
}

std::vector<carry::CarriedPhoto> Library::carried() const { return carry_scan().photos; }

std::vector<qor_library::replica::ReplicaItem> Library::carry_items() const {
  std::vector<qor_library::replica::ReplicaItem> items;
  std::set<qor_record::ids::Hash32> taken;
  for (const carry::CarriedPhoto& p : carry_scan().photos) {
    // Two devices may carry the same photo. The list is sorted, so the one carried first stays:
    // with carry times 100 and 200, the item names the device of the first.
    if (!taken.insert(p.hash).second) continue;
    qor_library::replica::ReplicaItem item;
    item.hash = p.hash;
    item.size = p.size;
    item.rel_path = p.file_name;
    item.person = p.person;
    if (p.capture) {
      // A time that is not known becomes 0 here, while `capture_local` stays empty.
      item.capture_ms = p.capture->taken_ms.value_or(0);
      item.capture_offset_min = p.capture->offset_min;
      item.capture_local = carry::capture_local(*p.capture);
      item.mtime_ms = p.capture->file_mtime_ms.value_or(0);
    }
    item.source_device = p.device;
    item.previews = 0;
    items.push_back(std::move(item));
  }
  return items;
}

// Opens the sidecar by its name instead of scanning. With a device just that device's folder is
// looked at; without one, the first folder that has a readable copy wins, in listing order.
std::optional<carry::CarriedPhoto> Library::carry_find(
    const qor_record::ids::Hash32& hash,
    const std::optional<qor_record::ids::DeviceId>& device) const {
  const std::string sidecar = hash.text() + ".json";
  if (device) return carry::read_carried(inner_->paths.carry / device->text() / sidecar, *device);
  for (const auto& [d, folder] : carry::device_folders(inner_->paths.carry)) {
    if (auto photo = carry::read_carried(folder / sidecar, d)) return photo;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> Library::carry_file(
    const qor_record::ids::Hash32& hash) const {
  auto photo = carry_find(hash, std::nullopt);
  if (!photo) return std::nullopt;
  return photo->path;
}

Result<Decision> Library::decide_carry(const Offer& offer) const {
  if (offer.hash) {
    // Asks for the offering device's own copy. The same photo carried for another device does not
    // count as here.
    if (carry_find(*offer.hash, offer.device)) return Decision{Decision::AlreadyHere{*offer.hash}};
  }
  if (offer.size) {
    // Describes the upload that the offer would lead to, so that the incoming folder can find a
    // part of it and say where to go on. Without a size no such description can be made, and the
    // offer goes straight to `need`.
    qor_library::incoming::PartMeta meta;
    meta.transfer = qor_library::incoming::item_transfer_id(qor_library::incoming::kKindOriginal,
                                                            offer.item_id);
    meta.purpose = "carry";
    meta.source = offer.device.text();
    meta.source_item = offer.item_id;
    meta.source_modified_ms = static_cast<std::int64_t>(offer.modified_ms);
    meta.source_version = offer.version;
    meta.expected_size = *offer.size;
    if (offer.hash) meta.expected_hash = offer.hash->text();
    meta.kind = "original";
    if (auto offset = inner_->incoming_folder.resume_offset(offer.device, meta)) {
      return Decision{Decision::Resume{*offset}};
    }
  }
  return need(offer.size);
}

// Takes the carry lock although the flag is atomic: the call waits for whoever holds the lock, so
// work that saw the intake open under it is over when this returns.
void Library::carry_close_intake() const {
  std::lock_guard lock(inner_->carry_lock);
  inner_->carry_closed.store(true);
}

void Library::carry_open_intake() const {
  std::lock_guard lock(inner_->carry_lock);
  inner_->carry_closed.store(false);
}

// Read without the lock, so the answer may be out of date at once. Code that must not run with the
// intake closed has to ask while it holds the carry lock.
bool Library::carry_intake_closed() const { return inner_->carry_closed.load(); }

}  // namespace qor_library::core
