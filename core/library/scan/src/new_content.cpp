// Content a scan has not seen under a file's name: an existing photo
// coming back, or a decision whether the file becomes a photo. An ordinary
// scan adds nothing by itself; the automatic ways serve the rebuild of a
// lost index, which finds the phones' photos again from the received list.
#include <fmt/format.h>

#include "qor/library/scan/apply.hpp"
#include "qor/library/scan/places.hpp"
#include "qor/media/metadata/capture.hpp"
#include "qor/media/metadata/zone.hpp"

namespace qor_library::scan {

namespace {

using qor_record::ids::Hash32;
namespace status = qor_library::index::photo_status;

// Any kind other than computer or camera, including the found-again and found-by-content ones,
// counts as a phone.
std::uint8_t source_of_kind(std::uint8_t k) {
  if (k == qor_library::incoming::kFromComputer) return qor_library::index::photo_source::kComputer;
  if (k == qor_library::incoming::kFromCamera) return qor_library::index::photo_source::kCamera;
  return qor_library::index::photo_source::kPhone;
}

// Decides only which report counter goes up; how the photo is stored is settled by the AddPhoto
// next to it.
enum class Way { ByRecord, ByRecordElsewhere, ByContent, InPhonePlace, TakenBack };

struct Choice {
  AddPhoto params;
  Way way;
};

struct Folders {
  std::optional<qor_record::ids::PersonId> person;
  std::optional<qor_record::ids::DeviceId> phone;
};

// The record's own phone and person win, and the folders fill in only what it lacks. A stored_ms
// of zero or less is no usable time, so now_ms stands in. The file time counts as the taken time
// only for kFromPhone.
AddPhoto by_record(const qor_library::incoming::Record& rec, const Folders& f,
                   std::int64_t now_ms) {
  AddPhoto p;
  p.time_ms = rec.stored_ms > 0 ? rec.stored_ms : now_ms;
  p.source = source_of_kind(rec.k);
  p.phone = rec.phone ? rec.phone : f.phone;
  p.person = rec.person ? rec.person : f.person;
  p.mtime_is_taken = rec.k == qor_library::incoming::kFromPhone;
  return p;
}

// The source is kPhone even when the folders name no phone; add_photo() tells the two apart by
// p.phone. `kind` has an effect only when write_record is true.
AddPhoto by_folders(const Folders& f, std::int64_t now_ms, bool write_record, std::uint8_t kind) {
  return AddPhoto{.time_ms = now_ms,
                  .source = qor_library::index::photo_source::kPhone,
                  .phone = f.phone,
                  .person = f.person,
                  .write_record = write_record,
                  .record_kind = kind,
                  .mtime_is_taken = false};
}

// The way a new file in a person folder is added, if any.
std::expected<std::optional<Choice>, qor_files::error::IndexError> choose(
    qor_library::index::Index& index, const ScanContext& ctx, const DiskFile& file,
    const Read& read, const Hash32& hash, bool full_check,
    const std::unordered_set<std::string>& paths, const Folders& f) {
  const std::int64_t now = ctx.now_ms;
  // Without a full check nothing is chosen here, and new_content() either takes the file back from
  // the deleted-here list or reports it. A full check without a snapshot has no records to
  // consult, so only read.may_take decides.
  if (!(full_check && ctx.snapshot)) {
    if (full_check && read.may_take)
      return Choice{by_folders(f, now, true, qor_library::incoming::kFoundByContent),
                    Way::ByContent};
    return std::nullopt;
  }
  const qor_library::incoming::Snapshot& snap = *ctx.snapshot;
  // A record on this very path settles the matter: every branch inside returns, so the search by
  // hash and the place test below are for paths without a record.
  if (const qor_library::incoming::Record* rec = snap.on_path(file.rel_path)) {
    if (rec->hash == hash) {
      // With a known origin and an equal hash the record is enough, and the content is not tested.
      if (qor_library::incoming::is_known_origin(rec->k))
        return Choice{by_record(*rec, f, now), Way::ByRecord};
      // The record does not vouch for the origin, so the content must pass as well: the may_take
      // test for kFoundByContent, the is_media test for other kinds.
      const bool passes =
          rec->k == qor_library::incoming::kFoundByContent ? read.may_take : read.is_media;
      if (!passes) return std::nullopt;
      AddPhoto p = by_record(*rec, f, now);
      // The time, person and phone still come from the record, but the source is fixed to kPhone
      // and the file time is not taken for the capture time.
      p.source = qor_library::index::photo_source::kPhone;
      p.mtime_is_taken = false;
      return Choice{p, Way::ByContent};
    }
    // The path's record describes other bytes, so its details are not used. No new record is
    // written either, as write_record is false.
    if (!read.may_take) return std::nullopt;
    return Choice{by_folders(f, now, false, qor_library::incoming::kFoundByContent),
                  Way::ByContent};
  }
  for (const qor_library::incoming::Record* rec : snap.with_hash(hash)) {
    // A record whose path is among the scan's own paths, or whose row is present, belongs to the
    // file lying there, so the next record with the same hash is tried.
    if (paths.contains(rec->path)) continue;
    auto row = index.file_by_path(rec->path);
    if (!row) return std::unexpected(row.error());
    if (*row && (*row)->state == qor_library::index::file_state::kPresent) continue;
    AddPhoto p = by_record(*rec, f, now);
    // The file lies somewhere else than its record says, so a new record is written under the
    // present path, with the old record's time, person and phone.
    p.write_record = true;
    p.record_kind = qor_library::incoming::kFoundAgain;
    return Choice{p, Way::ByRecordElsewhere};
  }
  // The last resort, for a path where place_of() finds nothing: being a photo or video is enough,
  // without the may_take test.
  if (!place_of(file.rel_path, ctx.folders) && read.is_media) {
    return Choice{by_folders(f, now, true, qor_library::incoming::kFoundByContent),
                  Way::InPhonePlace};
  }
  return std::nullopt;
}

}  // namespace

// Zero-padded local time such as 2021-03-04T05:06:07.089. It carries no offset; add_photo() stores
// that separately in capture_offset_min.
std::string capture_local_text(const qor_media::metadata::LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", t.year(), t.month(), t.day(),
                     t.hour(), t.minute(), t.second(), t.ms());
}

