#include "qor/api/computer_carry/refuse.hpp"

#include "qor/api/computer_carry/carry_json.hpp"
#include "qor/async/blocking.hpp"

namespace qor_api::computer_carry {

qor_async::asio::awaitable<std::optional<errors::ApiError>> refuse_while_carrying(
    qor_library::core::Library library) {
  // Named before it is awaited: g++ destroys a temporary lambda in a
  // co_await expression twice.
  auto scan_work = [library] { return library.carry_scan(); };
  auto scan = co_await qor_async::run_blocking(std::move(scan_work));
  if (!scan) co_return errors::ApiError::internal(scan.error().message());
  if (scan->photos.empty()) co_return std::nullopt;
  co_return errors::ApiError::conflict(kStillCarrying)
      .with_details({{"reason", "carried_photos_waiting"},
                     {"count", static_cast<std::uint64_t>(scan->photos.size())},
                     {"bytes", carried_bytes(scan->photos)}});
}

}  // namespace qor_api::computer_carry
