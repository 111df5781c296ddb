/*
 * Keeps two small JSON files in a folder under the library's cache: an object mapping a drive id
 * to whether the drive is internal, and an array of the ids marked as second drives. Reading
 * passes through a tolerant parser, so an absent, unreadable or misshapen file counts as holding
 * nothing and callers get no error. Writing reads the current content, changes it and replaces the
 * whole file, and is skipped when the wanted value is already there.
 */
#include "qor/state/drives/drive_files.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qor/applog/event.hpp"
#include "qor/files/read_whole.hpp"

namespace qor_state::drives {

namespace {

constexpr std::string_view kTarget = "qor_api::state::mirrors";

// The bytes parsed as one JSON value; discarded when damaged (trailing
// text other than white space included).
nlohmann::json parse(std::string_view bytes) {
  // The last argument turns exceptions off. A discarded value is neither an object nor an array,
  // so the shape checks in `kind_in` and `tags_in` also catch damaged text.
  return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

// The file parsed as `parse` does; discarded when it cannot be read.
nlohmann::json read_json(const std::filesystem::path& file) {
  const auto bytes = qor_files::read_whole(file);
  if (!bytes) return nlohmann::json(nlohmann::json::value_t::discarded);
  return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Empty means "not known", which callers must keep apart from false, "known to be removable". A
// value that is not a boolean counts as not known.
std::optional<bool> kind_in(const nlohmann::json& doc, std::string_view drive) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(std::string(drive));
  if (it == doc.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::vector<std::string> tags_in(const nlohmann::json& doc) {
  if (!doc.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& entry : doc) {
    // One element that is not text voids the whole list rather than being skipped: ["a", 1] gives
    // no tags, not "a".
    if (!entry.is_string()) return {};
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Compact text, as the files were always written; ill-formed text in a
// key is replaced rather than thrown on.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

qor_files::Result<void> replace_file(const SafeFs& fs, const std::filesystem::path& folder,
                                     std::string_view name, const nlohmann::json& value) {
  std::error_code ignored;
  // A failure to make the folder is not reported by itself; the result returned here is that of
  // the write alone.
  std::filesystem::create_directories(folder, ignored);
  if (auto written = fs.write_replace(folder / name, compact(value)); !written)
    return std::unexpected(written.error());
  return {};
}

}  // namespace

std::optional<bool> internal_kind_in(std::string_view bytes, std::string_view drive) {
  return kind_in(parse(bytes), drive);
}

std::vector<std::string> second_drive_tags_in(std::string_view bytes) {
  return tags_in(parse(bytes));
}

std::string second_drive_tags_text(const std::vector<std::string>& tags) {
  return compact(nlohmann::json(tags));
}

std::filesystem::path drives_folder(const Library& library) {
  return library.paths().cache / "drives";
}

std::optional<bool> recalled_internal(const std::filesystem::path& drives_folder,
                                      std::string_view drive) {
  return kind_in(read_json(drives_folder / kInternalKindsFile), drive);
}

void remember_internal(const SafeFs& fs, const std::filesystem::path& drives_folder,
                       std::string_view drive, bool internal) {
  // An empty recall equals neither true nor false, so a drive seen for the first time is written
  // whatever its kind. A repeated sight of the same kind causes no write, which matters because
  // the drive list calls this for a plugged drive.
  if (recalled_internal(drives_folder, drive) == internal) return;
  auto doc = read_json(drives_folder / kInternalKindsFile);
  // A damaged or absent file starts again as an empty object; assigning a key to a value of
  // another shape would throw. Kinds of other drives are then learnt anew as they are plugged in.
  if (!doc.is_object()) doc = nlohmann::json::object();
  doc[std::string(drive)] = internal;
  // The kind is shown again from the next plugged sight of the drive.
  (void)replace_file(fs, drives_folder, kInternalKindsFile, doc);
}

std::vector<std::string> read_second_drive_tags(const std::filesystem::path& drives_folder) {
  return tags_in(read_json(drives_folder / kSecondDrivesFile));
}

std::vector<std::string> read_second_drive_tags(const Library& library) {
  return read_second_drive_tags(drives_folder(library));
}

void write_second_drive_tag(const SafeFs& fs, const std::filesystem::path& drives_folder,
                            std::string_view drive) {
  auto tags = read_second_drive_tags(drives_folder);
  // Keeps each id in the list once, however often a drive is marked.
  if (std::ranges::find(tags, drive) != tags.end()) return;
  tags.emplace_back(drive);
  // A failed save is only logged: the function returns nothing, so callers carry on without the
  // mark.
  if (auto written = replace_file(fs, drives_folder, kSecondDrivesFile, tags); !written) {
    qor_applog::warn(kTarget, "usb mirror: the second-drive mark could not be saved",
                     {qor_applog::text("error", written.error().message())});
  }
}

void write_second_drive_tag(const Library& library, std::string_view drive) {
  write_second_drive_tag(library.safe_fs(), drives_folder(library), drive);
}

}  // namespace qor_state::drives
