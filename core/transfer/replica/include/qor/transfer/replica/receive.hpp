#pragma once
// One file stream of a replica pass on the pulling side: its head is read
// and checked against the parts the pass asked for, the part file is begun
// or resumed under the part file's lock, the body goes to a writer on the
// blocking pool against a disk reservation, and a complete part is placed.
// A refused stream is stopped with a wire error code; nothing is sent on
// the control stream here.
//
//   auto got = co_await receive_file(std::move(stream), ctx);
//   if (got && got->outcome == Outcome::Stored) ...

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qor/clock/clock.hpp"
#include "qor/quic/quic.hpp"
#include "qor/transfer/backup/parts.hpp"
#include "qor/transfer/replica/place.hpp"

namespace qor_transfer::replica {

// The head frame's limit; the largest preview taken.
inline constexpr std::size_t kMaxHeadFrame = 4096;
inline constexpr std::uint64_t kMaxPreviewBytes = 4'194'304;
// A file's bytes go to its writer in chunks of up to kBodyRead, at most
// kChunkQueue of them waiting.
inline constexpr std::size_t kBodyRead = 1'048'576;
inline constexpr std::size_t kChunkQueue = 4;

// The parts a pass asked for, by (hash, part kind).
struct WantedMap {
  std::mutex mu;
  std::map<std::pair<Hash32, std::uint64_t>, ReplicaItem> parts;
};

// What every reception of one pass shares.
struct RecvCtx {
  std::shared_ptr<const ReplacedTrash> mirror;
  Library library;
  qor_clock::SharedClock clock;
  std::shared_ptr<WantedMap> wanted;
  std::shared_ptr<const std::map<Hash32, ReplacePlan>> replace_plans;
  std::shared_ptr<const std::map<Hash32, KeptWant>> kept;
  DeviceId peer;
  PhoneHook phone_hook;
  bool viewer = false;
};

// The verdict on one stream.
struct Received {
  Hash32 hash;
  std::uint64_t kind = 0;
  // The announced size when the part was placed or refused at placing; 0
  // for a verdict reached before.
  std::uint64_t bytes = 0;
  Outcome outcome = Outcome::Failed;
  bool replaced = false;
  bool operator==(const Received&) const = default;
};

// The whole life of one file stream; nothing when it gave nothing usable.
asio::awaitable<std::optional<Received>> receive_file(qor_quic::RecvStream stream,
                                                      std::shared_ptr<const RecvCtx> ctx);

// Begins or resumes the part on the blocking pool; nothing when that failed.
asio::awaitable<std::unique_ptr<Transfer>> begin_part(PartMeta meta,
                                                      qor_library::incoming::Incoming incoming,
                                                      std::shared_ptr<backup::GuardHold> hold,
                                                      DeviceId peer, std::uint64_t now_ms);

// Removes the part file and its sidecar on the blocking pool; whether that
// worked.
asio::awaitable<bool> discard_part(std::string transfer, qor_library::incoming::Incoming incoming,
                                   std::shared_ptr<backup::GuardHold> hold, DeviceId peer);

}  // namespace qor_transfer::replica
