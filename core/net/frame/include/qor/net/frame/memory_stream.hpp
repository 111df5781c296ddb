#pragma once
// Streams in memory that meet ByteSource and ByteSink, for code that reads
// or writes frames without a network: tests, fuzzing and benchmarks. The
// reader can hand out its bytes in small pieces and end in a failure of the
// QUIC layer; the writer can accept in small pieces and fail part way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qor/net/frame/stream.hpp"

namespace qor_net::frame {

// Reads from bytes it does not own: they must outlive the reader.
class MemoryReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> data,
                        std::size_t piece = std::numeric_limits<std::size_t>::max())
      : data_(data), piece_(std::max<std::size_t>(piece, 1)) {}

  // Once every byte was read, fail with `e` instead of ending cleanly.
  void fail_at_end(qor_quic::Error e) { failure_ = std::move(e); }

  Task<std::expected<std::optional<std::size_t>, qor_quic::Error>> read_some(
      std::span<std::uint8_t> buf) {
    ++reads_;
    if (pos_ == data_.size()) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return std::nullopt;
    }
    const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }

  // How many bytes were handed out, and in how many calls.
  std::size_t consumed() const { return pos_; }
  std::size_t reads() const { return reads_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
  std::optional<qor_quic::Error> failure_;
};

class MemoryWriter {
 public:
  explicit MemoryWriter(std::size_t piece = std::numeric_limits<std::size_t>::max())
      : piece_(std::max<std::size_t>(piece, 1)) {}

  // Accept `limit` more bytes, then fail every write with `e`.
  void fail_after(std::size_t limit, qor_quic::Error e) {
    limit_ = bytes_.size() + limit;
    failure_ = std::move(e);
  }

  Task<std::expected<void, qor_quic::Error>> write_all(std::span<const std::uint8_t> data) {
    ++calls_;
    while (!data.empty()) {
      if (failure_ && bytes_.size() >= limit_) co_return std::unexpected(*failure_);
      std::size_t n = std::min(data.size(), piece_);
      if (failure_) n = std::min(n, limit_ - bytes_.size());
      bytes_.insert(bytes_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
    }
    co_return std::expected<void, qor_quic::Error>{};
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // How many write_all calls were made.
  std::size_t calls() const { return calls_; }
  void clear() { bytes_.clear(); }

 private:
  std::size_t piece_;
  std::vector<std::uint8_t> bytes_;
  std::size_t limit_ = 0;
  std::size_t calls_ = 0;
  std::optional<qor_quic::Error> failure_;
};

// Runs an awaitable to its end on a loop of its own and gives its result;
// for memory streams, whose operations never wait.
template <class T>
T run_here(Task<T> task) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
    });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace qor_net::frame
