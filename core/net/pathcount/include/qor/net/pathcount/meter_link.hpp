#pragma once
// What a connection meter needs of a connection, as a small interface so the
// meter can run on the QUIC layer (quic_link.hpp) or on a scripted one.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qor_net::pathcount {

struct PathReading {
  std::uint32_t id = 0;
  bool relay = false;
  // Running totals of the path.
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

struct PathsNow {
  std::vector<PathReading> paths;
  std::optional<std::uint32_t> selected;
};

struct ByteTotals {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

struct PathNote {
  // A path-closed event (path holds its final totals); any other event
  // only asks for a fresh sample.
  bool closed = false;
  PathReading path;
};

// The meter's view of one connection. It must not keep the connection open:
// once the connection is gone, `paths` and `totals` give nothing.
class MeterLink {
 public:
  virtual ~MeterLink() = default;

  // The current paths in the connection's order, or nothing once it is gone.
  virtual std::optional<PathsNow> paths() const = 0;
  // The connection's running totals, or nothing once it is gone.
  virtual std::optional<ByteTotals> totals() const = 0;
  // The next path event; nothing once the stream has ended. Cancelling the
  // wait must lose no event.
  virtual boost::asio::awaitable<std::optional<PathNote>> next_event() = 0;
  // An event that is ready now, without waiting; nothing when none is.
  virtual std::optional<PathNote> ready_event() = 0;
  // Waits for the close: the final totals, or nothing when the connection
  // was already gone when asked. Asked once per meter.
  virtual boost::asio::awaitable<std::optional<ByteTotals>> closed() = 0;
};

}  // namespace qor_net::pathcount
