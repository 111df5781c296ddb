#pragma once
// Replacing the family's recovery key, and putting things back when the
// replacement fails after the new words were already kept.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/crypto/recovery.hpp"
#include "qor/keystore/key_store.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::recovery_key {

// What the pending slot held when a replacement began.
struct OldPending {
  struct Words {
    qor_crypto::recovery::RecoverySecret secret;
  };
  struct Nothing {};
  struct ReadFailed {};
  struct Other {};
  using Held = std::variant<Nothing, Words, ReadFailed, Other>;
  Held held = Nothing{};
};

struct UndoInputs {
  qor_keystore::SharedKeyStore store;
  // The words to put back as the pending item; none: the slot is cleared.
  std::optional<qor_crypto::recovery::RecoverySecret> old_words;
  // When given, the words go back only over an empty slot or an item of
  // this family.
  std::optional<qor_record::ids::FamilyId> check_family;
  std::optional<qor_library::core::Library> library;
  std::optional<qor_library::qordir::RecoveryWordsMark> previous_mark;
  // Set-aside copies of the old words, wiped once they are back.
  std::optional<std::vector<std::filesystem::path>> files;
};

// Never fails to the caller: each step that fails is logged and the next
// one runs.
boost::asio::awaitable<void> undo_new_recovery_key(UndoInputs in);

}  // namespace qor_state::recovery_key
