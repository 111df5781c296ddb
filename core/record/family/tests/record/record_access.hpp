#pragma once
// The record's own receiving steps, for the tests that drive one step alone
// (the record names this struct its friend).

#include <utility>

#include "qor/record/family/record/record.hpp"

namespace qor_record::record {

struct FamilyRecordTestAccess {
#define QOR_RECORD_STEP(name)                                   \
  template <class... Args>                                      \
  static decltype(auto) name(FamilyRecord& r, Args&&... args) { \
    return r.name(std::forward<Args>(args)...);                 \
  }
  QOR_RECORD_STEP(hold)
  QOR_RECORD_STEP(reject)
  QOR_RECORD_STEP(receive_singles)
  QOR_RECORD_STEP(chain_singles)
  QOR_RECORD_STEP(forget_single)
  QOR_RECORD_STEP(add_tag)
#undef QOR_RECORD_STEP
};

}  // namespace qor_record::record
