/*
 * Finds the Exif item in a "meta" box and makes its extents readable as one source. find_exif_item
 * takes the item's ID from "iinf", has locate look it up in "iloc" and attaches the "idat" payload
 * if there is one. item_source then checks the extents against their container and builds either
 * an ExtentSource over the file or an independent copy of the "idat" bytes. ExtentSource relies on
 * those checks, so it should be built only from extents that passed them.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "endian.hpp"
#include "exif_sources.hpp"
#include "qor/media/metadata/bmff.hpp"

namespace qor_media::metadata::exif {
namespace {

// A cursor over one box payload that refuses to read past it.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  bool ok() const { return ok_; }
  std::uint64_t take(std::size_t width) {
    // Failure sticks: after one short read, later calls return 0 too, so a caller can take several
    // fields and test ok() once. at_ never passes the end, so the subtraction cannot wrap.
    if (!ok_ || b_.size() - at_ < width) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    // Width 0 gives 0 and moves nothing, which is how locate reads fields whose size is 0. Widths
    // above 8 would push the first bytes out of v.
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | b_[at_ + i];
    at_ += width;
    return v;
  }
  std::span<const std::uint8_t> rest() const { return b_.subspan(at_); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The ID of the first "infe" entry of type "Exif".
std::optional<std::uint32_t> exif_item_id(std::span<const std::uint8_t> iinf) {
  Cursor c(iinf);
  const auto version = c.take(1);
  c.take(3);
  c.take(version == 0 ? 2 : 4);  // the entry count: the boxes themselves tell
  if (!c.ok()) return std::nullopt;
  for (const auto& infe : each_box(c.rest())) {
    if (!infe.is("infe")) continue;
    Cursor e(infe.payload);
    const auto v = e.take(1);
    e.take(3);
    // A payload too short for its version byte reads as 0 and is skipped here as well.
    if (v < 2) continue;  // no item type before version 2
    const auto id = e.take(v == 2 ? 2 : 4);
    e.take(2);
    const auto type = e.take(4);
    if (e.ok() && type == 0x45786966) return static_cast<std::uint32_t>(id);  // "Exif"
  }
  return std::nullopt;
}

// Entries carry no length of their own, so those before the wanted one must be read field by field
// to reach it.
std::optional<ItemLocation> locate(std::span<const std::uint8_t> iloc, std::uint32_t want) {
  Cursor c(iloc);
  const auto version = c.take(1);
  c.take(3);
  if (!c.ok() || version > 2) return std::nullopt;
  const auto sizes = c.take(2);
  // Four sizes of 4 bits each: 0x4480 means 4-byte offsets, 4-byte lengths, 8-byte bases and no
  // index. Version 0 has no index field, so its lowest bits are ignored.
  const std::size_t offset_size = sizes >> 12 & 15, length_size = sizes >> 8 & 15,
                    base_size = sizes >> 4 & 15, index_size = version >= 1 ? (sizes & 15) : 0;
  for (const std::size_t s : {offset_size, length_size, base_size, index_size}) {
    if (s != 0 && s != 4 && s != 8) return std::nullopt;
  }
  const auto count = c.take(version < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < count && c.ok(); ++i) {
    const auto id = c.take(version < 2 ? 2 : 4);
    ItemLocation item;
    // Version 0 lacks this field; method then stays 0, offsets in the file.
    if (version >= 1) item.method = static_cast<std::uint8_t>(c.take(2) & 15);
    c.take(2);  // data reference index
    const auto base = c.take(base_size);
    const auto extents = c.take(2);
    // The cap holds for the wanted item only; extents of other items are read past without being
    // stored.
    if (id == want && extents > max_extents) return std::nullopt;
    for (std::uint64_t e = 0; e < extents && c.ok(); ++e) {
      c.take(index_size);
      const auto off = c.take(offset_size);
      const auto len = c.take(length_size);
      if (off > std::numeric_limits<std::uint64_t>::max() - base) return std::nullopt;
      if (id == want) item.extents.emplace_back(base + off, len);
    }
    // A take that failed inside the loop returned 0 and may have been stored as an extent; leaving
    // here keeps such an entry from being used.
    if (!c.ok()) return std::nullopt;
    if (id == want) {
      if (item.method > 1 || item.extents.empty()) return std::nullopt;
      return item;
    }
  }
  return std::nullopt;
}

// Extents of a file read as one run of bytes.
class ExtentSource final : public ByteSource {
 public:
  ExtentSource(ByteSource& file, std::vector<std::pair<std::uint64_t, std::uint64_t>> extents)
      : file_(file), extents_(std::move(extents)) {
    for (const auto& e : extents_) size_ += e.second;
  }
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (!holds(offset, out.size())) return false;
    for (const auto& [start, length] : extents_) {
      if (out.empty()) return true;
      // Whole extents are skipped until offset falls inside one; the extents after it are read
      // from their start. With extents of 10 and 20 bytes, 8 bytes at offset 6 are 4 from the
      // first and 4 from the second.
      if (offset >= length) {
        offset -= length;
        continue;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, out.size()));
      if (!file_.read(start + offset, out.first(n))) return false;
      out = out.subspan(n);
      offset = 0;
    }
    return out.empty();
  }
  std::optional<std::span<const std::uint8_t>> view(std::uint64_t, std::uint64_t) override {
    // Extents need not touch each other, so no single view is offered and Slice::load falls back
    // to a copy.
    return std::nullopt;
  }

 private:
  ByteSource& file_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents_;
  std::uint64_t size_ = 0;
};

// Bytes copied out of a box, with the source that reads them.
class OwnedSource final : public ByteSource {
 public:
  explicit OwnedSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)), mem_(bytes_) {}
  std::uint64_t size() const override { return mem_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return mem_.read(offset, out);
  }
  std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset,
                                                    std::uint64_t length) override {
    return mem_.view(offset, length);
  }

 private:
  // Must stay declared before mem_, which looks into it: members are initialised in declaration
  // order.
  std::vector<std::uint8_t> bytes_;
  MemorySource mem_;
};

}  // namespace

std::optional<ItemLocation> find_exif_item(std::span<const std::uint8_t> meta) {
  const auto children = each_box(meta);
  std::optional<std::uint32_t> id;
  for (const auto& b : children) {
    if (b.is("iinf")) {
      // Only the first "iinf" counts, even if it names no Exif item.
      id = exif_item_id(b.payload);
      break;
    }
  }
  if (!id) return std::nullopt;
  for (const auto& b : children) {
    if (!b.is("iloc")) continue;
    auto item = locate(b.payload, *id);
    if (!item) return std::nullopt;
    for (const auto& d : children) {
      if (d.is("idat")) {
        item->idat = d.payload;
        break;
      }
    }
    return item;
  }
  return std::nullopt;
}

std::shared_ptr<ByteSource> item_source(ByteSource& file, const ItemLocation& item) {
  const ByteSource* container = &file;
  MemorySource idat(item.idat);
  if (item.method == 1) container = &idat;
  auto extents = item.extents;
  std::uint64_t total = 0;
  for (auto& [offset, length] : extents) {
    // Must come before the next line, where an offset past the end would make the subtraction
    // wrap.
    if (offset > container->size()) return nullptr;
    // Open-ended lengths are made real here, because ExtentSource adds them up: offset 900 in a
    // container of 1000 bytes becomes a length of 100.
    if (length == 0) length = container->size() - offset;
    if (!container->holds(offset, length)) return nullptr;
    if (length > std::numeric_limits<std::uint64_t>::max() - total) return nullptr;
    total += length;
  }
  if (item.method == 0) return std::make_shared<ExtentSource>(file, std::move(extents));
  // In "idat" the item lies in the bytes already read: copy them out.
  ExtentSource run(idat, std::move(extents));
  if (run.size() > item.idat.size()) return nullptr;  // overlapping extents would multiply the copy
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(run.size()));
  if (!run.read(0, copy)) return nullptr;
  // The copy is needed because run refers to the local idat source, which looks into "meta" bytes
  // that the caller may release before the item is read.
  return std::make_shared<OwnedSource>(std::move(copy));
}

}  // namespace qor_media::metadata::exif
