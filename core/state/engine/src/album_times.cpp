// New albums: the times each album was first seen on this computer and
// whether it was opened here, kept per library in its hidden folder's
// cache, taken in for every album set the album list computes.

#include <memory>

#include "qor/applog/event.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/album_times.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

constexpr std::string_view kTimesTarget = "qor_api::state::album_times";

std::vector<qor_album::new_marks::Part> album_parts_of(const AlbumSet& set) {
  std::vector<qor_album::new_marks::Part> parts;
  parts.reserve(set.rows.size());
  for (const auto& row : set.rows) {
    qor_album::new_marks::Part p{row.id, {}};
    p.photos.reserve(row.photos.size());
    for (const auto& [hash, estimated] : row.photos) p.photos.push_back(hash);
    parts.push_back(std::move(p));
  }
  return parts;
}

}  // namespace

bool AlbumTimesKept::save() const {
  if (!file) return true;
  return qor_album::new_marks::TimesFile(file->second, file->first).save(times);
}

std::filesystem::path album_times_file(const qor_library::core::Library& library) {
  return library.paths().cache / qor_album::new_marks::kFileName;
}

void EngineState::note_album_times(const Library& library, std::uint64_t generation,
                                   const SharedSet& made, const SharedSet& replaced) {
  if (!made) return;
  std::lock_guard lock(album_times_mu_);
  AlbumTimesKept& kept = album_times_;
  bool fresh = false;
  const AlbumSet* old = replaced.get();
  if (kept.loaded_for != generation) {
    // Another library, or none loaded yet: its own file, and nothing of the
    // set before, which belonged to the other library.
    old = nullptr;
    const auto path = album_times_file(library);
    auto fs = library.safe_fs();
    auto loaded = qor_album::new_marks::TimesFile(path, fs).load();
    if (!loaded) {
      // Neither taken in nor saved, so that a file that is there but could
      // not be read is never replaced by one that forgot it.
      qor_applog::info(kTimesTarget, "albums-made.cbor could not be read",
                       {qor_applog::text("error", loaded.error())});
      kept.times = qor_album::new_marks::AlbumTimes{};
      kept.loaded_for.reset();
      kept.file.reset();
      return;
    }
    fresh = loaded->fresh;
    kept.times = fresh ? qor_album::new_marks::AlbumTimes{} : std::move(loaded->times);
    kept.loaded_for = generation;
    kept.file.emplace(std::move(fs), path);
  }
  const auto parts = album_parts_of(*made);
  const auto before = old ? album_parts_of(*old) : std::vector<qor_album::new_marks::Part>{};
  // One part of a trip split by place into several.
  auto cut = std::make_unique<bool[]>(made->rows.size() + 1);
  for (std::size_t i = 0; i < made->rows.size(); ++i) {
    const auto& facts = made->rows[i].facts;
    cut[i] = facts && facts->cut == "places" && facts->parts > 1;
  }
  const bool changed = kept.times.take_in_parts(
      now_ms(), fresh, parts, before, std::span<const bool>(cut.get(), made->rows.size()));
  if (fresh || changed) kept.save();
}

qor_album::new_marks::TimesNow EngineState::album_times() const {
  const std::int64_t now = now_ms();
  std::lock_guard lock(album_times_mu_);
  return qor_album::new_marks::TimesNow{album_times_.times, now};
}

nlohmann::json EngineState::album_item(const AlbumSet& set, const AlbumRow& row) const {
  nlohmann::json j = set.json(row);
  const std::int64_t now = now_ms();
  std::lock_guard lock(album_times_mu_);
  j["is_new"] = qor_album::new_marks::is_new_album(album_times_.times, row.id, row.end_ms, now);
  return j;
}

void EngineState::album_opened(std::string_view id) {
  std::lock_guard lock(album_times_mu_);
  // Unbound times (a file that could not be read) are never saved over it.
  if (!album_times_.file) return;
  auto it = album_times_.times.entries.find(std::string(id));
  if (it == album_times_.times.entries.end() || it->second.opened) return;
  it->second.opened = true;
  album_times_.save();
}

}  // namespace qor_state
