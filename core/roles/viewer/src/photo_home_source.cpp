/*
 * Answers requests for previews and originals by asking the Photo homes a node knows of.
 * photo_home_source gathers their device ids, builds one fetch client over them with the on-demand
 * limits and wraps it as the source. Failures of that client pass through fetch_error_of, so
 * callers see this module's error kinds. An original comes back as a Download holding its own copy
 * of the client, read chunk by chunk through next().
 */
#include "qor/roles/viewer/photo_home_source.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "qor/roles/mirror/roles.hpp"
#include "qor/transfer/fetch_client/direct_source.hpp"

namespace qor_roles::viewer {

namespace fc = qor_transfer::fetch_client;
namespace ps = qor_transfer::photosource;
using qor_record::ids::DeviceId;

namespace {

// An original as the client hands it over; the client is held until the
// bytes are done with, as its connection carries them.
class DirectDownload final : public Download {
 public:
  DirectDownload(fc::DirectSource client, fc::OriginalDownload download)
      : client_(std::move(client)), download_(std::move(download)) {}

  std::uint64_t size() const override { return download_.total; }

  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FetchError>> next()
      override {
    auto chunk = co_await download_.stream->next();
    if (!chunk) co_return std::unexpected(fetch_error_of(chunk.error()));
    co_return std::move(*chunk);
  }

 private:
  // Declared before download_ so that it is destroyed after it: the stream goes while its client
  // still exists.
  fc::DirectSource client_;
  fc::OriginalDownload download_;
};

class DirectPhotoHomes final : public PhotoHomeSource {
 public:
  explicit DirectPhotoHomes(fc::DirectSource client) : client_(std::move(client)) {}

  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FetchError>> preview(
      const Hash32& hash, std::uint8_t kind) override {
    // Only kind 2 sets the flag; every other value asks with false.
    auto got = co_await client_.preview(hash, kind == 2, std::nullopt);
    if (!got) co_return std::unexpected(fetch_error_of(got.error()));
    // An answer without a picture is no error: the caller gets an empty optional.
    if (!got->first) co_return std::nullopt;
    co_return std::move(got->first->bytes);
  }

  asio::awaitable<std::expected<std::unique_ptr<Download>, FetchError>> original(
      const Hash32& hash) override {
    auto got = co_await client_.original(hash, std::nullopt);
    if (!got) co_return std::unexpected(fetch_error_of(got.error()));
    // The client is copied, not moved, so this source can serve further requests while the
    // download is being read.
    co_return std::make_unique<DirectDownload>(client_, std::move(got->first));
  }

 private:
  fc::DirectSource client_;
};

}  // namespace

fc::DirectLimits on_demand_limits() {
  using std::chrono::seconds;
  // The values are matched by position, so their order must follow the fields of DirectLimits.
  return fc::DirectLimits{32, 2, seconds(10), seconds(30), seconds(60), seconds(30), seconds(5)};
}

OnDemandResult<std::shared_ptr<PhotoHomeSource>> photo_home_source(qor_net::node::Node node,
                                                                   qor_clock::SharedClock clock) {
  std::vector<DeviceId> homes;
  // Reads the node before it is moved into the client below.
  for (const auto& home : qor_roles::mirror::photo_homes(node)) homes.push_back(home.first);
  if (homes.empty()) return std::unexpected(OnDemandError::not_reachable());
  return std::make_shared<DirectPhotoHomes>(fc::DirectSource::build(
      std::move(node), std::move(clock), std::move(homes), on_demand_limits()));
}

FetchError fetch_error_of(const ps::FetchError& e) {
  using From = ps::FetchError::Kind;
  using To = FetchError::Kind;
  // The starting value also covers a kind outside the cases, so the result is always set.
  To kind = To::connection;
  switch (e.kind()) {
    case From::NotFound: kind = To::no_such_photo; break;
    case From::NotHere: kind = To::does_not_have_it; break;
    case From::BadRange: kind = To::bad_range; break;
    case From::Busy: kind = To::busy; break;
    case From::Refused: kind = To::refused; break;
    case From::Unreachable: kind = To::none_reachable; break;
    case From::Net: kind = To::connection; break;
    case From::Protocol: kind = To::protocol; break;
    case From::HashMismatch: kind = To::not_the_photo; break;
    case From::Storage: kind = To::storage; break;
  }
  return FetchError{kind, e.message()};
}

}  // namespace qor_roles::viewer
