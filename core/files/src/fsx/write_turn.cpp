#include "qor/files/write_turn.hpp"

#include <map>

namespace qor_files {

namespace {

struct Table {
  std::mutex mu;
  std::map<std::filesystem::path, std::shared_ptr<std::mutex>> turns;
};

Table& table() {
  // Never destroyed: a write may still run while the process exits.
  static Table* t = new Table();
  return *t;
}

}  // namespace

namespace detail {

TurnGuard::TurnGuard(const std::filesystem::path& path) {
  auto& t = table();
  {
    std::lock_guard lock(t.mu);
    auto& slot = t.turns[path];
    if (!slot) slot = std::make_shared<std::mutex>();
    turn_ = slot;
  }
  lock_ = std::unique_lock(*turn_);
}

TurnGuard::~TurnGuard() {
  lock_.unlock();
  turn_.reset();
  // Forget idle turns, so the table only holds paths being written or
  // waited for.
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::erase_if(t.turns, [](const auto& kv) { return kv.second.use_count() == 1; });
}

}  // namespace detail

std::size_t write_turns_in_use() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.turns.size();
}

}  // namespace qor_files
