#pragma once
// The family.json of a Photo home owned by `owner`, as the library's
// benchmarks set their libraries up.

#include "qor/library/qordir/family_json.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::core::bench {

inline qor_library::qordir::FamilyJson bench_family(const qor_record::ids::DeviceId& owner) {
  qor_library::qordir::FamilyJson f;
  f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  f.genesis = "9f2c";
  f.root_key = "rk";
  f.family_name = "Bench";
  f.device = owner.text();
  f.role = "photo_home";
  f.folder_instance = "0123456789abcdef0fedcba987654321";
  f.created_ms = 1'780'000'000'000;
  f.key_ref = nullptr;
  f.fs = "ext4";
  f.album_folders = "none";
  f.app_version = "bench";
  f.written_ms = 1'780'000'000'000;
  return f;
}

}  // namespace qor_library::core::bench
