#pragma once
// The running background check of one index handle.

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "qor/library/index/index.hpp"

namespace qor_library::index {

struct Index::Upkeep {
  std::thread thread;
  std::shared_ptr<InterruptHandle> interrupt;
  std::shared_ptr<StartupGate> gate;
};

struct Index::UpkeepSlot {
  std::mutex mu;
  std::optional<Upkeep> upkeep;
};

}  // namespace qor_library::index
