/*
 * Builds the error values of the index and describes them in three ways: a fixed code for
 * programs, a short message, and a debug text with the details. Each description visits the
 * variant `v_` and picks the lambda for the alternative it holds. Paths appear in the debug text
 * only, so use that one where the file must be known.
 */
#include "qor/index/error.hpp"

#include <cerrno>

namespace qor_index::error {

namespace {
// Joins several lambdas into one object with all their call operators, so that std::visit chooses
// by type. The visits below have no catch-all, so a new alternative without its own lambda does
// not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets `Overload{...}` deduce its types from the lambdas given.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

bool is_disk_full(std::error_code error) {
  // Comparing with std::errc goes through the category's mapping, so a system ENOSPC already
  // matches here.
  if (error == std::errc::no_space_on_device) return true;
  // A raw number from a category that does not map to the generic one.
  return error.value() == ENOSPC &&
         (error.category() == std::system_category() || error.category() == std::generic_category());
}

IndexError IndexError::io(std::string_view op, std::filesystem::path path, std::error_code error) {
  return IndexError(Io{op, std::move(path), error});
}

IndexError IndexError::json(std::filesystem::path path, std::string what) {
  return IndexError(Json{std::move(path), std::move(what)});
}

// The views refer to string literals and so stay good after the error is gone.
std::string_view IndexError::code() const {
  return std::visit(Overload{
                        [](const Io& e) -> std::string_view {
                          // A full disk gets its own code although it is stored as a plain Io
                          // error.
                          return is_disk_full(e.error) ? "disk_full" : "io_error";
                        },
                        [](const Json&) -> std::string_view { return "bad_file"; },
                        [](const HashMismatch&) -> std::string_view { return "hash_mismatch"; },
                        [](const NamesExhausted&) -> std::string_view { return "name_taken"; },
                    },
                    v_);
}

std::string IndexError::message() const {
  return std::visit(Overload{
                        [](const Io& e) { return fmt::format("{} failed: {}", e.op, e.error.message()); },
                        [](const Json& e) { return fmt::format("JSON file: {}", e.what); },
                        [](const HashMismatch&) { return std::string("the file's hash does not match"); },
                        [](const NamesExhausted&) { return std::string("every name up to (9999) is taken"); },
                    },
                    v_);
}

std::string IndexError::debug() const {
  return std::visit(
      Overload{
          [](const Io& e) {
            // Doubled braces are fmt's escape for a single one, so the text starts with "Io {
            // op:".
            return fmt::format("Io {{ op: \"{}\", path: \"{}\", error: \"{}\" ({}) }}", e.op,
                               e.path.native(), e.error.message(), e.error.value());
          },
          [](const Json& e) {
            return fmt::format("Json {{ path: \"{}\", what: \"{}\" }}", e.path.native(), e.what);
          },
          [](const HashMismatch& e) {
            return fmt::format("HashMismatch {{ expected: {}, actual: {} }}", e.expected.text(), e.actual.text());
          },
          [](const NamesExhausted&) { return std::string("NamesExhausted"); },
      },
      v_);
}

// Holds only for an Io error with the "no such file" condition; any other alternative makes get_if
// return null and the answer false.
bool IndexError::is_not_found() const {
  const auto* io = std::get_if<Io>(&v_);
  return io != nullptr && io->error == std::errc::no_such_file_or_directory;
}

}  // namespace qor_index::error
