#pragma once
// The folders a device being paired would get: its person's folder (an
// existing person's, or the one a new person of that name would be given)
// and its device folder inside it, each numbered the way the library
// numbers a taken name, with the full paths, and the person's phones of
// the same model that the new phone could continue. Nothing is written: the
// folders are made only when the pairing is confirmed.
//
// The answer is built from what the engine gathers first (`PreviewSources`)
// and reads of the family record under its lock, so that it can be checked
// on a record, folders and numbers a test makes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/library/owners/effective.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::devices {

// The query's four texts, each absent when the query lacks it.
struct PreviewAsk {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> person_id = std::nullopt;
  std::optional<std::string> device_folder = std::nullopt;
  std::optional<std::string> model = std::nullopt;
};

// What the preview reads besides the record.
struct PreviewSources {
  // The family record while a node runs; none without one.
  std::optional<qor_net::shared::SharedRecord> record;
  // The open library's folder, else the configured one, else empty.
  std::filesystem::path library_folder;
  // The open library's folders; none when no library is open.
  std::optional<qor_library::owners::EffectiveFolders> folders;
  // Each device's newest received photo here. Called only when phones of
  // the model are listed, before the record's lock is taken.
  std::function<std::map<qor_record::ids::DeviceId, std::int64_t>()> received_ms;
  // A phone's last complete backup as its live state knows it. Called
  // after the record's lock is let go.
  std::function<std::optional<std::int64_t>(const qor_record::ids::DeviceId&)> live_backup_ms;
};

// {"name", "folder_name", "path", "clash", "device_folder_name",
// "device_path", "device_clash", "same_model"}. Never fails: every missing
// or unusable input falls back ("Person", "Device", no taken names, no
// phones).
nlohmann::json folder_preview(const PreviewSources& sources, const PreviewAsk& ask);

// The preview over the engine state: its node's record, the library's
// folder and folders, the phones' live state and the per-device totals.
// Blocking (the totals read the index); no lock is held from one read to
// the next.
nlohmann::json folder_preview(EngineState& engine, const PreviewAsk& ask);

}  // namespace qor_state::devices