// Resolves the capture time, writes the photo row, then queues the record and the preview work in
// the report. The index is the only thing written here, so an error leaves nothing outside the
// transaction to undo.
std::expected<void, qor_files::error::IndexError> add_photo(qor_library::index::Index& index,
                                                            const ScanContext& ctx,
                                                            const PhotoInput& in,
                                                            ScanReport& report) {
  const DiskFile& file = in.file;
  const qor_media::metadata::FileFacts& facts = in.facts;
  const AddPhoto& p = in.params;
  qor_library::incoming::PartCapture supplied;
  // The file time is always supplied as such, but is offered as the taken time only when the
  // params say so.
  if (p.mtime_is_taken) supplied.taken_ms = file.mtime_ms;
  supplied.file_mtime_ms = file.mtime_ms;
  // Static, so that it is built once and not for every photo; used only when the context brings no
  // zone.
  static const qor_media::metadata::SystemZone system_zone;
  const qor_media::metadata::ZoneRules& zone =
      ctx.zone ? *ctx.zone : static_cast<const qor_media::metadata::ZoneRules&>(system_zone);
  const qor_media::metadata::Capture capture =
      qor_media::metadata::resolve(facts.dates, supplied, ctx.now_ms, zone);

  const auto slash = file.rel_path.rfind('/');
  qor_library::index::PhotoRow row;
  row.hash = in.hash;
  row.size = in.size;
  row.person = p.person;
  row.source_device = p.phone;
  row.source = p.source;
  row.media = static_cast<std::uint8_t>(facts.media);
  if (facts.mime) row.mime = std::string(*facts.mime);
  // The part after the last slash: "a/b/c.jpg" gives "c.jpg", and a path without a slash is used
  // whole.
  row.original_name = slash == std::string::npos ? file.rel_path : file.rel_path.substr(slash + 1);
  row.capture_ms = capture.utc_ms;
  row.capture_local = capture_local_text(capture.local);
  row.capture_offset_min = capture.offset_min;
  row.capture_source = capture.source;
  row.lat_e7 = facts.lat_e7;
  row.lon_e7 = facts.lon_e7;
  row.width = facts.width;
  row.height = facts.height;
  row.duration_ms = facts.duration_ms;
  row.received_ms = p.time_ms;
  row.status = status::kHere;
  row.gps_corrected = capture.gps_corrected;
  if (auto r = index.upsert_photo(row); !r) return r;
  ++report.photos_added;

  // Only collected here; Apply::run() passes the report to write_records() after its index steps
  // have succeeded.
  if (p.write_record) {
    report.records.push_back(qor_library::incoming::Record{.path = file.rel_path,
                                                           .hash = in.hash,
                                                           .size = in.size,
                                                           .stored_ms = p.time_ms,
                                                           .phone = p.phone,
                                                           .person = p.person,
                                                           .k = p.record_kind});
  }

  const bool jpeg = facts.mime && *facts.mime == "image/jpeg";
  const bool video = facts.media == qor_media::metadata::MediaKind::Video;
  // A video qualifies if it came from a camera, or if it is not from a computer and no phone is
  // known. One with source kPhone and a phone set gets no preview work here.
  const bool video_here =
      video && (p.source == qor_library::index::photo_source::kCamera ||
                (p.source != qor_library::index::photo_source::kComputer && !p.phone));
  if (!jpeg && !video_here) return {};
  auto sizes = index.preview_sizes(in.hash);
  if (!sizes) return std::unexpected(sizes.error());
  // A JPEG is queued until it has two preview sizes, a video only when it has none. A missing
  // orientation becomes 1, the upright one in EXIF.
  if (jpeg) {
    if (sizes->size() < 2)
      report.jpeg_previews.push_back({in.hash, file.path, facts.orientation.value_or(1)});
  } else if (sizes->empty()) {
    report.video_previews.push_back({in.hash, file.path});
  }
  return {};
}

