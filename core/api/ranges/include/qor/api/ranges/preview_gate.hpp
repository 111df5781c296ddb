#pragma once
// The process-wide limits on preview reads: a burst of thumbnails must not
// take every blocking thread, nor large previews starve small ones. Waiters
// are let in first come, first served, so no request waits behind later
// ones.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "qor/async/asio.hpp"

namespace qor_api::ranges {
namespace asio = boost::asio;

class FifoGate {
  struct State;

 public:
  // Given back when dropped.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();

   private:
    std::shared_ptr<State> st_;
  };

  explicit FifoGate(std::size_t permits);
  // None once the gate is closed.
  asio::awaitable<std::optional<Permit>> acquire();
  void close();
  // Permits held now, and requests waiting for one.
  std::size_t held() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> st_;
};

// `first` for previews below 1600 px, `second` for 1600 and above.
struct PreviewGates {
  FifoGate first{24};
  FifoGate second{6};
  FifoGate& for_size(std::uint32_t px) { return px < 1600 ? first : second; }
};

// Lives as long as the process.
PreviewGates& gates();

}  // namespace qor_api::ranges
