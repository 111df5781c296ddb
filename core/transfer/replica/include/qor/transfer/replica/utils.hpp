#pragma once
// Small pieces both sides of the replica protocol share: the part-file
// description of a replica file, a carried photo made to look as its phone
// sent it, the process-wide part-file locks, the path a peer is reached on
// now, and a few one-line operations.
//
//   auto meta = part_meta(peer, part_kind::original, item, header.size, now_ms(*clock));
//   auto lock = co_await part_locks().lock_for(part_path.string());
//   auto held = co_await lock->lock();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/async/async.hpp"
#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/incoming/part_meta.hpp"
#include "qor/library/replica/item.hpp"
#include "qor/net/codes/path_class.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_transfer::replica {

namespace asio = qor_async::asio;
using qor_files::error::IndexError;
using qor_library::incoming::Finished;
using qor_library::incoming::PartMeta;
using qor_library::replica::ReplicaItem;
using qor_net::codes::PathClass;
using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

// The log target of the replica protocol's both sides.
inline constexpr std::string_view kTarget = "qor_transfer::replica";

// The parts of a photo a replica file stream carries.
namespace part_kind {
inline constexpr std::uint64_t original = 1;
inline constexpr std::uint64_t large_preview = 2;  // 1600 pixels
inline constexpr std::uint64_t small_preview = 3;  // 320 pixels
}  // namespace part_kind

// The text a part file's description gives each part kind.
std::string_view part_kind_text(std::uint64_t kind);

// The description of a replica part file from `peer`: the transfer id from
// the photo's hash and the part, the original's name and hash (previews
// are "preview.jpg" without a hash), the owner and the times.
PartMeta part_meta(const DeviceId& peer, std::uint64_t kind, const ReplicaItem& item,
                   std::uint64_t expected_size, std::uint64_t now_ms);

// Who owns a phone: the person whose phone the device is, if it is one.
using PhoneHook = std::shared_ptr<const std::function<std::optional<PersonId>(const DeviceId&)>>;

// A carried photo stored as if its phone had sent it: the phone and its
// person when the hook knows the item's source device (else no person),
// the path's last component as the name ("photo" when empty) and the
// item's capture facts.
Finished as_phones_photo(Finished finished, const ReplicaItem& item, const PhoneHook& hook);

// The process-wide locks on part files, one per key (the part file's path
// as its user forms it). Entries are made on first use and kept.
class PartLocks {
 public:
  asio::awaitable<std::shared_ptr<qor_async::Mutex>> lock_for(std::string key);
  std::size_t size() const;

 private:
  qor_async::Mutex mu_;
  mutable std::mutex count_mu_;
  std::map<std::string, std::shared_ptr<qor_async::Mutex>> locks_;
};
PartLocks& part_locks();

// What the engine says of the path to a peer: its own answer for a peer it
// treats as relayed, else the class it was given.
using PathProbe = std::shared_ptr<const std::function<PathClass(const DeviceId&, PathClass)>>;

// The probe's answer for the peer and the live class, or the live class
// when there is no probe.
PathClass current_path(const PathProbe& probe, const DeviceId& peer, PathClass live);

// The library error of a blocking task that did not finish.
IndexError task_stopped(const qor_async::Error& e);

std::uint64_t now_ms(const qor_clock::Clock& clock);

// A wire error code as a QUIC stream error code; 0 for a number a QUIC
// variable-length integer cannot hold.
std::uint64_t varint(std::uint64_t code);

// a + b, or the largest value when that does not fit.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > ~std::uint64_t{0} - a ? ~std::uint64_t{0} : a + b;
}

// Holds a spawned task; dropping the holder stops the task.
template <class T>
class AbortOnDrop {
 public:
  explicit AbortOnDrop(qor_async::JoinHandle<T> handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&&) noexcept = default;
  ~AbortOnDrop() { handle_.abort(); }

 private:
  qor_async::JoinHandle<T> handle_;
};

}  // namespace qor_transfer::replica
