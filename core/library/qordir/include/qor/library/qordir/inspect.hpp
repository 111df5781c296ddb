#pragma once
// What a folder the user points at is, before anything in it is opened.

#include <filesystem>
#include <variant>

#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::qordir {

struct FolderState {
  // No hidden folder and no family.json; `has_entries` when the folder
  // holds anything at all, hidden files included.
  struct NotSetUp {
    bool has_entries = false;
    bool operator==(const NotSetUp&) const = default;
  };
  // family.json names this computer's device.
  struct ThisDevice {
    FamilyJson family;
    bool operator==(const ThisDevice&) const = default;
  };
  // family.json names another device.
  struct OtherDevice {
    FamilyJson family;
    bool operator==(const OtherDevice&) const = default;
  };
  // No family.json, but a hidden folder, or a folder known as a library.
  struct QorDeleted {
    bool operator==(const QorDeleted&) const = default;
  };
  // The hidden folder holds "mirror.json": a USB Mirror drive.
  struct MirrorDrive {
    bool operator==(const MirrorDrive&) const = default;
  };

  std::variant<NotSetUp, ThisDevice, OtherDevice, QorDeleted, MirrorDrive> value;
  bool operator==(const FolderState&) const = default;
};

// `known`: the caller expects the folder to be its library already (the
// folder it remembers). family.json's read errors are returned as they are.
Result<FolderState> inspect_folder(const std::filesystem::path& folder,
                                   const qor_record::ids::DeviceId& me, bool known);

}  // namespace qor_library::qordir
