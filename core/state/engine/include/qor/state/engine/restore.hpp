#pragma once
// The family continued on this computer from a folder that holds its
// library, with the recovery words: the library taken over, the family's
// newest root chain gathered, the lost Photo homes removed and this
// computer added by the root key, then the family brought to life here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/crypto/device.hpp"
#include "qor/crypto/recovery.hpp"
#include "qor/crypto/sign.hpp"
#include "qor/record/formats/hlc.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::online {

// Why the family's other Photo homes are removed, as the record's removal
// codes have it.
enum class RemovalReason : std::uint64_t { sold_or_replaced = 1, lost_or_stolen = 2 };

// This computer's member certificate as a Photo home of `family`, signed by
// the family root key; 500 "internal" with the signer's message.
std::expected<std::vector<std::uint8_t>, qor_api::errors::ApiError> restored_cert(
    const qor_crypto::device::DeviceKeys& keys, const qor_crypto::sign::SigningKey& root,
    const qor_record::ids::FamilyId& family, qor_record::hlc::Hlc issued);

// The restore from `folder`, whose family.json names `family` (the text
// the caller read there). Answers {"family_id", "device_id",
// "removed_devices"}. Entries appended before a failure stay, and so does
// the library taken over.
boost::asio::awaitable<std::expected<nlohmann::json, qor_api::errors::ApiError>> restore(
    std::shared_ptr<EngineState> state, std::filesystem::path folder, std::string family,
    RemovalReason reason, qor_crypto::recovery::RecoverySecret secret);

}  // namespace qor_state::online
