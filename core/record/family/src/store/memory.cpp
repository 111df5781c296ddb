/*
 * Keeps a family's logs, branches, single entries and tags in memory, with logs and branches
 * encoded in the log file format. All state sits in one shared block behind one mutex, which each
 * write and the snapshot take. Every write reports success.
 */
#include "qor/record/family/store/memory.hpp"

#include <algorithm>

#include "qor/record/family/store/files.hpp"
#include "qor/record/formats/logfile.hpp"

namespace qor_record::store {
namespace {

// Sets only family and author; put_branch fills in where a branch starts.
logfile::LogHeader header_for_author(const FamilyId& family, const DeviceId& author) {
  logfile::LogHeader h;
  h.family = family;
  h.author = author;
  return h;
}

// The caller must hold the mutex. The bytes are compared because another entry may sit under the
// same author and seq, and that one has to stay.
void drop_if_same(MemoryInner& in, const entry::Entry& e) {
  auto it = in.singles.find({e.author(), e.seq()});
  if (it != in.singles.end() && std::ranges::equal(it->second, e.bytes())) in.singles.erase(it);
}

}  // namespace

MemoryStorage::MemoryStorage() : shared_(std::make_shared<Shared>()) {}

MemoryInner MemoryStorage::snapshot() const {
  std::lock_guard lock(shared_->mu);
  // The copy is finished before the lock is released, so the caller gets one consistent state that
  // later writes do not touch.
  return shared_->inner;
}

Done MemoryStorage::append(const FamilyId& family, const DeviceId& author,
                           std::span<const entry::Entry> entries) {
  std::lock_guard lock(shared_->mu);
  // The header is written only when the author's log is new; later calls just add frames. An empty
  // list of entries still creates a log with a header.
  auto [it, fresh] = shared_->inner.logs.try_emplace(author);
  if (fresh) {
    const auto header = header_for_author(family, author).encode();
    it->second.assign(header.begin(), header.end());
  }
  for (const auto& e : entries) logfile::append_frame(it->second, e);
  return {};
}

Done MemoryStorage::replace(const FamilyId& family, const DeviceId& author,
                            std::span<const entry::Entry> entries) {
  std::lock_guard lock(shared_->mu);
  shared_->inner.logs[author] = logfile::encode_file(header_for_author(family, author), entries);
  return {};
}

Done MemoryStorage::put_branch(const FamilyId& family, const record::LostBranch& branch) {
  logfile::LogHeader h = header_for_author(family, branch.author);
  h.first_seq = branch.first_seq;
  // A branch without a previous hash is written with an all-zero one.
  h.prev = branch.prev.value_or(ids::Hash32{});
  // Encoded before locking, so the mutex is held only for the map write.
  auto bytes = logfile::encode_file(h, branch.entries);
  std::lock_guard lock(shared_->mu);
  shared_->inner.branches[branch_file_name(branch)] = std::move(bytes);
  return {};
}

Done MemoryStorage::put_single(const FamilyId&, const entry::Entry& e) {
  std::lock_guard lock(shared_->mu);
  shared_->inner.singles[{e.author(), e.seq()}].assign(e.bytes().begin(), e.bytes().end());
  return {};
}

Done MemoryStorage::drop_single(const FamilyId&, const entry::Entry& e) {
  std::lock_guard lock(shared_->mu);
  drop_if_same(shared_->inner, e);
  return {};
}

Done MemoryStorage::set_aside_single(const FamilyId&, const entry::Entry& e) {
  std::lock_guard lock(shared_->mu);
  // Both steps happen under one lock, so no snapshot falls between them. The entry is set aside
  // even when nothing matched to drop.
  drop_if_same(shared_->inner, e);
  shared_->inner.set_aside_singles.emplace_back(e.bytes().begin(), e.bytes().end());
  return {};
}

Done MemoryStorage::put_tag(const FamilyId&, const DeviceId& device, const Tag& tag) {
  std::lock_guard lock(shared_->mu);
  // The hash is part of the key, so two tags with the same seq but different hashes are both kept.
  shared_->inner.tags[{device, tag.seq, tag.hash}] = tag;
  return {};
}

Done MemoryStorage::put_tags_checked(const FamilyId&, const DeviceId& device) {
  std::lock_guard lock(shared_->mu);
  shared_->inner.tags_checked.insert(device);
  return {};
}

Done MemoryStorage::set_aside_tag(const FamilyId&, const DeviceId& device, const Tag& tag) {
  std::lock_guard lock(shared_->mu);
  shared_->inner.tags.erase({device, tag.seq, tag.hash});
  shared_->inner.set_aside_tags.emplace_back(device, tag);
  return {};
}

}  // namespace qor_record::store
