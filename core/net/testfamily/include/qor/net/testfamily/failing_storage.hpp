#pragma once
// A record storage that passes every call to another one until it is told
// to fail; then every write fails as a full disk would, and nothing reaches
// the inner storage.

#include <atomic>
#include <memory>

#include "qor/record/family/store/storage.hpp"

namespace qor_net::testfamily {

class FailingStorage final : public qor_record::store::LogStorage {
 public:
  explicit FailingStorage(std::unique_ptr<qor_record::store::LogStorage> inner);

  // Shared with the test, which keeps it after the record took the storage.
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);

  using FamilyId = qor_record::ids::FamilyId;
  using DeviceId = qor_record::ids::DeviceId;
  using Entry = qor_record::entry::Entry;
  using Tag = qor_record::store::Tag;
  using Done = qor_record::store::Done;

  Done append(const FamilyId& f, const DeviceId& a, std::span<const Entry> e) override;
  Done replace(const FamilyId& f, const DeviceId& a, std::span<const Entry> e) override;
  Done put_branch(const FamilyId& f, const qor_record::record::LostBranch& b) override;
  Done put_single(const FamilyId& f, const Entry& e) override;
  Done drop_single(const FamilyId& f, const Entry& e) override;
  Done set_aside_single(const FamilyId& f, const Entry& e) override;
  Done put_tag(const FamilyId& f, const DeviceId& d, const Tag& t) override;
  Done put_tags_checked(const FamilyId& f, const DeviceId& d) override;
  Done set_aside_tag(const FamilyId& f, const DeviceId& d, const Tag& t) override;

 private:
  bool fails() const { return failing->load(); }
  static Done failure();
  std::unique_ptr<qor_record::store::LogStorage> inner_;
};

}  // namespace qor_net::testfamily
