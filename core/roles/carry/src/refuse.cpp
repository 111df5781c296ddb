#include "qor/roles/carry/refuse.hpp"

#include "qor/async/blocking.hpp"
#include "qor/roles/carry/carry_json.hpp"

namespace qor_roles::carry {

qor_async::asio::awaitable<std::optional<qor_api::errors::ApiError>> refuse_while_carrying(
    qor_library::core::Library library) {
  // Named before it is awaited: g++ destroys a temporary lambda in a
  // co_await expression twice.
  auto scan_work = [library] { return library.carry_scan(); };
  auto scan = co_await qor_async::run_blocking(std::move(scan_work));
  if (!scan) co_return qor_api::errors::ApiError::internal(scan.error().message());
  if (scan->photos.empty()) co_return std::nullopt;
  co_return qor_api::errors::ApiError::conflict(kStillCarrying)
      .with_details({{"reason", "carried_photos_waiting"},
                     {"count", static_cast<std::uint64_t>(scan->photos.size())},
                     {"bytes", carried_bytes(scan->photos)}});
}

}  // namespace qor_roles::carry
