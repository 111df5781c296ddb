/*
 * Keeps the trash of a Mirror: files taken off it are renamed into one folder per local day below
 * .qor/trash, and each day's trash.json records where its files came from. move_in adds a file
 * with its record, list and restore look the records up again, and expire deletes what has stayed
 * longer than trash_days. A record is only a claim, so those three check both of its paths and
 * probe the file on disk through Beneath before they use it. read_day and write_day load and
 * rewrite a day's whole list, so calls that change the trash must not overlap.
 */
#include "qor/roles/usb/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "qor/applog/event.hpp"
#include "qor/files/file_stat.hpp"
#include "qor/library/names/names.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/json_members.hpp"
#include "qor/roles/usb/drive_fs.hpp"
#include "qor/roles/usb/fs_rules.hpp"
#include "qor/roles/usb/versioned.hpp"
#include "qor/text/utf8.hpp"

namespace qor_roles::usb::trash {

namespace fs = std::filesystem;
using qor_library::qordir::JsonMembers;

namespace {

constexpr std::string_view kTarget = "qor_roles::usb";
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kTrashRel = ".qor/trash";

std::error_code sys(int e) { return {e, std::generic_category()}; }

// The sat_ helpers stop at the end of the range instead of wrapping, so a huge trash_days means
// "not due yet" and not a moment in the past. An addition overflows only when both signs agree, so
// the sign of b alone tells which end was passed.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Subtracting a negative number moves upwards: kI64Max minus -1 ends at kI64Max.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kI64Min : kI64Max;
  return r;
}
std::uint64_t sat_add_u(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}
std::uint64_t sat_mul_u(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}
// Brings an unsigned day count into the signed range; a plain cast would turn values above kI64Max
// negative and make every day folder look overdue.
std::int64_t capped(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

std::string day_rel(std::string_view day_name) {
  return std::string(kTrashRel) + "/" + std::string(day_name);
}

// Splits at the last "/": (folder part, file name).
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
  const auto cut = rel.rfind('/');
  if (cut == std::string_view::npos) return {{}, rel};
  return {rel.substr(0, cut), rel.substr(cut + 1)};
}

// An empty side adds no slash. A file at the top of the Mirror has an empty folder part, and a
// trailing or leading slash would make an empty part, which is_safe_rel refuses.
std::string joined(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

// Paths below one Mirror root, resolved without following any link.
class Beneath {
 public:
  // The root itself may be reached through a link; only the steps below it may not. If it cannot
  // be opened, root_ stays unset and the methods test for that: probe then says missing and
  // is_folder says false.
  explicit Beneath(const fs::path& root) {
    const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) root_ = drive_fs::Fd(fd);
  }

  enum class At : std::uint8_t { regular, missing, other, crosses_link };
  struct Probe {
    At at = At::missing;
    struct stat st {};
  };

  // O_PATH opens the entry without reading it, so a pipe does not block and a file without read
  // permission can still be examined. st is filled in only when fstat succeeds, so callers look at
  // it after At::regular.
  Probe probe(std::string_view rel) const {
    Probe p;
    if (root_.get() < 0) return p;
    auto fd = drive_fs::open_beneath(root_.get(), std::string(rel), O_PATH | O_NOFOLLOW);
    if (!fd) {
      if (fd.error() == std::errc::no_such_file_or_directory) return p;
      // A link, another mounted device or a plain file in the middle of the path all count as
      // crosses_link, which expire treats differently from missing: it keeps such a record.
      if (fd.error() == std::errc::too_many_symbolic_link_levels ||
          fd.error() == std::errc::cross_device_link || fd.error() == std::errc::not_a_directory) {
        p.at = At::crosses_link;
        return p;
      }
      p.at = At::other;
      return p;
    }
    if (::fstat(fd->get(), &p.st) != 0) {
      p.at = At::other;
      return p;
    }
    // With O_PATH and O_NOFOLLOW a link in the last place can open as the link itself, so the mode
    // has to be checked for it as well.
    p.at = S_ISREG(p.st.st_mode)   ? At::regular
           : S_ISLNK(p.st.st_mode) ? At::crosses_link
                                   : At::other;
    return p;
  }

  // Whether `rel` is a real folder reached without a link ("" is the root).
  bool is_folder(std::string_view rel) const {
    if (root_.get() < 0) return false;
    if (rel.empty()) return true;
    return drive_fs::open_beneath(root_.get(), std::string(rel), O_PATH | O_DIRECTORY | O_NOFOLLOW)
        .has_value();
  }

  // Makes the folder `rel` and its missing parents, none of them through a
  // link.
  Result<void> make_folder(const qor_files::SafeFs& fs, const fs::path& root,
                           std::string_view rel) const {
    // Works from the top down: for "2024/trip" it handles "2024" and then "2024/trip". An empty
    // rel makes nothing and succeeds.
    std::size_t from = 0;
    while (from <= rel.size() && !rel.empty()) {
      const auto cut = rel.find('/', from);
      const std::string_view prefix = rel.substr(0, cut);
      if (!is_folder(prefix)) {
        const fs::path path = join_rel(root, prefix);
        struct stat st {};
        // Something is already there but is_folder refused it, for instance a link or a plain
        // file. It is left as it is and reported, since creating folders by path could otherwise
        // go through the link.
        if (::lstat(path.c_str(), &st) == 0)
          return std::unexpected(IndexError::io("create folder", path, sys(ELOOP)));
        if (auto r = fs.create_dir_all(path); !r) return r;
        // Looks again after creating, because create_dir_all works on a plain path and the entry
        // may have been exchanged in between.
        if (!is_folder(prefix))
          return std::unexpected(IndexError::io("create folder", path, sys(ELOOP)));
      }
      if (cut == std::string_view::npos) break;
      from = cut + 1;
    }
    return {};
  }

 private:
  drive_fs::Fd root_;
};

// For nullopt, list and restore pass the item over but its record stays in trash.json. expire does
// not look at the hash, so such an item still ages out.
std::optional<Hash32> parse_hash(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  auto h = Hash32::from_str(text);
  if (!h) return std::nullopt;
  return *h;
}

// Both paths count: the stored one picks the file that is renamed or deleted inside the day
// folder, and path picks the place in the Mirror where restore puts it.
bool item_safe(const TrashItem& item) {
  return is_safe_rel(item.path) && is_safe_rel(item.stored_or_path());
}

// The last pass's times from mirror.json, when it can be read.
std::optional<LastPass> last_pass_of(const DriveLayout& layout) {
  auto m = read_mirror_json(layout);
  if (!m || !*m) return std::nullopt;
  return (*m)->last_pass;
}

}  // namespace

