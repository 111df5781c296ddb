// The record folder's writes. Whole files go through `write_new_file`;
// appends write only the new frames, and a failed append is cut back to
// the length it had, so the log never keeps a frame the record did not take.
// An append of several entries first leaves a mark of what it is about to
// add, so that a crash half-way is taken back at the next open instead of
// keeping the entries that happened to reach the disk.

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "qor/record/family/store/dir.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/logfile.hpp"
#include "qor/record/formats/logfile/big_endian.hpp"

namespace qor_record::store {
namespace {

constexpr std::string_view kForks = "forks";
constexpr std::string_view kMembership = "membership";

logfile::LogHeader author_header(const FamilyId& family, const DeviceId& author) {
  logfile::LogHeader h;
  h.family = family;
  h.author = author;
  return h;
}

std::string single_name(const entry::Entry& e) {
  return fmt::format("{}-{}.entry", e.author().text(), e.seq());
}

std::string other_line_single_name(const entry::Entry& e) {
  return place_name(e.author(), e.seq(), e.hash()) + ".entry";
}

}  // namespace

std::vector<std::uint8_t> AppendMark::encode() const {
  std::vector<std::uint8_t> out(kSize);
  logfile::put_be(out.data(), old_len, 8);
  logfile::put_be(out.data() + 8, new_len, 8);
  std::ranges::copy(added.bytes, out.begin() + 16);
  return out;
}

std::optional<AppendMark> AppendMark::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  AppendMark m;
  m.old_len = logfile::get_be(bytes.data(), 8);
  m.new_len = logfile::get_be(bytes.data() + 8, 8);
  if (m.new_len < m.old_len) return std::nullopt;
  std::ranges::copy(bytes.subspan(16), m.added.bytes.begin());
  return m;
}

std::vector<std::uint8_t> encode_own_lost(const OwnLostNote& note) {
  std::vector<std::uint8_t> out(24 + 40 * note.reports.size());
  logfile::put_be(out.data(), note.lost.lost_from_seq, 8);
  logfile::put_be(out.data() + 8, note.lost.peer_seq, 8);
  logfile::put_be(out.data() + 16, note.lost.since_ms, 8);
  std::size_t at = 24;
  for (const auto& [peer, seq] : note.reports) {
    std::ranges::copy(peer.bytes, out.begin() + static_cast<std::ptrdiff_t>(at));
    logfile::put_be(out.data() + at + 32, seq, 8);
    at += 40;
  }
  return out;
}

std::optional<OwnLostNote> decode_own_lost(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 24 || (bytes.size() - 24) % 40 != 0) return std::nullopt;
  OwnLostNote note;
  note.lost.lost_from_seq = logfile::get_be(bytes.data(), 8);
  note.lost.peer_seq = logfile::get_be(bytes.data() + 8, 8);
  note.lost.since_ms = logfile::get_be(bytes.data() + 16, 8);
  if (note.lost.lost_from_seq == 0) return std::nullopt;
  for (std::size_t at = 24; at < bytes.size(); at += 40) {
    DeviceId peer;
    std::ranges::copy(bytes.subspan(at, 32), peer.bytes.begin());
    note.reports[peer] = logfile::get_be(bytes.data() + at + 32, 8);
  }
  return note;
}

Done DirStorage::put_own_lost(const FamilyId&, const std::optional<OwnLostNote>& note) {
  const std::string path = join(folder_, kOwnLostFile);
  if (!note) return exists(path) ? remove_file(fs_, path) : Done{};
  return write_new_file(fs_, path, encode_own_lost(*note), true);
}

std::string DirStorage::log_path(const DeviceId& author) const {
  return join(folder_, author.text() + ".log");
}

Done DirStorage::refuse_stale(const DeviceId& author) const {
  if (stale_.contains(author)) {
    return std::unexpected(StorageError(
        fmt::format("the log of {} must be read again before it is written", author.short_text())));
  }
  return {};
}

std::string DirStorage::mark_path(const DeviceId& author) const {
  return join(folder_, author.text() + std::string(kAppendMarkEnding));
}

