#pragma once
// The pass that keeps the album folders in step with the albums: every
// photo of an album gets an entry in the album's folder, entries of photos
// that left go, folders of deleted albums are emptied and removed, and a
// renamed album's folder moves by one rename, with the index's file rows
// and album link rows following.
//
// The pass keeps no state between runs: the disk and the album link rows
// are the truth, each index change is written at once, and a pass stopped
// or failed part-way is finished by the next one (folders left under a
// parking name are found again through their entries).
//
// Only on a library whose album folders are hard links and with the
// setting on; otherwise the pass touches nothing and reports nothing.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qor/album/folders/entries.hpp"
#include "qor/album/folders/layout.hpp"
#include "qor/album/folders/take_back.hpp"

namespace qor_album::folders {

// Asked before each unit of work; no ends the pass early.
using KeepGoing = std::function<bool()>;

// `albums` in the engine's album order, which decides who keeps a folder
// name that two albums want. Index errors end the pass; file-system
// failures are lines of the report. Logged when done.
Result<AlbumSync> sync_album_folders_while(const Library& library,
                                           std::span<const AlbumFolder> albums,
                                           const KeepGoing& keep_going,
                                           const TakeBackSeams& seams = {});
Result<AlbumSync> sync_album_folders(const Library& library, std::span<const AlbumFolder> albums);

// Folders under "Albums" from before the index (a rebuilt index knows
// none of them) taken back as the albums' folders: a folder that holds
// nothing but second links of photos goes to the album whose wanted folder
// has its name, and its links of that album's photos become the album's
// entries; its other links go. A folder holding anything else is left
// alone. `wanted` and `rows_by_album` are in album order; rows made here
// join `rows_by_album`. Index errors end the step.
Result<void> take_back_old_folders(const Library& library, std::span<const AlbumFolder> albums,
                                   std::span<const std::string> wanted,
                                   std::span<LinkRows> rows_by_album, AlbumSync& report,
                                   const KeepGoing& keep_going, const TakeBackSeams& seams = {});

}  // namespace qor_album::folders
