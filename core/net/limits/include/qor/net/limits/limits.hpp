#pragma once
// Two small limiters the node puts in front of incoming connections.
//
// `Evicting` bounds the handshakes in flight: entering always succeeds, and
// when the set is full the oldest handshake still inside is told to give up
// (its `Slot::evicted` completes). A new handshake is never turned away, so
// a flood of half-open connections cannot lock out a real peer for long.
//
// `OpenCount` bounds the connections of one class that are open at once.
// The ceiling is named by each `try_take`, so one count can be shared by
// callers with different ceilings.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qor/async/asio.hpp"
#include "qor/async/notify.hpp"

namespace qor_net::limits {

namespace detail {
// Fired once; a waiter that comes after the firing sees it at once.
struct Signal {
  std::atomic<bool> fired{false};
  qor_async::Notify notify;

  void fire() {
    fired.store(true);
    notify.notify_one();
  }
};
}  // namespace detail

class Evicting;

// One handshake's place in an `Evicting`. Dropping it gives the place back
// if it is still held.
class Slot {
 public:
  Slot(Slot&& o) noexcept : signal_(std::move(o.signal_)), set_(std::move(o.set_)), id_(o.id_) {}
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

  // Completes once a later enter evicted this slot: at once when that
  // already happened, however long ago.
  qor_async::asio::awaitable<void> evicted() const;

  std::uint64_t id() const { return id_; }

 private:
  friend class Evicting;
  Slot(std::shared_ptr<detail::Signal> signal, std::shared_ptr<Evicting> set, std::uint64_t id)
      : signal_(std::move(signal)), set_(std::move(set)), id_(id) {}
  void leave();

  std::shared_ptr<detail::Signal> signal_;
  std::shared_ptr<Evicting> set_;
  std::uint64_t id_ = 0;
};

class Evicting : public std::enable_shared_from_this<Evicting> {
 public:
  // `capacity` must be at least 1 (the node uses 64, pairing 8).
  static std::shared_ptr<Evicting> make(std::uint64_t capacity);

  // A place for one more handshake; evicts the oldest while the set is
  // full. Never fails and never waits.
  Slot enter();

  std::uint64_t capacity() const { return capacity_; }
  // How many slots are inside now.
  std::size_t size() const;

 private:
  friend class Slot;
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<detail::Signal> signal;
  };
  explicit Evicting(std::uint64_t capacity) : capacity_(capacity) {}
  void remove(std::uint64_t id);

  mutable std::mutex mu_;
  std::deque<Entry> slots_;  // oldest first
  std::atomic<std::uint64_t> next_id_{1};
  std::uint64_t capacity_;
};

class OpenCount;

// One taken place of an `OpenCount`; dropping it gives the place back.
class OpenPlace {
 public:
  OpenPlace(OpenPlace&& o) noexcept : count_(std::move(o.count_)) {}
  OpenPlace& operator=(OpenPlace&& o) noexcept;
  OpenPlace(const OpenPlace&) = delete;
  OpenPlace& operator=(const OpenPlace&) = delete;
  ~OpenPlace();

 private:
  friend class OpenCount;
  explicit OpenPlace(std::shared_ptr<OpenCount> count) : count_(std::move(count)) {}
  void release();

  std::shared_ptr<OpenCount> count_;
};

class OpenCount : public std::enable_shared_from_this<OpenCount> {
 public:
  static std::shared_ptr<OpenCount> make();

  // A place while fewer than `ceiling` are taken; none otherwise. Lock-free:
  // however many callers race, the count never passes the ceiling they name.
  std::optional<OpenPlace> try_take(std::uint64_t ceiling);

  std::uint64_t taken() const { return taken_.load(); }

 private:
  friend class OpenPlace;
  OpenCount() = default;
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace qor_net::limits
