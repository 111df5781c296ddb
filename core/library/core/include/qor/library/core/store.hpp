#pragma once
// Received files entering the library, and the answers a phone gets before
// it sends one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "qor/media/camera/target.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::incoming {
struct Finished;
}
namespace qor_library::replica {
struct ReplicaItem;
}
namespace qor_library::names {
struct FileName;
}

namespace qor_library::core {

// What a store did with a received file.
struct StoreOutcome {
  // The photo is in the library at `rel_path` ("/" between components).
  struct Stored {
    std::string rel_path;
    qor_record::ids::Hash32 hash;
    // A present copy existed; the received file was discarded.
    bool already_here = false;
    // The photo's row existed and came back to "here".
    bool restored = false;
    bool operator==(const Stored&) const = default;
  };
  // Deleted on this computer and nobody asked for it back; discarded.
  struct RefusedDeleted {
    qor_record::ids::Hash32 hash;
    bool operator==(const RefusedDeleted&) const = default;
  };
  std::variant<Stored, RefusedDeleted> value;
  bool operator==(const StoreOutcome&) const = default;
};

// Given by the camera and memory-card import only.
using qor_media::camera::CameraTarget;

// What a phone says about one file of its backup.
struct Offer {
  std::optional<std::uint64_t> size;
  std::string item_id;
  std::optional<std::string> version;
  qor_record::ids::DeviceId device;
  std::uint64_t modified_ms = 0;
  std::optional<qor_record::ids::Hash32> hash;
};

struct Decision {
  struct Take {
    bool operator==(const Take&) const = default;
  };
  struct AlreadyHere {
    qor_record::ids::Hash32 hash;
    bool operator==(const AlreadyHere&) const = default;
  };
  // A photo of exactly this size is here or was deleted here.
  struct HashFirst {
    bool operator==(const HashFirst&) const = default;
  };
  struct Resume {
    std::uint64_t offset = 0;
    bool operator==(const Resume&) const = default;
  };
  struct NoRoom {
    bool operator==(const NoRoom&) const = default;
  };
  // FAT32 holds no file of 4 GiB or more.
  struct TooLargeForDrive {
    bool operator==(const TooLargeForDrive&) const = default;
  };
  struct DeletedHere {
    bool operator==(const DeletedHere&) const = default;
  };
  std::variant<Take, AlreadyHere, HashFirst, Resume, NoRoom, TooLargeForDrive, DeletedHere> value;
  bool operator==(const Decision&) const = default;
};

// A JPEG whose previews are wanted.
struct JpegRequest {
  qor_record::ids::Hash32 hash;
  std::filesystem::path path;
  std::uint16_t orientation = 1;
};

// A file of the destination that holds the received bytes already.
struct FoundCopy {
  std::filesystem::path path;
  std::string rel_path;
  bool operator==(const FoundCopy&) const = default;
};

}  // namespace qor_library::core
