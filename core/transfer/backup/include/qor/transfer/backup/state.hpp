#pragma once
// What the tasks of one backup or carry session share: the item facts the
// answers recorded, the transfers not yet settled, the stream limit, the
// preview allowance and the session's disk jobs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "qor/async/async.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/backup/carry.hpp"
#include "qor/transfer/backup/outcome.hpp"
#include "qor/transfer/backup/parts.hpp"
#include "qor/transfer/msg/backup.hpp"

namespace qor_transfer::backup {

using qor_library::core::Library;
using qor_record::ids::DeviceId;
using qor_record::ids::PersonId;

// One offered item as the session keeps it.
struct ItemInfo {
  std::optional<std::int64_t> offset_min;
  std::string file_name;
  std::string format;
  std::optional<std::string> version;
  std::uint64_t taken_ms = 0;
  std::int64_t modified_ms = 0;
  std::uint64_t media = 0;

  static ItemInfo of(const msg::ManifestItem& item);
  bool operator==(const ItemInfo&) const = default;
};

// A transfer that is not settled yet.
struct Pending {
  // Every byte arrived; its file_done has not.
  struct BodyWaiting {
    std::shared_ptr<PartInHand> part;
    std::optional<Hash32> header_hash;
  };
  // The file_done arrived; the part is not complete yet.
  struct DoneWaiting {
    msg::FileDone done;
  };
  // Refused before its file_done came.
  struct Refused {
    FileOutcome::Refused refusal;
  };
  std::variant<BodyWaiting, DoneWaiting, Refused> value;
};

// Which phone previews this computer asks for and accepts.
struct PreviewAuth {
  std::mutex mu;
  // Items whose preview is wanted once their file is stored.
  std::unordered_set<std::string> items;
  // Photos whose phone preview is accepted.
  std::set<Hash32> hashes;
};

// The longest a file stream may stay silent, header and body alike, unless
// the handler is given another limit.
inline constexpr std::chrono::milliseconds kFileStallMs{60'000};

struct Shared {
  Shared(Library library, qor_clock::SharedClock clock, DeviceId phone, PersonId person,
         SharedLockTable transfers, std::shared_ptr<const CarryFolder> carry = nullptr)
      : library(std::move(library)),
        clock(std::move(clock)),
        phone(phone),
        person(person),
        carrying(carry != nullptr),
        carry(std::move(carry)),
        transfers(std::move(transfers)) {}

  Library library;
  qor_clock::SharedClock clock;
  DeviceId phone;
  PersonId person;
  // A carry session: files go to the carry folder.
  bool carrying = false;
  std::shared_ptr<const CarryFolder> carry;
  SharedLockTable transfers;
  // How long a file stream may stay silent before it is reset and its
  // part left for a resume.
  std::chrono::milliseconds file_stall = kFileStallMs;

  std::mutex items_mu;
  std::unordered_map<std::string, ItemInfo> items;

  // Transfer id to its pending state; taken across awaits.
  qor_async::Mutex pending_mu;
  std::unordered_map<std::string, Pending> pending;

  // File streams received at once, as the session accept announces.
  qor_async::Semaphore streams{msg::kFileStreams};
  std::atomic<std::uint64_t> finishing{0};
  std::atomic<std::uint64_t> receiving_now{0};
  PreviewAuth preview;
  DiskJobs disk_jobs;
};

}  // namespace qor_transfer::backup
