# Dependencies found once for the whole tree. Libraries link the imported
# targets; each names only what it uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(QOR_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QOR_BENCH)
  find_package(benchmark REQUIRED)
endif()

find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
