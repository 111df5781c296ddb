#pragma once
// A storage that keeps everything in memory, in the same byte forms the
// record folder uses: for records that must be checked before anything is
// written to disk, and for copies that are only looked at. It never fails.
// Copies of a `MemoryStorage` are handles to the same content.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qor/record/family/store/storage.hpp"

namespace qor_record::store {

using Bytes = std::vector<std::uint8_t>;

struct MemoryInner {
  std::map<DeviceId, Bytes> logs;         // author log files
  std::map<std::string, Bytes> branches;  // by branch file name
  std::map<std::pair<DeviceId, std::uint64_t>, Bytes> singles;
  std::vector<Bytes> set_aside_singles;  // in the order set aside
  std::map<std::tuple<DeviceId, std::uint64_t, ids::Hash32>, Tag> tags;
  std::vector<std::pair<DeviceId, Tag>> set_aside_tags;
  std::set<DeviceId> tags_checked;

  bool operator==(const MemoryInner&) const = default;
};

class MemoryStorage final : public LogStorage {
 public:
  MemoryStorage();

  // A copy of the content, for callers that look at what was stored.
  MemoryInner snapshot() const;

  Done append(const FamilyId& family, const DeviceId& author,
              std::span<const entry::Entry> entries) override;
  Done replace(const FamilyId& family, const DeviceId& author,
               std::span<const entry::Entry> entries) override;
  Done put_branch(const FamilyId& family, const record::LostBranch& branch) override;
  Done put_single(const FamilyId& family, const entry::Entry& e) override;
  Done drop_single(const FamilyId& family, const entry::Entry& e) override;
  Done set_aside_single(const FamilyId& family, const entry::Entry& e) override;
  Done put_tag(const FamilyId& family, const DeviceId& device, const Tag& tag) override;
  Done put_tags_checked(const FamilyId& family, const DeviceId& device) override;
  Done set_aside_tag(const FamilyId& family, const DeviceId& device, const Tag& tag) override;

 private:
  struct Shared {
    std::mutex mu;
    MemoryInner inner;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace qor_record::store
