// The road of files from phones, sealed drops and camera imports, and the
// groups every received file is stored in (store_replica.cpp drafts a
// pull's files).

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <span>
#include <unordered_set>
#include <vector>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/durable.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/media/previews/jobs.hpp"
#include "qor/text/utf8.hpp"
#include "store_group.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

void Library::record_received(std::string_view rel_path, const Hash32& hash, std::uint64_t size,
                              std::int64_t now_ms, std::optional<PersonId> person,
                              std::optional<qor_record::ids::DeviceId> phone,
                              std::uint8_t kind) const {
  qor_library::incoming::Record record;
  record.path = std::string(rel_path);
  record.hash = hash;
  record.size = size;
  record.stored_ms = now_ms;
  record.phone = phone;
  record.person = person;
  record.k = kind;
  // The list's own road: a list that lost its file is made whole first.
  record_received(record);
}

Result<StoreOutcome> Library::store(qor_library::incoming::Finished finished) const {
  return store_from(std::move(finished), std::nullopt);
}

// The ticket lives on this stack frame and the queue holds a pointer to it. That works because
// store_tickets returns only once the answer is set, which is also why the answer can be
// dereferenced unchecked.
Result<StoreOutcome> Library::store_from(qor_library::incoming::Finished finished,
                                         std::optional<CameraTarget> camera) const {
  StoreTicket ticket{std::move(finished), std::move(camera), std::nullopt, nullptr};
  store_tickets(std::span<StoreTicket>(&ticket, 1));
  return std::move(*ticket.answer);
}

// Answers come back in the order of the files, since each ticket carries its own, whichever groups
// they ended up in. The vector is filled completely before store_tickets takes pointers to its
// elements; growing it later would move them.
std::vector<Result<StoreOutcome>> Library::store_all(
    std::vector<qor_library::incoming::Finished> files, std::optional<CameraTarget> camera) const {
  std::vector<StoreTicket> tickets;
  tickets.reserve(files.size());
  for (auto& f : files) tickets.push_back(StoreTicket{std::move(f), camera, std::nullopt, nullptr});
  store_tickets(tickets);
  std::vector<Result<StoreOutcome>> answers;
  answers.reserve(tickets.size());
  for (auto& t : tickets) answers.push_back(std::move(*t.answer));
  return answers;
}

// Callers take turns as leader. Each one queues its tickets, then either waits or leads a group
// from the front of the queue, which may hold other callers' tickets, and repeats until its own
// are answered. With nobody else storing, 300 tickets are answered in groups of 128, 128 and 44.
void Library::store_tickets(std::span<StoreTicket> tickets) const {
  StoreQueue& queue = inner_->store_queue;
  std::unique_lock lock(queue.mu);
  for (auto& t : tickets) queue.waiting.push_back(&t);
  const auto answered = [&] {
    return std::ranges::all_of(tickets, [](const StoreTicket& t) { return t.answer.has_value(); });
  };
  // While nobody leads, each unanswered ticket is still in the queue, because a leader sets its
  // group's answers and gives up the lead under one lock. So a caller that gets past the wait
  // always finds tickets to lead.
  while (!answered()) {
    if (queue.leading) {
      queue.turn.wait(lock);
      continue;
    }
    queue.leading = true;
    const std::size_t n = std::min(queue.waiting.size(), kStoreGroup);
    std::vector<StoreTicket*> group(queue.waiting.begin(), queue.waiting.begin() + n);
    queue.waiting.erase(queue.waiting.begin(), queue.waiting.begin() + n);
    // Placing runs without the queue's lock, so that other callers can queue meanwhile. It must be
    // free here in any case: take_waiting locks the same mutex from inside store_group.
    lock.unlock();
    std::vector<Result<StoreOutcome>> answers;
    try {
      // The group takes in the stores that come while it is placed.
      answers = store_group(group);
    } catch (const std::exception& e) {
      // Every store of the group waits for these answers: none may stay
      // unanswered, whatever went wrong.
      qor_applog::error(kLog, "storing a group of received files failed",
                        {qor_applog::text("error", e.what())});
      answers.clear();
      // The group is passed by reference, so this also reaches the tickets that joined after the
      // leader formed it.
      for (StoreTicket* t : group) {
        answers.emplace_back(std::unexpect,
                             IndexError::io("store", t->finished.part_path,
                                            std::make_error_code(std::errc::io_error)));
      }
    }
    // Answers are handed over under the queue's lock, which their waiters
    // read them under.
    lock.lock();
    // The group may have grown past n by now; answers has one entry for each ticket in it, in the
    // same order.
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->answer = std::move(answers[i]);
    queue.leading = false;
    // All waiters must wake: some find their tickets answered and return, and one of the others
    // has to take the lead. Waking a single one could pick a caller that just returns and leave
    // the rest asleep.
    queue.turn.notify_all();
  }
}

