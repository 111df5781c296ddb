#pragma once
// Why a photo could not be fetched from the family's computers, and the
// byte stream an original arrives through.
//
//   FetchError::from(net_error).message();  // "the computer refused: busy (31)"
//   while (auto chunk = co_await stream.next()) { if (!*chunk) break; ... }

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/error/net_error.hpp"

namespace qor_transfer::photosource {

class FetchError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,      // "no such photo or album"
    NotHere,       // "the computer does not have it"
    BadRange,      // "a bad byte range"
    Busy,          // "the computer is busy"
    Refused,       // "the computer refused: " and the code
    Unreachable,   // "no family computer could be reached"
    Net,           // the network error's own text
    Protocol,      // "protocol: " and the text
    HashMismatch,  // "the bytes are not the photo"
    Storage,       // "storage: " and the text
  };

  static FetchError not_found() { return FetchError(Kind::NotFound); }
  static FetchError not_here() { return FetchError(Kind::NotHere); }
  static FetchError bad_range() { return FetchError(Kind::BadRange); }
  static FetchError busy() { return FetchError(Kind::Busy); }
  static FetchError refused(qor_net::codes::ErrorCode code);
  static FetchError unreachable() { return FetchError(Kind::Unreachable); }
  static FetchError net(qor_net::error::NetError e);
  static FetchError protocol(std::string text);
  static FetchError hash_mismatch() { return FetchError(Kind::HashMismatch); }
  static FetchError storage(std::string text);
  // A refusal by either side (the peer's Error, or this side refusing the
  // peer) becomes Refused with its code; everything else Net.
  static FetchError from(qor_net::error::NetError e);

  Kind kind() const { return kind_; }
  // The code of Refused.
  qor_net::codes::ErrorCode code() const { return code_; }
  // The network error of Net.
  const std::optional<qor_net::error::NetError>& net_error() const { return net_; }
  // The text of Protocol and Storage.
  const std::string& detail() const { return detail_; }

  std::string message() const;

 private:
  explicit FetchError(Kind k) : kind_(k) {}
  Kind kind_;
  qor_net::codes::ErrorCode code_ = qor_net::codes::ErrorCode::from_code(0);
  std::optional<qor_net::error::NetError> net_;
  std::string detail_;
};

std::ostream& operator<<(std::ostream& os, const FetchError& e);

using Chunk = std::vector<std::uint8_t>;
// The next chunk, nothing at the end, or why the bytes stopped.
using NextChunk = std::expected<std::optional<Chunk>, FetchError>;

// Bytes that arrive in chunks; a failure ends the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual qor_async::asio::awaitable<NextChunk> next() = 0;
};

}  // namespace qor_transfer::photosource
