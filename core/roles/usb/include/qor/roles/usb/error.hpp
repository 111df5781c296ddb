#pragma once
// The one error of the drive engine, the Mirror drives as the family state
// records them, and the way the engine appends its record entries without
// knowing the network node.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qor/files/error.hpp"
#include "qor/record/family/record/append_error.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_roles::usb {

using qor_files::error::IndexError;
template <class T>
using Result = std::expected<T, IndexError>;

class MirrorError {
 public:
  // In this order; the code words and messages follow it.
  enum class Kind : std::uint8_t {
    index,
    not_plugged_in,
    drive_gone,
    not_a_mirror,
    already_mirror,
    other_family,
    read_only,
    disk_full,
    unsupported_disk,
    already_copying,
    record,
    not_found,
    invalid,
  };

  MirrorError(IndexError e) : kind_(Kind::index), detail_(std::move(e)) {}

  static MirrorError not_plugged_in() { return MirrorError(Kind::not_plugged_in); }
  static MirrorError drive_gone() { return MirrorError(Kind::drive_gone); }
  static MirrorError not_a_mirror() { return MirrorError(Kind::not_a_mirror); }
  static MirrorError already_mirror() { return MirrorError(Kind::already_mirror); }
  static MirrorError other_family() { return MirrorError(Kind::other_family); }
  static MirrorError read_only() { return MirrorError(Kind::read_only); }
  static MirrorError disk_full(std::uint64_t needs, std::uint64_t room);
  static MirrorError unsupported_disk(std::string fs_name);
  static MirrorError already_copying() { return MirrorError(Kind::already_copying); }
  static MirrorError record(const qor_record::record::AppendError& e);
  // `what` is a short fixed text such as "the copied file".
  static MirrorError not_found(std::string_view what);
  static MirrorError invalid(std::string text);

  Kind kind() const { return kind_; }
  std::string_view code() const;
  std::string message() const;
  // Whether the failure is what a drive pulled out mid-way gives: a gone
  // drive, or an I/O failure other than a full disk.
  bool looks_like_pull_out() const;

  const IndexError* index() const { return std::get_if<IndexError>(&detail_); }
  // For disk_full: the bytes needed and the room there was.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> needs_room() const;

 private:
  using Sizes = std::pair<std::uint64_t, std::uint64_t>;
  using Detail = std::variant<std::monostate, IndexError, Sizes, std::string>;
  explicit MirrorError(Kind kind, Detail detail = std::monostate{})
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  Detail detail_;
};

struct DriveStatus {
  std::uint64_t complete_ms = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;
  bool operator==(const DriveStatus&) const = default;
};

// One Mirror drive as the folded family state knows it.
struct RecordedDrive {
  std::optional<DriveStatus> status;
  std::string name;
  std::string fs;
  qor_record::ids::DriveId id;
  bool removed = false;
};

// Every drive the state records, removed ones included, in key order.
std::vector<RecordedDrive> drives(const qor_record::state::State& state);

// Where the drive engine's record entries go (signed by this computer).
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual std::expected<void, qor_record::record::AppendError> append(
      std::span<const qor_record::body::Item> entries) = 0;
};

}  // namespace qor_roles::usb

template <>
struct fmt::formatter<qor_roles::usb::MirrorError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qor_roles::usb::MirrorError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
