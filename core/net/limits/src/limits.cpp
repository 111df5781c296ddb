#include "qor/net/limits/limits.hpp"

#include <algorithm>

namespace qor_net::limits {

namespace asio = qor_async::asio;

// ---- Slot ----

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    leave();
    signal_ = std::move(o.signal_);
    set_ = std::move(o.set_);
    id_ = o.id_;
  }
  return *this;
}

Slot::~Slot() { leave(); }

void Slot::leave() {
  if (set_) set_->remove(id_);
  set_.reset();
}

asio::awaitable<void> Slot::evicted() const {
  // Keeps the signal alive even if the slot moves while the wait runs.
  auto signal = signal_;
  if (!signal || signal->fired.load()) co_return;
  co_await signal->notify.notified();
}

// ---- Evicting ----

std::shared_ptr<Evicting> Evicting::make(std::uint64_t capacity) {
  return std::shared_ptr<Evicting>(new Evicting(capacity));
}

Slot Evicting::enter() {
  // Taken before the lock: two racing enters may queue in the other order
  // than their ids. "Oldest" means first in the queue.
  const std::uint64_t id = next_id_.fetch_add(1);
  auto signal = std::make_shared<detail::Signal>();
  {
    std::lock_guard lock(mu_);
    while (!slots_.empty() && slots_.size() >= capacity_) {
      slots_.front().signal->fire();
      slots_.pop_front();
    }
    slots_.push_back(Entry{id, signal});
  }
  return Slot(std::move(signal), shared_from_this(), id);
}

std::size_t Evicting::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void Evicting::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(slots_, [id](const Entry& e) { return e.id == id; });
}

// ---- OpenCount ----

OpenPlace& OpenPlace::operator=(OpenPlace&& o) noexcept {
  if (this != &o) {
    release();
    count_ = std::move(o.count_);
  }
  return *this;
}

OpenPlace::~OpenPlace() { release(); }

void OpenPlace::release() {
  if (count_) count_->taken_.fetch_sub(1);
  count_.reset();
}

std::shared_ptr<OpenCount> OpenCount::make() { return std::shared_ptr<OpenCount>(new OpenCount()); }

std::optional<OpenPlace> OpenCount::try_take(std::uint64_t ceiling) {
  std::uint64_t c = taken_.load();
  while (c < ceiling) {
    if (taken_.compare_exchange_weak(c, c + 1)) return OpenPlace(shared_from_this());
  }
  return std::nullopt;
}

}  // namespace qor_net::limits
