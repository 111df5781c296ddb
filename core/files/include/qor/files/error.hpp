#pragma once
// The one error value of the library layer: its folders, state files, file
// names, index and file operations. Callers read a short machine word
// (`code`), a one-line text for people (`message`) and a debug form. It
// lives with the file layer because `SafeFs` returns it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qor/record/formats/ids.hpp"

namespace qor_files::error {

class IndexError {
 public:
  // A failed file-system step. `op` is a fixed step word ("write",
  // "rename", ...); the path stays in the value for callers and the debug
  // form but is not part of the text.
  struct Io {
    std::string_view op;
    std::filesystem::path path;
    std::error_code error;
  };
  // A failure of the index database: SQLite's result code and its own text.
  struct Sqlite {
    int code = 0;
    std::string text;
  };
  // A JSON file that could not be written or read.
  struct Json {
    std::filesystem::path path;
    std::string what;
  };
  // A file written by a newer version of the app; `v` is the version found.
  struct NewerVersion {
    std::filesystem::path path;
    std::uint64_t v = 0;
  };
  // A file whose bytes read back differ from those meant to be there.
  struct HashMismatch {
    qor_record::ids::Hash32 expected;
    qor_record::ids::Hash32 actual;
  };
  // A received file whose length differs from the one announced.
  struct SizeMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  // No free name was left in a name sequence.
  struct NamesExhausted {};
  // The disk guard's refusal: free bytes, bytes asked for (with what running
  // writes hold) and bytes that must stay free.
  struct DiskFull {
    std::uint64_t free = 0;
    std::uint64_t needed = 0;
    std::uint64_t reserve = 0;
  };
  // The photo folder is held by the app on another computer or account.
  struct Locked {};
  // The photo folder cannot be used; the reason word (static text, e.g.
  // "other_device") is also the code.
  struct Unusable {
    std::string_view reason;
  };
  // Something looked up is missing; a fixed word (static text) names it.
  struct NotFound {
    std::string_view what;
  };
  // This computer takes no more photos to carry.
  struct CarryClosed {};
  // A request or value that is not valid.
  struct Invalid {
    std::string text;
  };

  // In the order of the tag: later code relies on it.
  using Variant =
      std::variant<Io, Sqlite, Json, NewerVersion, HashMismatch, SizeMismatch, NamesExhausted,
                   DiskFull, Locked, Unusable, NotFound, CarryClosed, Invalid>;

  IndexError(Io v) : v_(std::move(v)) {}
  IndexError(Sqlite v) : v_(std::move(v)) {}
  IndexError(Json v) : v_(std::move(v)) {}
  IndexError(NewerVersion v) : v_(std::move(v)) {}
  IndexError(HashMismatch v) : v_(v) {}
  IndexError(SizeMismatch v) : v_(v) {}
  IndexError(NamesExhausted v) : v_(v) {}
  IndexError(DiskFull v) : v_(v) {}
  IndexError(Locked v) : v_(v) {}
  IndexError(Unusable v) : v_(v) {}
  IndexError(NotFound v) : v_(v) {}
  IndexError(CarryClosed v) : v_(v) {}
  IndexError(Invalid v) : v_(std::move(v)) {}

  // `op` must be a static text: the value keeps only a view of it.
  static IndexError io(std::string_view op, std::filesystem::path path, std::error_code error);
  static IndexError json(std::filesystem::path path, std::string what);
  static IndexError names_exhausted() { return IndexError(NamesExhausted{}); }

  std::string_view code() const;
  std::string message() const;
  std::string debug() const;
  // True for `NotFound`, and for an I/O failure whose cause is a missing
  // file or folder.
  bool is_not_found() const;

  const Variant& value() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

 private:
  Variant v_;
};

// Whether a system error says that the storage is full.
bool is_disk_full(std::error_code error);

// A JSON reader's failure, by kind, with the reader's position of it (line
// and column; 0 and 0 for a value that was read whole but has the wrong
// shape).
struct JsonReadFault {
  enum class Kind : std::uint8_t {
    wrong_kind,  // JSON, but not the shape expected
    unreadable,  // the bytes could not be read
    ends_early,  // the text ends inside a value
    not_json,    // any other syntax error
  };
  Kind kind = Kind::not_json;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

// The `what` text of a `Json` error for a reader's failure:
// "ends too early (line 1, column 0)".
std::string json_fault(const JsonReadFault& fault);

}  // namespace qor_files::error

template <>
struct fmt::formatter<qor_files::error::IndexError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qor_files::error::IndexError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
