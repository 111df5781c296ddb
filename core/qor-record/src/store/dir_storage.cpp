// The record folder's writes. Whole files go through `write_new_file`;
// appends write only the new frames, and a failed append is cut back to
// the length it had, so the log never keeps a frame the record did not take.

#include <algorithm>

#include <fmt/format.h>

#include "qor/log/logfile.hpp"
#include "qor/log/store/dir.hpp"

namespace qor_log::store {
namespace {

constexpr std::string_view kForks = "forks";
constexpr std::string_view kMembership = "membership";

// Fields left unset keep their defaults, which suits an author's main log; put_branch fills in the
// start of its line afterwards.
logfile::LogHeader author_header(const FamilyId& family, const DeviceId& author) {
  logfile::LogHeader h;
  h.family = family;
  h.author = author;
  return h;
}

// The name holds author and seq but no hash, so two singles of one place map to the same file.
std::string single_name(const entry::Entry& e) {
  return fmt::format("{}-{}.entry", e.author().text(), e.seq());
}

// The hash in the name lets singles of the same author and seq lie side by side.
std::string other_line_single_name(const entry::Entry& e) {
  return place_name(e.author(), e.seq(), e.hash()) + ".entry";
}

}  // namespace

std::string DirStorage::log_path(const DeviceId& author) const {
  return join(folder_, author.text() + ".log");
}

// Guards append and replace. An author enters the stale set when a failed append could not be cut
// back, and from then on both calls fail before touching the file.
Done DirStorage::refuse_stale(const DeviceId& author) const {
  if (stale_.contains(author)) {
    return std::unexpected(StorageError(
        fmt::format("the log of {} must be read again before it is written", author.short_text())));
  }
  return {};
}

Done DirStorage::append(const FamilyId& family, const DeviceId& author,
                        std::span<const entry::Entry> entries) {
  if (auto r = refuse_stale(author); !r) return r;
  std::vector<std::uint8_t> frames;
  // All frames are encoded up front, so the file is appended to in one call and one failure covers
  // the whole batch.
  for (const auto& e : entries) logfile::append_frame(frames, e);

  const std::string path = log_path(author);
  if (!exists(path)) {
    // Only a batch starting at seq 1 may begin a new log. If the file is gone and the batch starts
    // at seq 5, writing it would leave a log without entries 1 to 4. An empty batch passes and
    // writes a header alone.
    if (!entries.empty() && entries.front().seq() != 1) {
      return std::unexpected(StorageError(fmt::format(
          "the log file of {} is missing; read the log folder again", author.short_text())));
    }
    // Header and frames go out as one whole-file write, so a new log is not first created empty
    // and then appended to.
    const auto header = author_header(family, author).encode();
    std::vector<std::uint8_t> file(header.begin(), header.end());
    file.insert(file.end(), frames.begin(), frames.end());
    return write_new_file(fs_, path, file, false);
  }

  const std::string_view bytes(reinterpret_cast<const char*>(frames.data()), frames.size());
  if (auto written = fs_.append(path, bytes); !written) {
    // When whatever part of the frames reached the file could not be taken
    // back, the next open cuts the torn tail, and until then nobody may
    // write behind it.
    if (!written.error().cut_back) stale_.insert(author);
    // Picks the verb for the error text from the step that failed: op "open" gives "open", op
    // "append" or an error that is not Io gives "append to", and any other op gives "read size
    // of".
    const auto* io = written.error().error.get_if<qor_index::error::IndexError::Io>();
    const std::string_view word = io == nullptr || io->op == "append" ? "append to"
                                  : io->op == "open"                  ? "open"
                                                                      : "read size of";
    return std::unexpected(fs_failure(word, written.error().error));
  }
  return {};
}

// Rewrites the log from the given entries alone; whatever the file held beyond them is gone. A
// stale author is refused here too.
Done DirStorage::replace(const FamilyId& family, const DeviceId& author,
                         std::span<const entry::Entry> entries) {
  if (auto r = refuse_stale(author); !r) return r;
  const auto file = logfile::encode_file(author_header(family, author), entries);
  return write_new_file(fs_, log_path(author), file, true);
}

Done DirStorage::put_branch(const FamilyId& family, const record::LostBranch& branch) {
  const std::string forks = join(folder_, kForks);
  if (auto r = create_folder(fs_, forks); !r) return r;
  // A branch can start in the middle of a chain, so its header records the first seq and the
  // predecessor's hash. A branch without a predecessor stores an all-zero hash.
  logfile::LogHeader h = author_header(family, branch.author);
  h.first_seq = branch.first_seq;
  h.prev = branch.prev.value_or(ids::Hash32{});
  const auto file = logfile::encode_file(h, branch.entries);
  return write_new_file(fs_, join(forks, branch_file_name(branch)), file, true);
}

// One file per author and seq holds the single of that place; a rival
// (same predecessor) replaces it. A single of the same seq on another line
// (after the author's chain forked) is no rival: the record keeps both, so
// the second goes to a file of its own instead of taking the first's.
Done DirStorage::put_single(const FamilyId&, const entry::Entry& e) {
  const std::string membership = join(folder_, kMembership);
  if (auto r = create_folder(fs_, membership); !r) return r;
  const std::string place = join(membership, single_name(e));
  if (exists(place)) {
    // A read failure stops the call, since overwriting a file that could not be read might lose a
    // single of another line.
    auto held = read_file(place);
    if (!held) return std::unexpected(held.error());
    auto kept = entry::Entry::decode(*held);
    // Say the file holds seq 5 after P. A new seq 5 after Q goes to its own file, while one after
    // P overwrites the place. Identical bytes are written again to the same place, and a file that
    // does not decode is overwritten.
    if (kept && !std::ranges::equal(*held, e.bytes()) && kept->prev() != e.prev()) {
      return write_new_file(fs_, join(membership, other_line_single_name(e)), e.bytes(), true);
    }
  }
  return write_new_file(fs_, place, e.bytes(), true);
}

// Looks under both names put_single may have used. Finding neither file counts as success, so a
// repeated drop does no harm.
Done DirStorage::drop_single_file(const entry::Entry& e) {
  const std::string membership = join(folder_, kMembership);
  for (const std::string& name : {single_name(e), other_line_single_name(e)}) {
    const std::string path = join(membership, name);
    if (!exists(path)) continue;
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // The plain name may belong to a rival or to a single of another line; comparing bytes keeps
    // that one from being deleted in place of this entry.
    if (!std::ranges::equal(*bytes, e.bytes())) continue;
    if (auto r = remove_file(fs_, path); !r) return r;
  }
  return {};
}

Done DirStorage::drop_single(const FamilyId&, const entry::Entry& e) { return drop_single_file(e); }

Done DirStorage::set_aside_single(const FamilyId&, const entry::Entry& e) {
  const std::string forks = join(folder_, kForks);
  if (auto r = create_folder(fs_, forks); !r) return r;
  const std::string path = join(forks, place_name(e.author(), e.seq(), e.hash()) + ".entry");
  // The copy in forks is written before the membership file is dropped, so a failure between the
  // two leaves the entry in both folders and not in neither.
  if (auto r = write_new_file(fs_, path, e.bytes(), true); !r) return r;
  return drop_single_file(e);
}

Done DirStorage::put_tag(const FamilyId&, const DeviceId& device, const Tag& tag) {
  const std::string membership = join(folder_, kMembership);
  if (auto r = create_folder(fs_, membership); !r) return r;
  return write_new_file(fs_, tag_file(membership, device, tag), tag_file_bytes(device, tag), true);
}

// Leaves a one-byte file named after the device; writing it again gives the same result.
Done DirStorage::put_tags_checked(const FamilyId&, const DeviceId& device) {
  const std::string membership = join(folder_, kMembership);
  if (auto r = create_folder(fs_, membership); !r) return r;
  static constexpr std::uint8_t kOne[] = {'1'};
  return write_new_file(fs_, join(membership, device.text() + ".tagsdone"), kOne, true);
}

Done DirStorage::set_aside_tag(const FamilyId&, const DeviceId& device, const Tag& tag) {
  const std::string forks = join(folder_, kForks);
  if (auto r = create_folder(fs_, forks); !r) return r;
  // As with singles, the copy in forks comes first, and an error here leaves the membership file
  // where it was.
  if (auto r = write_new_file(fs_, tag_file(forks, device, tag), tag_file_bytes(device, tag), true);
      !r) {
    return r;
  }
  const std::string kept = tag_file(join(folder_, kMembership), device, tag);
  // A tag with no file in membership is no error, so a call that failed at the removal can be
  // repeated.
  if (exists(kept)) return remove_file(fs_, kept);
  return {};
}

// Finds a free name in the bad folder and returns it twice, as a full path for the move and
// relative to the folder for the caller.
Stored<std::pair<std::string, std::string>> DirStorage::bad_target(const SafeFs& fs,
                                                                   const std::string& folder,
                                                                   const std::string& name,
                                                                   const qor_clock::Clock& clock) {
  const std::string bad = join(folder, "bad");
  if (auto r = create_folder(fs, bad); !r) return std::unexpected(r.error());
  std::string chosen = fmt::format("{}.{}", name, clock.wall_ms());
  // With name a.log at 1000 ms the first try is a.log.1000, then a.log.1000.2, then a.log.1000.3.
  // The clock is read anew for each try, so the time part may advance as well.
  for (std::uint64_t n = 2; exists(join(bad, chosen)); ++n) {
    chosen = fmt::format("{}.{}.{}", name, clock.wall_ms(), n);
  }
  return std::pair{join(bad, chosen), "bad/" + chosen};
}

// Returns the relative name, such as bad/a.log.1000, and only once the move has succeeded.
Stored<std::string> DirStorage::move_to_bad(const SafeFs& fs, const std::string& folder,
                                            const std::string& path, const std::string& name,
                                            const qor_clock::Clock& clock) {
  auto target = bad_target(fs, folder, name, clock);
  if (!target) return std::unexpected(target.error());
  if (auto r = move_file(fs, path, target->first); !r) return std::unexpected(r.error());
  return std::move(target->second);
}

}  // namespace qor_log::store
