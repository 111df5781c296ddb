#pragma once
// The Viewer's kept album copies each round: which photos still have to be
// fetched into which kept folders (filling at once what an original here
// can give), which copies are no longer wanted, and how many of those one
// round may remove.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor/library/index/album_links.hpp"
#include "qor/roles/usb/guard.hpp"
#include "qor/roles/viewer_kept/kept.hpp"

namespace qor_roles::viewer_kept {

// A kept folder that wants a photo.
struct KeptDest {
  std::string album;
  std::string folder;
  bool operator==(const KeptDest&) const = default;
};

// One photo wanted as a kept copy.
struct KeptWant {
  Hash32 hash;
  std::string name;
  std::uint64_t size = 0;
  std::vector<KeptDest> dests;
  bool operator==(const KeptWant&) const = default;
};

// One kept album the caller knows: its id, its kept folder under "Albums"
// and its photos.
struct AlbumWish {
  std::string album;
  std::string folder;
  std::vector<Hash32> hashes;
};

struct KeptPlan {
  std::vector<KeptWant> wants;
  // (album, photo) pairs already present as kept copies.
  std::uint64_t present = 0;
  // Kept copies placed from originals already here.
  std::uint64_t filled_here = 0;
  // Sizes of the wants, saturating.
  std::uint64_t fetch_bytes = 0;
  // Photos the catalogue cannot name.
  std::uint64_t missing = 0;
  bool operator==(const KeptPlan&) const = default;
};

// One round's plan of the kept albums: the kept list it was made from, the
// copies to fetch and place, and the (album id, photo) copies no longer
// wanted, in link order.
struct KeptRound {
  Kept kept;
  KeptPlan plan;
  std::vector<std::pair<std::string, Hash32>> unwanted;
};

struct NameAndSize {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const NameAndSize&) const = default;
};

// The library's kept copies as the plan uses them.
class KeptCopies {
 public:
  virtual ~KeptCopies() = default;
  // (album id, photo) pairs present as kept copies.
  virtual Result<std::set<std::pair<std::string, Hash32>>> kept_copies_present() const = 0;
  // From the Viewer's catalogue; none for a photo it cannot name.
  virtual Result<std::optional<NameAndSize>> photo_name_and_size(const Hash32& hash) const = 0;
  // The copies placed from an original already on this computer.
  virtual Result<std::uint64_t> fill_kept_from_here(const KeptWant& want) const = 0;
  // Every kept album link, by album and then path.
  virtual Result<std::vector<qor_library::index::AlbumLinkRow>> kept_links() const = 0;
  // A present original of the photo on this computer.
  virtual Result<std::optional<std::filesystem::path>> original_file(const Hash32& hash) const = 0;
};

Result<KeptPlan> plan_kept(const KeptCopies& library, std::span<const AlbumWish> wishes);

// (album id, photo) of each kept copy no longer wanted whose photo has no
// original here, in link order. A kept album that no wish names keeps all
// its copies.
Result<std::vector<std::pair<std::string, Hash32>>> unwanted_copies(
    const KeptCopies& library, const Kept& kept, std::span<const AlbumWish> wishes);

inline constexpr std::string_view kRemovalGuardFile = "viewer.guard.json";

// The guard over the removal of kept copies, in the library's cache folder.
usb::guard::MassGuard removal_guard(const Library& library);

// The removals one round may make among n kept copies: 5 % of n, at least
// 20 and at most 200.
std::uint64_t removal_cap(std::uint64_t n);

}  // namespace qor_roles::viewer_kept
