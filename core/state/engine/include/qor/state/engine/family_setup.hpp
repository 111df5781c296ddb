#pragma once
// A new family on this computer: the family made with this computer as its
// Photo home, and the family's recovery words, which wait in the key store
// as the pending item until the person says they were written down.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/crypto/device.hpp"
#include "qor/crypto/recovery.hpp"
#include "qor/crypto/sign.hpp"
#include "qor/keystore/key_store.hpp"
#include "qor/library/core/library.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/hlc.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_state {

class EngineState;

// The recovery words state byte of the live handles.
inline constexpr std::uint8_t kWordsNotSaved = 0;
inline constexpr std::uint8_t kWordsLater = 1;
inline constexpr std::uint8_t kWordsSaved = 2;
inline constexpr std::uint8_t kWordsLost = 3;
inline constexpr std::uint8_t kWordsNone = 255;
// "not_saved", "later", "saved", "lost"; "not_saved" for any other byte.
std::string_view recovery_words_word(std::uint8_t state);

// The recovery secret of a request's "recovery_words": an array of strings
// joined by single spaces. Every refusal is 422 "validation_failed"
// "recovery_words" with {"reason": "wrong_count" | "word_not_in_list" |
// "checksum_failed"}, the second with the word's "index" from 0.
std::expected<qor_crypto::recovery::RecoverySecret, qor_api::errors::ApiError> recovery_secret(
    const nlohmann::json& body);

}  // namespace qor_state

namespace qor_state::online {

inline constexpr std::string_view kNoRandom = "the operating system gave no random numbers: ";

// Whether keeping the new pending item set an older one aside first.
struct Aside {
  bool set_aside = false;
};

// The issue time of a certificate signed now: the record's last clock
// reading when it is not behind the wall clock, else the wall clock, so
// that the certificate is never older than what the family already holds.
qor_record::hlc::Hlc certificate_issue_time(const qor_record::record::FamilyRecord& record,
                                            std::uint64_t wall_ms);

// The entry that adds this computer to its family as a Photo home (role 1,
// platform 5) with its member certificate, as a new family and a restore
// write it.
qor_record::body::DeviceAdded photo_home_added(const qor_crypto::device::DeviceKeys& keys,
                                               std::string_view computer_name,
                                               std::vector<std::uint8_t> cert);

// The configuration of a library this computer sets up in `folder`: the
// engine state's clock, version, name and library seam, the system's space
// and Trash sources.
qor_library::core::LibraryConfig new_library_config(const EngineState& state,
                                                    const std::filesystem::path& folder,
                                                    const qor_record::ids::DeviceId& me);

// A new 16-byte recovery secret, or 500 "internal" with kNoRandom.
std::expected<qor_crypto::recovery::RecoverySecret, qor_api::errors::ApiError> new_recovery_secret(
    const EngineState& state);

// Keeps the secret as the pending recovery item of `store`, after setting
// an older pending item aside; the item is read back and compared. A
// failure is logged and answered as the key store error of the store in
// use; the family is then not made.
boost::asio::awaitable<std::expected<Aside, qor_api::errors::ApiError>>
keep_recovery_pending_reporting(std::shared_ptr<EngineState> state,
                                qor_keystore::SharedKeyStore store,
                                qor_crypto::recovery::RecoverySecret secret);

// Deletes the pending item of a family that was not made; a failure is
// only logged.
boost::asio::awaitable<void> forget_recovery_pending(qor_keystore::SharedKeyStore store);

// Makes a new family with this computer as its Photo home in `folder`:
// the genesis, the library, the family record with this computer and the
// first person, then the live handles and the node. Answers
// {"family_id", "device_id", "person_id", "person_folder",
// "recovery_key": "not_saved"}. A failure once the library was made
// removes its hidden folder again, so that a new try can begin afresh.
boost::asio::awaitable<std::expected<nlohmann::json, qor_api::errors::ApiError>> make_family(
    std::shared_ptr<EngineState> state, qor_crypto::device::SharedDeviceKeys keys,
    qor_crypto::sign::SigningKey root, std::string family_name, std::string person_name,
    std::string folder);

}  // namespace qor_state::online