namespace {

// Moves the stores that came while a group was placed into it, within the
// group's bound; whether any came.
bool take_waiting(StoreQueue& queue, std::vector<StoreTicket*>& group) {
  // Taken while placement_lock is held. store_tickets lets go of this mutex before it calls
  // store_group, so the two are not nested the other way round.
  std::lock_guard lock(queue.mu);
  // Sizes are unsigned, so a full group is tested for before subtracting. With 126 in the group
  // and 5 waiting, 2 join and 3 stay queued.
  const std::size_t room = group.size() < kStoreGroup ? kStoreGroup - group.size() : 0;
  const std::size_t n = std::min(queue.waiting.size(), room);
  if (n == 0) return false;
  const auto end = queue.waiting.begin() + static_cast<std::ptrdiff_t>(n);
  group.insert(group.end(), queue.waiting.begin(), end);
  queue.waiting.erase(queue.waiting.begin(), end);
  return true;
}

}  // namespace

// Each ticket ends in one of three ways: an error or a finished answer goes straight into its
// slot, and a placed file becomes a draft whose slot settle_drafts fills. The answers keep the
// order of the group, joined tickets included.
std::vector<Result<StoreOutcome>> Library::store_group(std::vector<StoreTicket*>& group) const {
  // Held over placing and settling alike, so that no other holder of this lock meets files that
  // are in their folders but not yet in the index.
  std::lock_guard placement(inner_->placement_lock);
  std::vector<std::optional<Result<StoreOutcome>>> answers(group.size());
  std::vector<StoreDraft> drafts;
  // A file whose bytes are in the group already is placed only after the
  // group is settled, so that it finds the first one's rows as a store
  // after it would.
  std::unordered_set<Hash32> hashes;
  // Stores that come while the group is placed join it before its flush:
  // streams whose last files were answered together come back at nearly
  // the same moment, and would otherwise make groups of one or two.
  for (std::size_t i = 0; i < group.size() || take_waiting(inner_->store_queue, group); ++i) {
    // The loop's condition may just have added tickets, so the slots must grow before one is used.
    answers.resize(group.size());
    // For tickets with bytes A, B, A, the third settles the drafts of the first two, and
    // place_received then finds the row of the first A instead of placing the same bytes twice.
    if (hashes.contains(group[i]->finished.hash)) {
      settle_drafts(drafts, answers, group);
      drafts.clear();
      hashes.clear();
    }
    StoreDraft draft;
    draft.slot = i;
    auto placed = place_received(*group[i], draft);
    if (!placed) {
      answers[i].emplace(std::unexpect, std::move(placed.error()));
    } else if (*placed) {
      answers[i].emplace(std::move(**placed));
    } else {
      // Only drafts are remembered. A ticket answered at once owes no rows, so a later one with
      // the same bytes need not force a settling.
      hashes.insert(group[i]->finished.hash);
      drafts.push_back(std::move(draft));
    }
  }
  settle_drafts(drafts, answers, group);
  std::vector<Result<StoreOutcome>> out;
  out.reserve(answers.size());
  // By now each slot is filled, by the loop or by settle_drafts, so the dereference holds.
  for (auto& a : answers) out.push_back(std::move(*a));
  return out;
}

