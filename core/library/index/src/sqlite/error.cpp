/*
 * Turns bare SQLite result codes into IndexError values, sorts such errors by primary code, and
 * proves at compile time that the project's own code and flag constants equal SQLite's.
 */
#include <sqlite3.h>

#include "qor/library/index/sqlite.hpp"

namespace qor_library::index {

IndexError sqlite_error(int code) {
  return IndexError(IndexError::Sqlite{code, ::sqlite3_errstr(code)});
}

// An error that holds no Sqlite part gives 0, which is SQLITE_OK, so no failure case of a switch
// on the result matches it.
int sqlite_primary(const IndexError& e) {
  const auto* s = e.get_if<IndexError::Sqlite>();
  return s ? primary_code(s->code) : 0;
}

bool is_damage(const IndexError& e) {
  const int p = sqlite_primary(e);
  return p == SQLITE_CORRUPT || p == SQLITE_NOTADB;
}

static_assert(sqlite_code::kCorrupt == SQLITE_CORRUPT && sqlite_code::kNotADb == SQLITE_NOTADB &&
              sqlite_code::kBusy == SQLITE_BUSY && sqlite_code::kLocked == SQLITE_LOCKED &&
              sqlite_code::kReadOnly == SQLITE_READONLY &&
              sqlite_code::kInterrupt == SQLITE_INTERRUPT && sqlite_code::kIoErr == SQLITE_IOERR &&
              sqlite_code::kFull == SQLITE_FULL && sqlite_code::kNoMem == SQLITE_NOMEM &&
              sqlite_code::kError == SQLITE_ERROR && sqlite_code::kCantOpen == SQLITE_CANTOPEN &&
              sqlite_code::kMismatch == SQLITE_MISMATCH);
// Connection::open hands its flags to sqlite3_open_v2 unchanged, so these must stay bit for bit
// the same.
static_assert(open_flags::kReadOnly == SQLITE_OPEN_READONLY &&
              open_flags::kReadWrite == SQLITE_OPEN_READWRITE &&
              open_flags::kCreate == SQLITE_OPEN_CREATE && open_flags::kUri == SQLITE_OPEN_URI &&
              open_flags::kNoMutex == SQLITE_OPEN_NOMUTEX);

}  // namespace qor_library::index
