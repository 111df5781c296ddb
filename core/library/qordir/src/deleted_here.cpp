/*
 * Keeps the facts of deleted photos in a map keyed by hash, with a JSON array as its form on disk.
 * `load` parses the file into a `DeletedFile` and moves its records into the map; `save` goes the
 * other way and carries the unknown members along. Inserts and removals change memory only, so
 * they last no longer than the object unless `save` follows.
 */
#include "qor/library/qordir/deleted_here.hpp"

#include <algorithm>

#include "qor/library/qordir/json_members.hpp"

namespace qor_library::qordir {

std::optional<DeletedFile> DeletedFile::from_json(const nlohmann::json& value) {
  JsonMembers m(value);
  DeletedFile file;
  // A missing "photos" reads as an empty list, while any other kind, null included, rejects the
  // document.
  if (const auto* photos = m.find("photos")) {
    if (!photos->is_array()) return std::nullopt;
    file.photos.reserve(photos->size());
    for (const auto& item : *photos) {
      JsonMembers r(item);
      Record rec;
      rec.hash = r.text("hash");
      rec.photo.size = r.u64("size");
      rec.photo.path = r.text("path");
      rec.photo.decided_ms = r.u64("decided_ms");
      rec.photo.source = r.opt_text("source");
      // One bad entry rejects the whole file, not just itself.
      if (!r.ok()) return std::nullopt;
      file.photos.push_back(std::move(rec));
    }
  }
  // `find` returns null for a value that is not an object as well, so that case is caught only
  // here.
  if (!m.ok()) return std::nullopt;
  file.unknown = m.unknown();
  return file;
}

void to_json(nlohmann::ordered_json& out, const DeletedFile& file) {
  out = nlohmann::ordered_json::object();
  out["v"] = kDocVersion;
  auto photos = nlohmann::ordered_json::array();
  for (const auto& rec : file.photos) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["hash"] = rec.hash;
    p["size"] = rec.photo.size;
    p["path"] = rec.photo.path;
    p["decided_ms"] = rec.photo.decided_ms;
    if (rec.photo.source) p["source"] = *rec.photo.source;
    photos.push_back(std::move(p));
  }
  out["photos"] = std::move(photos);
  put_unknown(out, file.unknown);
}

Result<DeletedHere> DeletedHere::load(const std::filesystem::path& path) {
  auto file = read_json<DeletedFile>(path);
  if (!file) return std::unexpected(file.error());
  DeletedHere list;
  if (!*file) return list;
  list.unknown_ = std::move((*file)->unknown);
  for (auto& rec : (*file)->photos) {
    // Only full 64-digit texts name a hash; the parser alone would also
    // take spaced or shorter forms.
    if (rec.hash.size() != 64) continue;
    auto hash = Hash32::from_str(rec.hash);
    // A text that does not parse is passed over without failing the load, and a later `save`
    // writes the list without it.
    if (!hash) continue;
    // When two entries carry the same hash, the later one in the file wins.
    list.records_.insert_or_assign(*hash, std::move(rec.photo));
  }
  return list;
}

Result<void> DeletedHere::save(const std::filesystem::path& path,
                               const qor_files::SafeFs& sfs) const {
  DeletedFile file;
  file.unknown = unknown_;
  file.photos.reserve(records_.size());
  for (const auto& [hash, photo] : records_) file.photos.push_back({hash.text(), photo});
  return sfs.write_json(path, file);
}

void DeletedHere::insert(const Hash32& hash, DeletedPhoto photo) {
  records_.insert_or_assign(hash, std::move(photo));
}

std::optional<DeletedPhoto> DeletedHere::remove(const Hash32& hash) {
  // `extract` takes the node out of the map, so its facts can be moved out instead of copied; an
  // empty node means the hash was not listed.
  auto node = records_.extract(hash);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool DeletedHere::contains(const Hash32& hash) const { return records_.contains(hash); }

// Walks the whole list. True only means that some record has this size; `contains` settles whether
// a given hash is listed.
bool DeletedHere::has_size(std::uint64_t size) const {
  return std::any_of(records_.begin(), records_.end(),
                     [&](const auto& r) { return r.second.size == size; });
}

std::vector<Hash32> DeletedHere::not_kept_for(std::span<const DeviceId> devices) const {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.text());
  std::vector<Hash32> out;
  for (const auto& [hash, photo] : records_) {
    // A record without a source is always returned, one with a source only if that device was
    // passed in. Given device A, records from A and from nowhere are returned, but one from B is
    // not.
    if (!photo.source || std::find(texts.begin(), texts.end(), *photo.source) != texts.end())
      out.push_back(hash);
  }
  return out;
}

}  // namespace qor_library::qordir
