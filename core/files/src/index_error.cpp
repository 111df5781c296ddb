/*
 * Builds IndexError values and turns them into text. The failure sits in the variant v_: the io
 * and json factories fill the Io and Json alternatives, and code, message and debug each visit v_
 * with one lambda per alternative to give a short code, a readable sentence or a dump of the
 * fields. Two alternatives can share a code, so the code alone does not tell which one is held.
 */
#include "qor/files/error.hpp"

#include <cerrno>

namespace qor_files::error {

namespace {
// Joins several lambdas into one callable by inheriting their call operators, so std::visit picks
// the lambda by the type held. The visits below have no catch-all lambda: a new alternative of v_
// that none of them takes stops the build until each visit handles it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

// EDQUOT has no std::errc name and is compared as an error_code, which matches only within the
// same category. EDQUOT in the system category therefore fails the first test and is caught by its
// raw number in the second. The category test there matters: in another category the same number
// can mean something else.
bool is_disk_full(std::error_code error) {
  // A used-up quota is a full disk for this user: the same remedy.
  if (error == std::errc::no_space_on_device ||
      error == std::error_code(EDQUOT, std::generic_category()))
    return true;
  // A raw number from a category that does not map to the generic one.
  return (error.value() == ENOSPC || error.value() == EDQUOT) &&
         (error.category() == std::system_category() ||
          error.category() == std::generic_category());
}

std::string json_fault(const JsonReadFault& fault) {
  std::string_view what = "is not JSON";
  switch (fault.kind) {
    case JsonReadFault::Kind::wrong_kind: what = "holds a value of the wrong kind"; break;
    case JsonReadFault::Kind::unreadable: what = "could not be read"; break;
    case JsonReadFault::Kind::ends_early: what = "ends too early"; break;
    case JsonReadFault::Kind::not_json: break;
  }
  return fmt::format("{} (line {}, column {})", what, fault.line, fault.column);
}

IndexError IndexError::io(std::string_view op, std::filesystem::path path, std::error_code error) {
  return IndexError(Io{op, std::move(path), error});
}

IndexError IndexError::json(std::filesystem::path path, std::string what) {
  return IndexError(Json{std::move(path), std::move(what)});
}

// Unusable hands out its own reason as the code, so the set of codes is not closed here.
std::string_view IndexError::code() const {
  return std::visit(Overload{
                        [](const Io& e) -> std::string_view {
                          // A write that hits a full disk gets the same code as the DiskFull
                          // alternative.
                          return is_disk_full(e.error) ? "disk_full" : "io_error";
                        },
                        [](const Sqlite&) -> std::string_view { return "index_error"; },
                        [](const Json&) -> std::string_view { return "bad_file"; },
                        [](const NewerVersion&) -> std::string_view { return "newer_version"; },
                        [](const HashMismatch&) -> std::string_view { return "hash_mismatch"; },
                        // Both report a received file that is not what was announced.
                        [](const SizeMismatch&) -> std::string_view { return "hash_mismatch"; },
                        [](const NamesExhausted&) -> std::string_view { return "name_taken"; },
                        [](const DiskFull&) -> std::string_view { return "disk_full"; },
                        [](const Locked&) -> std::string_view { return "folder_locked"; },
                        [](const Unusable& e) -> std::string_view { return e.reason; },
                        [](const NotFound&) -> std::string_view { return "not_found"; },
                        [](const CarryClosed&) -> std::string_view { return "carry_closed"; },
                        [](const Invalid&) -> std::string_view { return "invalid"; },
                    },
                    v_);
}

// Fixed texts are wrapped in std::string to match what fmt::format returns, since all lambdas of
// one visit must return the same type.
std::string IndexError::message() const {
  return std::visit(
      Overload{
          [](const Io& e) { return fmt::format("{} failed: {}", e.op, e.error.message()); },
          [](const Sqlite& e) { return fmt::format("index database: {}", e.text); },
          [](const Json& e) { return fmt::format("JSON file: {}", e.what); },
          [](const NewerVersion& e) {
            return fmt::format("written by a newer version of the app (v {})", e.v);
          },
          [](const HashMismatch&) { return std::string("the file's hash does not match"); },
          [](const SizeMismatch& e) {
            // The actual size comes first here, the reverse of debug: 100 announced and 80 found
            // reads "the file has 80 bytes, 100 were announced".
            return fmt::format("the file has {} bytes, {} were announced", e.actual, e.expected);
          },
          [](const NamesExhausted&) { return std::string("every name up to (9999) is taken"); },
          [](const DiskFull& e) {
            return fmt::format("disk guard: {} bytes free, {} needed, {} must stay free", e.free,
                               e.needed, e.reserve);
          },
          [](const Locked&) {
            return std::string(
                "the photo folder is open in the app on another computer or account");
          },
          [](const Unusable& e) {
            return fmt::format("the photo folder cannot be used: {}", e.reason);
          },
          [](const NotFound& e) { return fmt::format("not found: {}", e.what); },
          [](const CarryClosed&) {
            return std::string("this computer takes no more photos to carry");
          },
          [](const Invalid& e) { return fmt::format("invalid: {}", e.text); },
      },
      v_);
}

// Doubled braces in the format strings print as single ones.
std::string IndexError::debug() const {
  return std::visit(
      Overload{
          [](const Io& e) {
            return fmt::format("Io {{ op: \"{}\", path: \"{}\", error: \"{}\" ({}) }}", e.op,
                               e.path.native(), e.error.message(), e.error.value());
          },
          [](const Sqlite& e) { return fmt::format("Sqlite({}, \"{}\")", e.code, e.text); },
          [](const Json& e) {
            return fmt::format("Json {{ path: \"{}\", what: \"{}\" }}", e.path.native(), e.what);
          },
          [](const NewerVersion& e) {
            return fmt::format("NewerVersion {{ path: \"{}\", v: {} }}", e.path.native(), e.v);
          },
          [](const HashMismatch& e) {
            return fmt::format("HashMismatch {{ expected: {}, actual: {} }}", e.expected.text(),
                               e.actual.text());
          },
          [](const SizeMismatch& e) {
            return fmt::format("SizeMismatch {{ expected: {}, actual: {} }}", e.expected, e.actual);
          },
          [](const NamesExhausted&) { return std::string("NamesExhausted"); },
          [](const DiskFull& e) {
            return fmt::format("DiskFull {{ free: {}, needed: {}, reserve: {} }}", e.free, e.needed,
                               e.reserve);
          },
          [](const Locked&) { return std::string("Locked"); },
          [](const Unusable& e) { return fmt::format("Unusable(\"{}\")", e.reason); },
          [](const NotFound& e) { return fmt::format("NotFound(\"{}\")", e.what); },
          [](const CarryClosed&) { return std::string("CarryClosed"); },
          [](const Invalid& e) { return fmt::format("Invalid(\"{}\")", e.text); },
      },
      v_);
}

// An Io failure with ENOENT counts too, though its code is io_error, so comparing code() with
// not_found would miss it.
bool IndexError::is_not_found() const {
  if (std::holds_alternative<NotFound>(v_)) return true;
  const auto* io = std::get_if<Io>(&v_);
  return io != nullptr && io->error == std::errc::no_such_file_or_directory;
}

}  // namespace qor_files::error