Done DirStorage::append(const FamilyId& family, const DeviceId& author,
                        std::span<const entry::Entry> entries) {
  if (auto r = refuse_stale(author); !r) return r;
  std::vector<std::uint8_t> frames;
  for (const auto& e : entries) logfile::append_frame(frames, e);

  const std::string path = log_path(author);
  if (!exists(path)) {
    if (!entries.empty() && entries.front().seq() != 1) {
      return std::unexpected(StorageError(fmt::format(
          "the log file of {} is missing; read the log folder again", author.short_text())));
    }
    const auto header = author_header(family, author).encode();
    std::vector<std::uint8_t> file(header.begin(), header.end());
    file.insert(file.end(), frames.begin(), frames.end());
    return write_new_file(fs_, path, file, false);
  }

  // One frame is whole or torn, and a torn tail is cut at the next open;
  // several need the mark.
  const bool marked = entries.size() > 1;
  const std::string mark = mark_path(author);
  if (!marked && exists(mark)) {
    // A mark left by an earlier append measures the log before this one.
    if (auto r = remove_file(fs_, mark); !r) return r;
  }
  if (marked) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(sys_failure("append to", errno));
    const auto old_len = static_cast<std::uint64_t>(st.st_size);
    const AppendMark mark_of{old_len, old_len + frames.size(), crypto::blake3_256(frames)};
    if (auto r = write_new_file(fs_, mark, mark_of.encode(), true); !r) {
      // The mark may be in place all the same (only the folder's flush
      // failed); the log did not change, so it must not stay.
      (void)fs_.remove_file(mark);
      const auto cause = r.error().cause();
      return std::unexpected(cause ? sys_failure("append to", cause.value())
                                   : StorageError(fmt::format("append to: {}", r.error().text())));
    }
  }

  const std::string_view bytes(reinterpret_cast<const char*>(frames.data()), frames.size());
  auto written = fs_.append(path, bytes);
  // A mark left behind after a whole append or a clean failure is
  // harmless: the next open finds the whole append (and keeps it) or the
  // old length (and has nothing to cut). After a failure that could not be
  // cut back it stays, so that the next open takes back every frame of it.
  if (marked && (written || written.error().cut_back)) (void)fs_.remove_file(mark);
  if (!written) {
    // When whatever part of the frames reached the file could not be taken
    // back, the next open cuts the torn tail, and until then nobody may
    // write behind it.
    if (!written.error().cut_back) stale_.insert(author);
    const auto* io = written.error().error.get_if<qor_files::error::IndexError::Io>();
    const std::string_view word = io == nullptr || io->op == "append" ? "append to"
                                  : io->op == "open"                  ? "open"
                                                                      : "read size of";
    return std::unexpected(fs_failure(word, written.error().error));
  }
  return {};
}

Done DirStorage::replace(const FamilyId& family, const DeviceId& author,
                         std::span<const entry::Entry> entries) {
  if (auto r = refuse_stale(author); !r) return r;
  // A mark measures the log as it was: against a new log it could cut good
  // entries.
  if (exists(mark_path(author))) {
    if (auto r = remove_file(fs_, mark_path(author)); !r) return r;
  }
  const auto file = logfile::encode_file(author_header(family, author), entries);
  return write_new_file(fs_, log_path(author), file, true);
}

Done DirStorage::put_branch(const FamilyId& family, const record::LostBranch& branch) {
  const std::string forks = join(folder_, kForks);
  if (auto r = create_folder(fs_, forks); !r) return r;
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
    auto held = read_file(place);
    if (!held) return std::unexpected(held.error());
    auto kept = entry::Entry::decode(*held);
    if (kept && !std::ranges::equal(*held, e.bytes()) && kept->prev() != e.prev()) {
      return write_new_file(fs_, join(membership, other_line_single_name(e)), e.bytes(), true);
    }
  }
  return write_new_file(fs_, place, e.bytes(), true);
}

Done DirStorage::drop_single_file(const entry::Entry& e) {
  const std::string membership = join(folder_, kMembership);
  for (const std::string& name : {single_name(e), other_line_single_name(e)}) {
    const std::string path = join(membership, name);
    if (!exists(path)) continue;
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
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
  if (auto r = write_new_file(fs_, path, e.bytes(), true); !r) return r;
  return drop_single_file(e);
}

Done DirStorage::put_tag(const FamilyId&, const DeviceId& device, const Tag& tag) {
  const std::string membership = join(folder_, kMembership);
  if (auto r = create_folder(fs_, membership); !r) return r;
  return write_new_file(fs_, tag_file(membership, device, tag), tag_file_bytes(device, tag), true);
}

Done DirStorage::put_tags_checked(const FamilyId&, const DeviceId& device) {
  const std::string membership = join(folder_, kMembership);
  if (auto r = create_folder(fs_, membership); !r) return r;
  static constexpr std::uint8_t kOne[] = {'1'};
  return write_new_file(fs_, join(membership, device.text() + ".tagsdone"), kOne, true);
}

Done DirStorage::set_aside_tag(const FamilyId&, const DeviceId& device, const Tag& tag) {
  const std::string forks = join(folder_, kForks);
  if (auto r = create_folder(fs_, forks); !r) return r;
  if (auto r = write_new_file(fs_, tag_file(forks, device, tag), tag_file_bytes(device, tag), true);
      !r) {
    return r;
  }
  const std::string kept = tag_file(join(folder_, kMembership), device, tag);
  if (exists(kept)) return remove_file(fs_, kept);
  return {};
}

Stored<std::pair<std::string, std::string>> DirStorage::bad_target(const SafeFs& fs,
                                                                   const std::string& folder,
                                                                   const std::string& name,
                                                                   const qor_clock::Clock& clock) {
  const std::string bad = join(folder, "bad");
  if (auto r = create_folder(fs, bad); !r) return std::unexpected(r.error());
  std::string chosen = fmt::format("{}.{}", name, clock.wall_ms());
  for (std::uint64_t n = 2; exists(join(bad, chosen)); ++n) {
    chosen = fmt::format("{}.{}.{}", name, clock.wall_ms(), n);
  }
  return std::pair{join(bad, chosen), "bad/" + chosen};
}

Stored<std::string> DirStorage::move_to_bad(const SafeFs& fs, const std::string& folder,
                                            const std::string& path, const std::string& name,
                                            const qor_clock::Clock& clock) {
  auto target = bad_target(fs, folder, name, clock);
  if (!target) return std::unexpected(target.error());
  if (auto r = move_file(fs, path, target->first); !r) return std::unexpected(r.error());
  return std::move(target->second);
}

}  // namespace qor_record::store