// A known photo is restored or left as it is; unknown content becomes a photo only if choose()
// finds a way or the hash is on the deleted-here list. `hash` must be the hash of the bytes in
// `read`.
std::expected<void, qor_files::error::IndexError> new_content(
    qor_library::index::Index& index, const ScanContext& ctx, const DiskFile& file,
    const Read& read, const Hash32& hash, const DeletedView& deleted_here,
    const std::unordered_set<std::string>& paths, ScanReport& report) {
  const bool deleted = deleted_here.contains(hash);
  const bool pending = ctx.pending_full.contains(file.rel_path);
  const bool full_check = ctx.rebuild || pending;
  // Noted before any decision, so the pending full check is done with even when the file does not
  // become a photo.
  if (pending) report.pending_done.push_back(file.rel_path);

  auto photo = index.photo(hash);
  if (!photo) return std::unexpected(photo.error());
  if (*photo) {
    const std::uint8_t st = (*photo)->status;
    // Missing is tested before the deleted-here list, so a missing photo goes to restore_photo()
    // wherever the file lies.
    if (st == status::kMissing) return restore_photo(index, hash, ctx.now_ms, report);
    if (st == status::kDeletedHere || deleted) {
      // Only bytes in a person's folder bring a deleted photo back: an
      // album entry, a loose copy or a cached one left behind by the
      // delete is the same photo still lying there, not a return.
      if (file.area != qor_library::index::file_area::kPersonFolder) return {};
      if (auto r = index.set_photo_status(hash, status::kHere); !r) return r;
      // The status alone can mark a photo as deleted, and then there is no entry to take off the
      // list.
      if (deleted) report.taken_back.push_back(hash);
      ++report.restored;
    }
    // The photo is here already, so this file is just another copy and needs no report.
    return {};
  }

  // Not being taken in is a normal outcome: it is counted and success is returned, so the scan
  // goes on with the next file.
  const auto not_from_a_phone = [&]() -> std::expected<void, qor_files::error::IndexError> {
    auto r = index.add_report(report_kind::kNotFromAPhone, std::nullopt, file.rel_path, ctx.now_ms);
    if (!r) return std::unexpected(r.error());
    ++report.not_from_a_phone;
    return {};
  };
  if (file.area != qor_library::index::file_area::kPersonFolder) return not_from_a_phone();

  const auto [person, phone] = people_by_folders(file.rel_path, ctx.folders);
  const Folders f{person, phone};
  auto chosen = choose(index, ctx, file, read, hash, full_check, paths, f);
  if (!chosen) return std::unexpected(chosen.error());
  Choice choice;
  if (*chosen) {
    // A way found by choose() comes before the deleted-here list, because it can carry the
    // record's time and origin, while TakenBack knows only the folders and the present time.
    choice = **chosen;
  } else if (deleted) {
    choice =
        Choice{by_folders(f, ctx.now_ms, true, qor_library::incoming::kTakenBack), Way::TakenBack};
  } else {
    return not_from_a_phone();
  }

  // The file is opened again only if the read did not bring its facts along.
  const qor_media::metadata::FileFacts facts =
      read.facts ? *read.facts : qor_media::metadata::read_facts(file.path);
  if (auto r = add_photo(index, ctx,
                         PhotoInput{file, facts, choice.params, hash, read.counted_size}, report);
      !r) {
    return r;
  }
  switch (choice.way) {
    case Way::ByRecord: ++report.added_by_record; break;
    case Way::ByRecordElsewhere: ++report.added_by_record_elsewhere; break;
    case Way::ByContent: ++report.added_by_content; break;
    case Way::InPhonePlace: ++report.added_in_phone_place; break;
    case Way::TakenBack: break;
  }
  // Follows the successful add, whichever way was chosen. A photo added by its record while on the
  // list therefore counts in both added_by_record and restored.
  if (deleted) {
    report.taken_back.push_back(hash);
    ++report.restored;
  }
  return {};
}

}  // namespace qor_library::scan
