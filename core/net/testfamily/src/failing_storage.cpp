/*
 * Each override reads the shared flag afresh and then takes one of two ways: it returns the error
 * built by failure(), or it hands its arguments unchanged to the inner storage and returns that
 * storage's own answer. Nothing is queued or retried, so a call refused while the flag was set is
 * not replayed once it is cleared.
 */
#include "qor/net/testfamily/failing_storage.hpp"

namespace qor_net::testfamily {

// Takes sole ownership of the inner storage, which must not be null: with the flag unset, every
// call goes straight through the pointer.
FailingStorage::FailingStorage(std::unique_ptr<qor_record::store::LogStorage> inner)
    : inner_(std::move(inner)) {}

// The failure travels as a returned value and not as a throw, so callers meet it on the path they
// already use for a refused write.
FailingStorage::Done FailingStorage::failure() {
  return std::unexpected(qor_record::store::StorageError("write: No space left on device"));
}

FailingStorage::Done FailingStorage::append(const FamilyId& f, const DeviceId& a,
                                            std::span<const Entry> e) {
  return fails() ? failure() : inner_->append(f, a, e);
}
FailingStorage::Done FailingStorage::replace(const FamilyId& f, const DeviceId& a,
                                             std::span<const Entry> e) {
  return fails() ? failure() : inner_->replace(f, a, e);
}
FailingStorage::Done FailingStorage::put_branch(const FamilyId& f,
                                                const qor_record::record::LostBranch& b) {
  return fails() ? failure() : inner_->put_branch(f, b);
}
FailingStorage::Done FailingStorage::put_single(const FamilyId& f, const Entry& e) {
  return fails() ? failure() : inner_->put_single(f, e);
}
FailingStorage::Done FailingStorage::drop_single(const FamilyId& f, const Entry& e) {
  return fails() ? failure() : inner_->drop_single(f, e);
}
FailingStorage::Done FailingStorage::set_aside_single(const FamilyId& f, const Entry& e) {
  return fails() ? failure() : inner_->set_aside_single(f, e);
}
FailingStorage::Done FailingStorage::put_tag(const FamilyId& f, const DeviceId& d, const Tag& t) {
  return fails() ? failure() : inner_->put_tag(f, d, t);
}
FailingStorage::Done FailingStorage::put_tags_checked(const FamilyId& f, const DeviceId& d) {
  return fails() ? failure() : inner_->put_tags_checked(f, d);
}
FailingStorage::Done FailingStorage::set_aside_tag(const FamilyId& f, const DeviceId& d,
                                                   const Tag& t) {
  return fails() ? failure() : inner_->set_aside_tag(f, d, t);
}

}  // namespace qor_net::testfamily