store_parts::Result<qor_files::FileStat> settle_placed(const qor_files::SafeFs& sfs,
                                                       bool set_file_times,
                                                       const qor_media::metadata::Capture& capture,
                                                       const fs::path& placed,
                                                       const StoreDraft& draft) {
  // The time is set before the status is read, so that the rows record the time the file ends up
  // with. A failure to set it is ignored and the file keeps the time it has.
  if (set_file_times && !capture.date_unknown) (void)sfs.set_modified(placed, capture.utc_ms);
  auto stat = store_parts::placed_stat(placed);
  // A store that fails here never joins the drafts, so settle_drafts would not flush the folder
  // for it.
  if (!stat && !draft.renamed_into.empty())
    qor_files::flush_dir_after(draft.renamed_into, "rename");
  return stat;
}

// An answer is returned for bytes that are refused or already present, an error for a failed step.
// An empty optional means the draft is filled in and the file is in its folder, with its flush,
// list line and rows left to settle_drafts.
Result<std::optional<StoreOutcome>> Library::place_received(StoreTicket& ticket,
                                                            StoreDraft& draft) const {
  if (ticket.replica) return place_replica(*this, *inner_, ticket, draft, false);
  Inner& in = *inner_;
  const qor_files::SafeFs sfs(in.own_changes);
  const qor_library::incoming::Finished& finished = ticket.finished;
  const std::optional<CameraTarget>& camera = ticket.camera;
  const std::int64_t now = store_parts::wall_now(in.config.clock);
  const Hash32 hash = finished.hash;

  auto known = store_parts::known_photo(*this, in, hash);
  if (!known) return std::unexpected(known.error());
  const std::optional<ix::PhotoRow>& photo = known->photo;
  const bool listed_deleted = known->listed_deleted;
  // Either sign is enough, the list or the photo's row. The received files go first, so a removal
  // that fails is answered as an error and not as a refusal.
  if (listed_deleted || (photo && photo->status == ix::photo_status::kDeletedHere)) {
    if (auto r = store_parts::discard(sfs, finished); !r) return std::unexpected(r.error());
    return StoreOutcome{StoreOutcome::RefusedDeleted{hash}};
  }

  // Also without a photo row: rows of these bytes that stand for no file
  // any more are dropped by the store.
  std::vector<ix::FileRow> rows;
  {
    // The guard ends with this block; the index is not held while the file is read and moved
    // below.
    auto guard = lock_index();
    auto read = guard->files_by_hash(hash);
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  }
  // A present row settles it: the received bytes are dropped and the answer names the path already
  // stored. A photo that is here without any present row goes on and is stored like a new one.
  if (photo && photo->status == ix::photo_status::kHere) {
    for (const auto& row : rows) {
      if (row.state != ix::file_state::kPresent) continue;
      if (auto r = store_parts::discard(sfs, finished); !r) return std::unexpected(r.error());
      return StoreOutcome{StoreOutcome::Stored{row.rel_path, hash, true, false}};
    }
  }
  // A missing photo keeps its row. The store only brings the file back, to its old path where a
  // row still tells it.
  const bool restore = photo && photo->status == ix::photo_status::kMissing;

  // Read while the file is still at its part path, since the placement renames it away.
  const qor_media::metadata::FileFacts facts =
      qor_media::metadata::read_facts_named(finished.part_path, finished.meta.file_name);
  const std::string stored =
      qor_library::names::stored_name(finished.meta.file_name, hash.text(), facts.ext);
  // The folder, the file's time and the row's capture fields all come from this one result, so
  // they agree.
  const qor_media::metadata::Capture capture = qor_media::metadata::resolve(
      facts.dates, finished.meta.capture.value_or(qor_library::incoming::PartCapture{}), now,
      *in.config.zone);

  // The camera's person goes before the one in the file's meta. An id that does not parse leaves
  // the person empty, and the file then goes under the folders "Person" and "Device".
  std::optional<PersonId> person;
  if (camera) {
    person = camera->person;
  } else if (finished.meta.person) {
    if (auto parsed = PersonId::from_str(*finished.meta.person)) person = *parsed;
  }

  // Rows of the hash that stand for no file any more; a restore goes back
  // where the first of them was.
  std::vector<ix::FileRow> drop;
  for (const auto& row : rows) {
    if (row.state == ix::file_state::kGone || row.state == ix::file_state::kMissing)
      drop.push_back(row);
  }
  std::string rel_folder;
  std::optional<std::string> fixed_name;
  // An old path "Person/Device/2024/05/a.jpg" gives that folder and the first name to try,
  // "a.jpg"; a path without a slash means the root of the photo folder. A restore with no dropped
  // row has no old path and takes the person's folder as a new file does.
  if (restore && !drop.empty()) {
    const std::string& old = drop.front().rel_path;
    const std::size_t slash = old.rfind('/');
    if (slash == std::string::npos) {
      fixed_name = old;
    } else {
      rel_folder = old.substr(0, slash);
      fixed_name = old.substr(slash + 1);
    }
  } else {
    qor_library::owners::EffectiveFolders owners;
    {
      // The folders are copied under the lock, so the lookups below see one state and hold
      // nothing.
      std::shared_lock lock(in.folders_mu);
      owners = in.folders;
    }
    std::string person_folder = "Person";
    std::string device_folder = "Device";
    if (person) {
      if (auto f = owners.person_folder(*person)) person_folder = std::move(*f);
      std::optional<std::string> d =
          camera ? owners.device_folder(*person, qor_library::owners::FolderOwner(camera->source))
                 : owners.phone_folder(*person, finished.device);
      if (d) device_folder = std::move(*d);
    }
    const auto [year, month] = capture.folders();
    rel_folder = fmt::format("{}/{}/{}/{}", person_folder, device_folder, year, month);
  }
  const fs::path folder = store_parts::under(in.config.photo_folder, rel_folder);
  const qor_library::names::FileName clean = qor_library::names::FileName::clean(stored);

  // When a copy is found, the rows are written for its path and the part file stays where it is
  // until settle_drafts removes it.
  std::optional<FoundCopy> copy;
  if (!restore)
    copy = find_unrecorded_copy(hash, finished.size, folder, rel_folder, clean, std::nullopt);

  fs::path placed;
  std::string rel_path;
  if (copy) {
    placed = copy->path;
    rel_path = copy->rel_path;
  } else {
    // Taking the keys removes the folder's kept entry. If the placement fails, they are not given
    // back and the next store lists the folder anew.
    auto taken = in.taken_names.take(folder);
    // FreeNames refers to this same set, so names found taken during the placement are in it when
    // it is given back. It must not be used after the set is moved out.
    store_parts::FreeNames names(clean, fixed_name, taken);
    // The folder is flushed once for the group, before any of it answers.
    auto moved = sfs.place_unflushed(finished.part_path, folder, names);
    if (!moved) return std::unexpected(moved.error());
    placed = std::move(*moved);
    in.taken_names.give_back(folder, std::move(taken), placed.filename().native());
    // The index and the list get the name as valid UTF-8, while `placed` keeps the bytes on disk.
    // Later file access goes by `placed`.
    rel_path =
        store_parts::join_rel(rel_folder, qor_text::to_valid_utf8(placed.filename().native()));
    // Set before settle_placed, which needs it to flush the folder on failure.
    draft.renamed_into = folder;
  }

  auto stat = settle_placed(sfs, settings().set_file_times, capture, placed, draft);
  if (!stat) return std::unexpected(stat.error());

  qor_library::incoming::Record& record = draft.record;
  record.path = rel_path;
  record.hash = hash;
  record.size = finished.size;
  record.stored_ms = now;
  record.person = person;
  if (camera) {
    record.k = qor_library::incoming::kFromCamera;
  } else {
    record.phone = finished.device;
    record.k = qor_library::incoming::kFromPhone;
  }

  store_parts::StoredRows& out = draft.rows;
  out.drop = std::move(drop);
  out.reuse_same_path = true;
  out.rel_path = rel_path;
  out.path = placed;
  out.stat = *stat;
  out.hash = hash;
  out.now_ms = now;
  out.restored = restore;
  // A restore leaves this photo row unfilled; write_rows_in does not read it when `restored` is
  // set.
  if (!restore) {
    out.photo = store_parts::photo_row(hash, finished.size, facts, capture, stored, now);
    out.photo.person = person;
    if (camera) {
      out.photo.source = ix::photo_source::kCamera;
    } else {
      out.photo.source = ix::photo_source::kPhone;
      out.photo.source_device = finished.device;
    }
  }
  draft.found_copy = copy.has_value();
  draft.jpeg = facts.mime && *facts.mime == "image/jpeg";
  draft.orientation = facts.orientation.value_or(1);
  draft.video = camera && facts.media == qor_media::metadata::MediaKind::Video;
  draft.stored = StoreOutcome::Stored{rel_path, hash, false, restore};
  return std::nullopt;
}

