#pragma once
// The engine's record sink for the drive engine's entries, the drive
// list's change event, and taking a backup drive out of the family: the
// record marks it removed and its runs here are forgotten; nothing on the
// drive is touched.

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "qor/api/errors/api_error.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/signer.hpp"
#include "qor/roles/usb/error.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::drives {

using qor_api::errors::ApiError;

// Signs the drive engine's entries as this device at the clock's time and
// appends them to the family record.
class NodeSink final : public qor_roles::usb::RecordSink {
 public:
  NodeSink(qor_net::shared::SharedRecord record,
           std::shared_ptr<const qor_record::crypto::Signer> signer, qor_clock::SharedClock clock)
      : record_(std::move(record)), signer_(std::move(signer)), clock_(std::move(clock)) {}

  std::expected<void, qor_record::record::AppendError> append(
      std::span<const qor_record::body::Item> entries) override;

 private:
  qor_net::shared::SharedRecord record_;
  std::shared_ptr<const qor_record::crypto::Signer> signer_;
  qor_clock::SharedClock clock_;
};

// "mirror.changed" {"mirror_id"}.
void publish_mirror_changed(const EngineState& state, std::string_view drive);

// 404 "no such backup drive" unless the record names the drive and has not
// removed it; a running copy of it is asked to stop first.
std::expected<void, ApiError> mirror_remove(const EngineState& state, std::string_view drive);

}  // namespace qor_state::drives
