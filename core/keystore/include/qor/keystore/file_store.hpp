#pragma once
// The key-file store: each item is a file in one private folder, the keys
// folder. It is the whole key store where no system store serves, and the
// layer under the system store everywhere else. The files hold the item
// bytes as they are, so the folder's privacy is checked on every use.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/files/error.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/keystore/key_store.hpp"

namespace qor_keystore::linux {

// The largest key file that is read. Items are under a hundred bytes; a
// bigger file in a key file's place is refused rather than taken into memory.
inline constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// `Unavailable` with the text "{context}: {the operating system's text}".
KeyStoreError unavailable(std::string_view context, int error_number);

// Makes sure the keys folder is fit to hold keys: when `make` is set it is
// made (mode 0700, with missing parents) and `make_context` names a failure
// to make it; it must be a real folder of the effective user; group and
// other permission bits are taken away. Returns whether the folder exists.
KeyStoreResult<bool> checked_dir(const std::filesystem::path& folder, bool make,
                                 std::string_view make_context = "making the keys folder");

// How a private file of the keys folder is written: mode 0600 (a file
// system that does not keep it fails the write), a temporary name of its
// own held locked until it is named, and with `keep_existing` a hard link
// that never replaces a file already there.
qor_files::WriteOptions private_write(bool keep_existing);

// The texts of a failed private write: "{writing}: ..." up to the naming,
// "{naming}: ..." at it.
struct WriteTexts {
  std::string_view writing;  // "writing the key file"
  std::string_view naming;   // "renaming the key file"
  std::string_view what;     // "key file"
};
KeyStoreError write_failure(const qor_files::error::IndexError& e, const WriteTexts& texts);
// The system's error of a failed step of the naming (rename or link); none
// for a failure before it.
std::optional<int> naming_errno(const qor_files::error::IndexError& e);

// Syncs the folder so that a rename or link in it is durable.
KeyStoreResult<void> flush_dir(const std::filesystem::path& folder);

// The names in the keys folder that `keep` accepts; none when the folder is
// gone.
KeyStoreResult<std::vector<std::string>> names_in_dir(const std::filesystem::path& folder,
                                                      bool (*keep)(std::string_view name));

class FileKeyStore final : public KeyStore {
 public:
  // Key files are written through `fs` (the system's own by default; tests
  // hook its steps to show a full disk or a file system without hard links).
  explicit FileKeyStore(std::filesystem::path folder,
                        std::optional<qor_files::SafeFs> fs = std::nullopt);
  static std::shared_ptr<FileKeyStore> shared(std::filesystem::path folder);

  const std::filesystem::path& folder() const noexcept { return folder_; }
  std::filesystem::path key_file(KeyItem item) const { return folder_ / key_file_name(item); }

  KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(KeyItem item) override;
  KeyStoreResult<bool> create(KeyItem item, std::span<const std::uint8_t> bytes) override;
  KeyStoreResult<void> store(KeyItem item, std::span<const std::uint8_t> bytes) override;
  KeyStoreResult<void> delete_item(KeyItem item) override;
  KeyStoreResult<void> set_aside(KeyItem item, std::uint64_t stamp) override;
  KeyStoreResult<void> clean_up() override;

 private:
  std::filesystem::path folder_;
  qor_files::SafeFs fs_;
};

}  // namespace qor_keystore::linux