// ---- trash.json ----

std::optional<TrashFile> TrashFile::from_json(const nlohmann::json& value) {
  JsonMembers m(value);
  if (!m.ok()) return std::nullopt;
  TrashFile f;
  // A document without "items" is an empty list, but "items" of another type makes the whole
  // document unreadable.
  if (const auto* items = m.find("items")) {
    if (!items->is_array()) return std::nullopt;
    f.items.reserve(items->size());
    for (const auto& v : *items) {
      JsonMembers im(v);
      TrashItem item;
      item.path = im.text("path");
      item.hash = im.text("hash");
      item.reason = im.text("reason");
      item.moved_ms = im.u64("moved_ms");
      item.stored = im.opt_text("stored");
      // One item that does not read rejects the whole list instead of dropping out alone;
      // otherwise the next write_day would lose its record without a word.
      if (!im.ok()) return std::nullopt;
      f.items.push_back(std::move(item));
    }
  }
  return f;
}

void to_json(nlohmann::ordered_json& out, const TrashFile& file) {
  out = nlohmann::ordered_json::object();
  out["v"] = qor_library::qordir::kDocVersion;
  auto items = nlohmann::ordered_json::array();
  for (const auto& i : file.items) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["path"] = i.path;
    e["hash"] = i.hash;
    e["reason"] = i.reason;
    e["moved_ms"] = i.moved_ms;
    // Left out when the file lies in the day folder under its original path; stored_or_path then
    // falls back to path.
    if (i.stored) e["stored"] = *i.stored;
    items.push_back(std::move(e));
  }
  out["items"] = std::move(items);
}

Result<TrashFile> parse_trash_file(std::string_view bytes, const fs::path& path) {
  return parse_versioned<TrashFile>(bytes, path);
}