// The order carries the guarantees: renames are flushed before the list and the index name the
// files, and sidecars go only after the rows are written. A file whose rows fail therefore keeps
// its sidecar.
void Library::settle_drafts(std::vector<StoreDraft>& drafts,
                            std::vector<std::optional<Result<StoreOutcome>>>& answers,
                            std::span<StoreTicket* const> group) const {
  if (drafts.empty()) return;
  Inner& in = *inner_;
  const qor_files::SafeFs sfs(in.own_changes);

  std::vector<fs::path> folders;
  for (const StoreDraft& d : drafts) {
    // Many drafts usually share a folder, and each folder is flushed once however many files it
    // took.
    if (!d.renamed_into.empty() && std::ranges::find(folders, d.renamed_into) == folders.end())
      folders.push_back(d.renamed_into);
  }
  for (const fs::path& folder : folders) qor_files::flush_dir_after(folder, "rename");

  std::vector<qor_library::incoming::Record> records;
  records.reserve(drafts.size());
  for (const StoreDraft& d : drafts) records.push_back(d.record);
  // The list is written before the index, so it also has the files whose rows fail below.
  record_received_all(records);

  std::vector<std::optional<IndexError>> failed(drafts.size());
  {
    auto guard = lock_index();
    // Read under the same lock as the writes, so that all rows carry the current generation. If it
    // cannot be read, the whole group fails with that error.
    auto generation = guard->meta_i64("scan_generation");
    if (!generation) {
      for (auto& f : failed) f = generation.error();
    } else {
      for (StoreDraft& d : drafts) d.rows.scan_gen = *generation;
      auto together = guard->with_tx([&](ix::Index& tx) -> Result<void> {
        for (const StoreDraft& d : drafts) {
          if (auto r = store_parts::write_rows_in(tx, d.rows); !r) return r;
        }
        return {};
      });
      // If only the 7th of 40 files cannot be written, the other 39 still get their rows here.
      if (!together) {
        // Each file on its own, so that one file's failure stays its own.
        for (std::size_t i = 0; i < drafts.size(); ++i) {
          if (auto r = store_parts::write_rows(*guard, drafts[i].rows); !r) failed[i] = r.error();
        }
      }
    }
  }

  for (std::size_t i = 0; i < drafts.size(); ++i) {
    StoreDraft& d = drafts[i];
    // Drafts and answers count differently. When tickets 1 and 3 of five were answered at
    // placement, drafts 0, 1 and 2 belong to slots 0, 2 and 4.
    std::optional<Result<StoreOutcome>>& answer = answers[d.slot];
    if (failed[i]) {
      answer.emplace(std::unexpect, std::move(*failed[i]));
      continue;
    }
    const qor_library::incoming::Finished& finished = group[d.slot]->finished;
    if (d.found_copy) {
      // Without a found copy the rename has already taken the part file away.
      if (auto r = sfs.remove_file(finished.part_path); !r) {
        answer.emplace(std::unexpect, r.error());
        continue;
      }
    }
    if (auto r = sfs.remove_file(finished.meta_path); !r) {
      answer.emplace(std::unexpect, r.error());
      continue;
    }
    // Previews are queued only now, when the rows of the hash they belong to exist.
    if (d.jpeg) {
      in.preview_worker->push_dated(
          qor_media::previews::JpegJob{d.rows.path, d.rows.hash, d.orientation},
          qor_media::previews::kNewest);
    } else if (d.video) {
      queue_video_preview(d.rows.hash, d.rows.path);
    }
    answer.emplace(StoreOutcome{std::move(d.stored)});
  }
}

}  // namespace qor_library::core
