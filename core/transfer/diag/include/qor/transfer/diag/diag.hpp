#pragma once
// Diagnostic reports: a phone of the family hands the computer a plain text
// about its own state over "qor/diag/1", kept as one dated text file per
// report in the logs folder beside the app log, at most one a minute and
// the newest ten per phone.
//
//   auto h = std::make_shared<DiagnosticsHandler>(data_home / "quorrel" / "logs", clock);
//   handlers.emplace_back(Alpn::diag, h);
//
// Log lines go to the target "qor_transfer::diag".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "qor/cbor/value.hpp"
#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/net/node/handlers.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_transfer::diag {

using qor_cbor::Map;
using qor_record::ids::DeviceId;

inline constexpr std::size_t kMaxText = 1'000'000;
inline constexpr std::size_t kKeptReports = 10;
inline constexpr std::chrono::milliseconds kReportGap{60'000};
inline constexpr std::chrono::seconds kReportWait{30};
inline constexpr std::chrono::seconds kByeWait{5};
inline constexpr std::size_t kOtherMessages = 3;

namespace kind {
inline constexpr std::uint64_t bye = 4;
inline constexpr std::uint64_t diag_report = 16;
inline constexpr std::uint64_t diag_saved = 17;
}  // namespace kind

// Why a diag_report cannot be taken.
enum class ReportError : std::uint8_t { too_large, no_text, empty };

struct DiagReport {
  std::string text;  // key 1

  static std::expected<DiagReport, ReportError> from_map(const Map& m);
  Map to_map() const;
};

struct DiagSaved {
  std::uint64_t bytes = 0;  // key 1

  Map to_map() const;
};

// A phone's reservation of its minute, or the time it has to wait.
struct Reserved {
  std::optional<qor_clock::MonoTime> previous;
};
struct Wait {
  std::uint64_t ms = 0;
};

// "phone-" + short id + "-YYYY-MM-DDTHH-MM-SSZ.txt" at `wall_ms` (UTC).
std::string report_name(const DeviceId& phone, std::uint64_t wall_ms);

class DiagnosticsHandler final : public qor_net::node::SessionHandler {
 public:
  DiagnosticsHandler(std::filesystem::path folder, qor_clock::SharedClock clock);

  const std::filesystem::path& folder() const { return folder_; }

  std::variant<Reserved, Wait> reserve(const DeviceId& phone) const;
  void release(const DeviceId& phone, std::optional<qor_clock::MonoTime> previous) const;
  // Writes the report and prunes the phone's older ones; the file's name.
  std::expected<std::string, qor_files::error::IndexError> store(const DeviceId& phone,
                                                                 std::string_view text) const;

  qor_async::asio::awaitable<void> handle(qor_net::session::Session session,
                                          qor_net::node::Node node) override;

 private:
  struct Table {
    std::mutex mu;
    std::map<DeviceId, qor_clock::MonoTime> last;
  };

  std::filesystem::path folder_;
  qor_clock::SharedClock clock_;
  qor_files::SafeFs fs_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// One session to its end.
qor_async::asio::awaitable<void> serve(qor_net::session::Session session,
                                       const DiagnosticsHandler& handler);

}  // namespace qor_transfer::diag