// ---- free functions ----

bool is_safe_rel(std::string_view rel) {
  // Each part between slashes is checked alone. "2024/a.jpg" passes; "/a", "a//b" and "a/" fail on
  // an empty part, "../a" on its first part and "C:/x" on the colon.
  if (rel.empty()) return false;
  std::size_t from = 0;
  for (;;) {
    const auto cut = rel.find('/', from);
    const std::string_view part =
        rel.substr(from, cut == std::string_view::npos ? rel.npos : cut - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.find_first_of(":\\") != std::string_view::npos) return false;
    if (cut == std::string_view::npos) return true;
    from = cut + 1;
  }
}

fs::path join_rel(const fs::path& base, std::string_view rel) {
  fs::path out = base;
  std::size_t from = 0;
  while (from <= rel.size() && !rel.empty()) {
    const auto cut = rel.find('/', from);
    const std::string_view part =
        rel.substr(from, cut == std::string_view::npos ? rel.npos : cut - from);
    // Appending part by part keeps the result below base: fs::path would drop base if "/a" were
    // appended whole, while here it gives base/a. A ".." is not filtered, so paths read from a
    // record go through item_safe first.
    if (!part.empty()) out /= std::string(part);
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return out;
}

// A candidate counts as free only when lstat fails with ENOENT. A dangling link is therefore
// taken, and so is a name that cannot be examined. The result can differ from name even without a
// clash, because the name is cleaned first.
std::optional<std::string> free_name(const fs::path& folder, std::string_view name) {
  const auto clean = qor_library::names::FileName::clean(name);
  return clean.first_free([&](std::string_view candidate) {
    struct stat st {};
    return ::lstat((folder / std::string(candidate)).c_str(), &st) != 0 && errno == ENOENT;
  });
}

// Goes upwards from the file's folder: for "2024/trip/a.jpg" it tries "2024/trip" and then "2024",
// but not base itself. A prefix that is reached through a link is passed over.
void remove_empty_parents(const qor_files::SafeFs& fs, const fs::path& base, std::string_view rel) {
  const Beneath beneath(base);
  std::string_view prefix = rel;
  for (;;) {
    const auto cut = prefix.rfind('/');
    if (cut == std::string_view::npos) return;
    prefix = prefix.substr(0, cut);
    if (prefix.empty()) return;
    if (beneath.is_folder(prefix)) fs.remove_empty_dir(join_rel(base, prefix));
  }
}

Result<void> make_folder_beneath(const qor_files::SafeFs& fs, const fs::path& root,
                                 std::string_view rel) {
  const Beneath beneath(root);
  // The root must exist beforehand. Otherwise creating the first folder by its full path could
  // make the root too, for example on a bare mount point.
  if (!beneath.is_folder(""))
    return std::unexpected(IndexError::io("create folder", root, sys(ENOENT)));
  return beneath.make_folder(fs, root, rel);
}

std::optional<struct stat> regular_beneath(const fs::path& root, std::string_view rel) {
  const Beneath beneath(root);
  auto p = beneath.probe(rel);
  if (p.at != Beneath::At::regular) return std::nullopt;
  return p.st;
}

// ---- the trash ----

std::int64_t DriveTrash::delete_after_ms(std::int64_t day) const {
  const std::int64_t keep = capped(env_.trash_days);
  const std::int64_t a = sat_mul(sat_add(sat_add(day, keep), 1), kDayMs);
  const std::int64_t b = sat_sub(a, sat_mul(env_.offset(a), 60'000));
  return std::max<std::int64_t>(b, 0);
}

// Returns the day folders oldest first. A missing trash, or one reached through a link, gives an
// empty list and no error, and entries whose names are not days are ignored.
std::vector<Day> DriveTrash::days() const {
  std::vector<Day> out;
  const Beneath beneath(layout_.root);
  if (!beneath.is_folder(kTrashRel)) return out;
  DIR* dir = ::opendir(layout_.trash.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type in readdir, so it is asked for here; without
    // following links, so that a link to a folder is not taken for a day.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir || !qor_text::is_valid_utf8(name)) continue;
    const auto day = parse_day(name);
    if (!day) continue;
    out.push_back({std::string(name), *day, layout_.trash / std::string(name)});
  }
  ::closedir(dir);
  std::ranges::stable_sort(out, {}, &Day::day);
  return out;
}

// A day without trash.json reads as an empty list. A file that cannot be read or parsed is renamed
// out of the way and also gives an empty list, so even list can change the drive. An error comes
// back only when the root cannot be opened or that rename fails.
std::expected<TrashFile, MirrorError> DriveTrash::read_day(const fs::path& day_folder) const {
  const fs::path file = day_folder / "trash.json";
  const std::string rel = day_rel(day_folder.filename().string()) + "/trash.json";
  Result<TrashFile> parsed = TrashFile{};
  {
    const int root = ::open(layout_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Returned at once, because an unreachable root says nothing about the state of trash.json and
    // must not lead to putting it aside.
    if (root < 0) return std::unexpected(MirrorError(IndexError::io("read", file, sys(errno))));
    const drive_fs::Fd root_fd(root);
    auto fd = drive_fs::open_regular_beneath(root_fd.get(), rel);
    if (!fd) {
      if (fd.error() == std::errc::no_such_file_or_directory) return TrashFile{};
      parsed = std::unexpected(IndexError::io("read", file, fd.error()));
    } else {
      auto bytes = drive_fs::read_all(fd->get(), kTrashFileLimit);
      if (!bytes)
        parsed = std::unexpected(IndexError::io("read", file, bytes.error()));
      else
        parsed = parse_trash_file(*bytes, file);
    }
  }
  if (parsed) return std::move(*parsed);
  // The time in the name, together with a rename that does not replace, keeps earlier files that
  // were put aside.
  const fs::path aside = day_folder / ("trash.json.unreadable-" + std::to_string(env_.now_ms()));
  if (auto r = env_.fs.rename_no_replace(file, aside); !r)
    return std::unexpected(MirrorError(r.error()));
  qor_applog::warn(kTarget, "usb mirror: a damaged trash.json was put aside");
  return TrashFile{};
}

// An empty list is not written: trash.json goes, and then the day folder if nothing else is in it.
// Callers remove the item's own empty subfolders first, as they would keep the day folder from
// being empty.
std::expected<void, MirrorError> DriveTrash::write_day(const fs::path& day_folder,
                                                       const TrashFile& file) const {
  const fs::path path = day_folder / "trash.json";
  if (!file.items.empty()) {
    if (auto r = env_.fs.write_json(path, file); !r) return std::unexpected(MirrorError(r.error()));
    return {};
  }
  if (auto r = env_.fs.remove_file(path); !r) return std::unexpected(MirrorError(r.error()));
  env_.fs.remove_empty_dir(day_folder);
  return {};
}

std::vector<TrashEntry> DriveTrash::list() const {
  std::vector<TrashEntry> out;
  const Beneath beneath(layout_.root);
  for (const auto& day : days()) {
    const std::int64_t after = delete_after_ms(day.day);
    auto file = read_day(day.folder);
    // A day that fails to read is left out here, while expire and restore stop with its error.
    if (!file) continue;
    for (const auto& item : file->items) {
      const auto hash = parse_hash(item.hash);
      if (!hash || !item_safe(item)) continue;
      // The record alone is not enough: an item whose file has gone, or is no regular file, is not
      // shown.
      const auto p = beneath.probe(joined(day_rel(day.name), item.stored_or_path()));
      if (p.at != Beneath::At::regular) continue;
      out.push_back({item.path, *hash, item.moved_ms, after,
                     static_cast<std::uint64_t>(p.st.st_size), item.reason == "changed"});
    }
  }
  std::ranges::sort(out, [](const TrashEntry& a, const TrashEntry& b) {
    if (a.moved_ms != b.moved_ms) return a.moved_ms > b.moved_ms;
    return a.path < b.path;
  });
  return out;
}

// Costs as much as list, with a probe for each usable record.
std::size_t DriveTrash::count() const { return list().size(); }

// Returns the number of days from which files were deleted and the number of files. It first finds
// the newest time on record, and with a clock behind that time it deletes nothing, since ages
// would be wrong.
std::expected<std::pair<std::uint64_t, std::uint64_t>, MirrorError> DriveTrash::expire() const {
  const std::uint64_t now = env_.now_ms();
  std::uint64_t latest = 0;
  if (auto pass = last_pass_of(layout_)) latest = std::max(pass->started_ms, pass->finished_ms);
  for (const auto& day : days()) {
    auto file = read_day(day.folder);
    if (!file) return std::unexpected(file.error());
    for (const auto& item : file->items) latest = std::max(latest, item.moved_ms);
  }
  if (now < latest) {
    qor_applog::warn(kTarget,
                     "usb mirror: the clock reads earlier than the drive's records; the trash is "
                     "not emptied");
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  }
  const std::int64_t today = env::local_day(now, env_.offset);
  const std::int64_t keep = capped(env_.trash_days);
  const std::uint64_t retention = sat_mul_u(env_.trash_days, static_cast<std::uint64_t>(kDayMs));
  const Beneath beneath(layout_.root);
  std::uint64_t days_done = 0, files_done = 0;
  for (const auto& day : days()) {
    // With 30 days to keep, the folder of day 10 comes up on day 41, as 41 - 10 = 31 is more than
    // 30. This agrees with delete_after_ms.
    if (!(sat_sub(today, day.day) > keep)) continue;
    auto file = read_day(day.folder);
    if (!file) return std::unexpected(file.error());
    std::vector<TrashItem> kept;
    std::uint64_t deleted = 0;
    for (auto& item : file->items) {
      // The item's own age must have passed too. move_in can file an item under a day other than
      // that of its moved_ms, so the folder's day does not prove the age.
      const bool due = item_safe(item) && now >= sat_add_u(item.moved_ms, retention);
      const auto p =
          due ? beneath.probe(joined(day_rel(day.name), item.stored_or_path())) : Beneath::Probe{};
      // A path through a link is left alone like an unsafe one.
      if (!due || p.at == Beneath::At::crosses_link) {
        kept.push_back(std::move(item));
        continue;
      }
      // If the file is already missing, only the record goes and nothing is counted. That also
      // lets a run that stopped after deleting some files finish on the next call.
      if (p.at == Beneath::At::regular) {
        if (auto r = env_.fs.remove_file(join_rel(day.folder, item.stored_or_path())); !r)
          return std::unexpected(MirrorError(r.error()));
        ++deleted;
      }
      remove_empty_parents(env_.fs, day.folder, item.stored_or_path());
    }
    // Written once per day, after its files are gone. If an earlier step returns an error,
    // trash.json still holds the old list.
    file->items = std::move(kept);
    if (auto w = write_day(day.folder, *file); !w) return std::unexpected(w.error());
    files_done += deleted;
    if (deleted > 0) ++days_done;
  }
  return std::pair{days_done, files_done};
}

// The record is written before the file is renamed. A stop in between leaves a record without a
// file, which list and restore skip, and not a file in the trash that no record names.
std::expected<void, MirrorError> DriveTrash::move_in(std::string_view rel, const Hash32& hash,
                                                     bool changed) const {
  const Beneath beneath(layout_.root);
  if (!is_safe_rel(rel) || beneath.probe(rel).at != Beneath::At::regular)
    return std::unexpected(MirrorError::not_found("the file to put into the trash"));
  const std::uint64_t now = env_.now_ms();
  std::int64_t target_day = env::local_day(now, env_.offset);
  // The target is never earlier than the newest day folder or the day of the last pass. If the
  // clock has gone back to day 5 and a folder for day 9 exists, the file goes into day 9 and does
  // not come up for deletion too early.
  for (const auto& d : days()) target_day = std::max(target_day, d.day);
  if (auto pass = last_pass_of(layout_))
    target_day = std::max(target_day, env::local_day(pass->finished_ms, env_.offset));

  const std::string day_name = day_text(target_day);
  const fs::path day_folder = layout_.trash / day_name;
  const auto [folder_part, file_name] = split_last(rel);
  if (auto r = beneath.make_folder(env_.fs, layout_.root, joined(day_rel(day_name), folder_part));
      !r)
    return std::unexpected(MirrorError(r.error()));
  const fs::path target_folder = join_rel(day_folder, folder_part);
  const auto name = free_name(target_folder, file_name);
  if (!name) return std::unexpected(MirrorError(IndexError::names_exhausted()));

  TrashItem item;
  item.path = std::string(rel);
  item.hash = hash.text();
  item.reason = changed ? "changed" : "removed";
  item.moved_ms = now;
  // stored is relative to the day folder and set only if the name had to change. path keeps the
  // original name, which restore aims for.
  if (*name != file_name) item.stored = joined(folder_part, *name);

  auto file = read_day(day_folder);
  if (!file) return std::unexpected(file.error());
  file->items.push_back(item);
  if (auto r = beneath.make_folder(env_.fs, layout_.root, day_rel(day_name)); !r)
    return std::unexpected(MirrorError(r.error()));
  if (auto w = write_day(day_folder, *file); !w) return std::unexpected(w.error());

  if (auto r = env_.fs.rename_no_replace(join_rel(layout_.root, rel), target_folder / *name); !r) {
    // The file did not move, so its record is taken back out. The rename error is what gets
    // returned, whatever becomes of this second write.
    file->items.pop_back();
    (void)write_day(day_folder, *file);
    return std::unexpected(MirrorError(r.error()));
  }
  remove_empty_parents(env_.fs, layout_.root, rel);
  return {};
}

// Handles the hashes one after another and reads the days afresh for each, so a hash given twice
// brings back two copies if the trash holds two. An error ends the call without a report, though
// files restored before it stay restored.
std::expected<RestoreReport, MirrorError> DriveTrash::restore(std::span<const Hash32> hashes,
                                                              DriveIndex& index) const {
  RestoreReport report;
  const Beneath beneath(layout_.root);
  for (const Hash32& wanted : hashes) {
    struct Found {
      Day day;
      std::size_t position;
      TrashItem item;
    };
    std::optional<Found> best;
    for (const auto& day : days()) {
      auto file = read_day(day.folder);
      if (!file) return std::unexpected(file.error());
      for (std::size_t i = 0; i < file->items.size(); ++i) {
        const auto& item = file->items[i];
        const auto h = parse_hash(item.hash);
        if (!h || *h != wanted || !item_safe(item)) continue;
        if (beneath.probe(joined(day_rel(day.name), item.stored_or_path())).at !=
            Beneath::At::regular)
          continue;
        // The newest copy wins. On equal times the later one met wins, which is the one in the
        // later day or further down the list.
        if (!best || item.moved_ms >= best->item.moved_ms) best = Found{day, i, item};
      }
    }
    if (!best) {
      report.not_found.push_back(wanted);
      continue;
    }
    // Both parts are views into best->item.path, so best must stay unchanged while they are in
    // use.
    const auto [folder_part, file_name] = split_last(best->item.path);
    if (auto r = beneath.make_folder(env_.fs, layout_.root, folder_part); !r)
      return std::unexpected(MirrorError(r.error()));
    const fs::path target_folder = join_rel(layout_.root, folder_part);
    // If the old place is taken again, the file comes back under a free name and the newer file is
    // not overwritten.
    const auto name = free_name(target_folder, file_name);
    if (!name) return std::unexpected(MirrorError(IndexError::names_exhausted()));
    const fs::path from = join_rel(best->day.folder, best->item.stored_or_path());
    if (auto r = env_.fs.rename_no_replace(from, target_folder / *name); !r)
      return std::unexpected(MirrorError(r.error()));
    const std::string restored_path = joined(folder_part, *name);
    const auto p = beneath.probe(restored_path);
    if (p.at == Beneath::At::regular) {
      // Size and time come from the file on disk after the rename, because a trash record holds
      // neither.
      const auto st = qor_files::FileStat::of(p.st);
      index.insert(restored_path, DriveFile{wanted, st.len, st.modified_ms});
    }
    auto file = read_day(best->day.folder);
    if (!file) return std::unexpected(file.error());
    // The position comes from the earlier read. If trash.json was put aside since then, the list
    // is empty and there is nothing to erase.
    if (best->position < file->items.size())
      file->items.erase(file->items.begin() + static_cast<std::ptrdiff_t>(best->position));
    remove_empty_parents(env_.fs, best->day.folder, best->item.stored_or_path());
    if (auto w = write_day(best->day.folder, *file); !w) return std::unexpected(w.error());
    report.restored.push_back({restored_path, wanted});
  }
  return report;
}

}  // namespace qor_roles::usb::trash
