/*
 * Describes the files a replica pass receives, before and after they arrive: part_meta derives a
 * part's record from the listed item and the part's kind, and as_phones_photo rewrites a finished
 * record with the item's capture data and, where a hook supplies one, the owner of the source
 * device. Beside them stand a process-wide table of mutexes keyed by string and small conversions
 * of paths, errors and numbers.
 */
#include "qor/transfer/replica/utils.hpp"

#include "qor/library/incoming/transfer_id.hpp"

namespace qor_transfer::replica {

std::string_view part_kind_text(std::uint64_t kind) {
  switch (kind) {
    case part_kind::original: return "original";
    case part_kind::small_preview: return "preview_320";
    default: return "preview_1600";
  }
}

namespace {

// The content code of a part in its transfer id.
std::uint8_t content_code(std::uint64_t kind) {
  if (kind == part_kind::original) return 1;
  if (kind == part_kind::small_preview) return 3;
  return 2;
}

// Without a separator the whole path comes back, and a path ending in one gives an empty string:
// "2024/a.jpg" gives "a.jpg", "2024/" gives "".
std::string after_last_of(std::string_view path, std::string_view seps) {
  const auto at = path.find_last_of(seps);
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

PartMeta part_meta(const DeviceId& peer, std::uint64_t kind, const ReplicaItem& item,
                   std::uint64_t expected_size, std::uint64_t now_ms) {
  PartMeta m;
  m.v = qor_library::incoming::kPartMetaVersion;
  m.transfer = qor_library::incoming::content_transfer_id(content_code(kind), item.hash);
  m.purpose = "replica";
  m.source = peer.text();
  const bool original = kind == part_kind::original;
  m.file_name = original ? after_last_of(item.rel_path, "/") : std::string("preview.jpg");
  m.expected_size = expected_size;
  // item.hash is the hash of the original's bytes, so a preview goes without an expected hash.
  if (original) m.expected_hash = item.hash.text();
  m.kind = std::string(part_kind_text(kind));
  if (item.person) m.person = item.person->text();
  m.created_ms = now_ms;
  m.updated_ms = now_ms;
  return m;
}

Finished as_phones_photo(Finished finished, const ReplicaItem& item, const PhoneHook& hook) {
  std::optional<PersonId> owner;
  if (item.source_device && hook && *hook) owner = (*hook)(*item.source_device);
  if (owner) {
    finished.device = *item.source_device;
    finished.meta.source = item.source_device->text();
    finished.meta.person = owner->text();
  } else {
    // With no owner found, a person already in the record is cleared, while device and source stay
    // as they came.
    finished.meta.person.reset();
  }
  std::string name = after_last_of(item.rel_path, "/\\");
  finished.meta.file_name = name.empty() ? std::string("photo") : std::move(name);
  qor_library::incoming::PartCapture capture;
  // Zero stands for an unknown time and leaves the optional field unset.
  if (item.capture_ms != 0) capture.taken_ms = item.capture_ms;
  if (item.mtime_ms != 0) capture.file_mtime_ms = item.mtime_ms;
  capture.offset_min = item.capture_offset_min;
  finished.meta.capture = capture;
  return finished;
}

asio::awaitable<std::shared_ptr<qor_async::Mutex>> PartLocks::lock_for(std::string key) {
  // The mutex for the key is handed out unlocked; the caller locks it. count_mu_ guards the map as
  // well, so that size() can read it without a coroutine, and nothing is awaited while it is held.
  auto held = co_await mu_.lock();
  std::lock_guard count(count_mu_);
  auto& slot = locks_[std::move(key)];
  if (!slot) slot = std::make_shared<qor_async::Mutex>();
  co_return slot;
}

std::size_t PartLocks::size() const {
  std::lock_guard count(count_mu_);
  return locks_.size();
}

PartLocks& part_locks() {
  // Never destroyed: part files may be written until the process ends.
  static auto* const locks = new PartLocks();
  return *locks;
}

PathClass current_path(const PathProbe& probe, const DeviceId& peer, PathClass live) {
  if (probe && *probe) return (*probe)(peer, live);
  return live;
}

IndexError task_stopped(const qor_async::Error& e) {
  if (e.kind() == qor_async::Error::Kind::cancelled) {
    return IndexError(IndexError::Invalid{"a library task was cancelled"});
  }
  return IndexError(IndexError::Invalid{"a library task stopped on an unexpected error"});
}

std::uint64_t now_ms(const qor_clock::Clock& clock) { return clock.wall_ms(); }

// 2^62 - 1 is the largest QUIC variable-length integer; a larger code becomes 0.
std::uint64_t varint(std::uint64_t code) { return code < (std::uint64_t{1} << 62) ? code : 0; }

}  // namespace qor_transfer::replica
