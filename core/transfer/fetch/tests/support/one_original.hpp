/*
 * Offers the fetch service a single file as an original, with the path, size and optional hash
 * given at construction. Only blob() gives real data; the version is fixed at 1 and the other
 * lookups come back empty. No method opens the file or changes a member.
 */
#pragma once
// The fetch service's source for a benchmark: one original and nothing
// else, under its hash when one is given, else under any hash.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor/transfer/fetch/fetch.hpp"

namespace qor_transfer::fetch::bench {

class OneOriginal final : public FetchSource {
 public:
  OneOriginal(std::filesystem::path p, std::uint64_t size, std::optional<Hash32> hash = {})
      : path_(std::move(p)), size_(size), hash_(hash) {}
  SourceResult<std::uint64_t> version() const override { return 1; }
  SourceResult<PhotoPage> timeline(const TimelineQuery&, std::uint64_t) const override {
    return PhotoPage{};
  }
  SourceResult<std::vector<AlbumItem>> albums() const override { return {}; }
  SourceResult<std::optional<PhotoPage>> album_photos(const std::string&,
                                                      const std::optional<qor_cbor::Bytes>&,
                                                      std::uint64_t) const override {
    return std::optional<PhotoPage>{};
  }
  SourceResult<std::optional<PhotoInfo>> photo_info(const Hash32&) const override {
    return std::optional<PhotoInfo>{};
  }
  SourceResult<BlobLookup> blob(const Hash32& h, std::uint64_t kind) const override {
    // The kind is checked before the hash, so another kind is NotHere even under a foreign hash;
    // NoPhoto is only for an original under the wrong hash.
    if (kind != fetch_msg::blob_kind::original) return BlobLookup{NotHere{}};
    if (hash_ && h != *hash_) return BlobLookup{NoPhoto{}};
    // The size is passed on as given and not compared with the file, so the caller must supply the
    // true one.
    return BlobLookup{BlobFile{path_, std::string("image/heic"), size_}};
  }
  SourceResult<std::optional<GlobeData>> globe(const std::optional<PersonId>&) const override {
    return std::optional<GlobeData>{};
  }

 private:
  std::filesystem::path path_;
  std::uint64_t size_;
  std::optional<Hash32> hash_;
};

}  // namespace qor_transfer::fetch::bench
