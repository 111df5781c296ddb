/*
 * Gives the album route tests a running engine with its photos and family record, and the means to
 * see what a request wrote. A test sends requests through the server from serve(), and the engine
 * behind it appends signed entries to the family record. Tests take entry_count before a request
 * and hand it to entries_since afterwards, which gives just the new entries. Those can go on to
 * check_with_cbor2, where a Python script reads their bytes without the engine's decoder. The
 * engine, the library and the job store belong to the fixture, so servers made in one test share
 * them.
 */
#pragma once
// The engine's own album host over a real library and a real family
// record, served on 127.0.0.1 through every layer of the local API.

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>

#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "served.hpp"
#include "state_fixture.hpp"

namespace qor_api::routes_albums::engine_test {

using nlohmann::json;
using qor_api::testing::Reply;
using qor_api::testing::Served;
using qor_record::ids::Hash32;

constexpr std::int64_t kDay = 86'400'000;
// Where the family's clock starts; the photos' capture times are counted back from it.
constexpr std::int64_t kNow = 1'790'000'000'000;

// The number goes big-endian into the first four bytes, so 258 gives 0, 0, 1, 2, and the last byte
// is 1, which keeps number 0 from being all zeros.
inline Hash32 hash_of(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0);
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  h.bytes[31] = 1;
  return h;
}

// A refused field is named in the error's message, and the reason stands in the first entry of the
// details. Further entries are not looked at.
inline void expect_field(const Reply& r, std::string_view field, std::string_view problem) {
  EXPECT_EQ(r.status, 422) << r.body.dump();
  EXPECT_EQ(r.body["error"]["message"], field);
  EXPECT_EQ(r.body["error"]["details"]["fields"][0]["problem"], problem);
}

class EngineRoutes : public qor_state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    engine = make();
    library.emplace(person_library([this](qor_library::core::LibraryConfig& c) {
      c.seams.files = [this](std::string_view step, const std::filesystem::path& file) {
        // Looks for the name anywhere in the path and fails the write step alone. The flag is read
        // at each call, so a test can set it after SetUp.
        if (fail_times && file.string().find("albums-made") != std::string::npos && step == "write")
          return std::make_error_code(std::errc::io_error);
        return std::error_code{};
      };
    }));
    // Photos 0 to 4, one hour apart, starting 20 days before kNow. The product is worked out in 32
    // bits and would wrap from i = 1194 on, so many more photos need a 64-bit factor.
    for (std::uint32_t i = 0; i < 5; ++i) add_photo(i, kNow - 20 * kDay + i * 3600'000);
    engine->set_library(*library);
    auto record = std::make_shared<qor_net::shared::SharedRecord>(
        family.record_for(qor_net::testfamily::TestFamily::id(family.home)));
    engine->set_node_family(qor_state::camera::NodeFamily{*record, family.home_keys});
  }

  void add_photo(std::uint32_t n, std::int64_t capture_ms) {
    add_photo(n, capture_ms, family.person);
  }

  // Either value may be left empty, for a photo without a capture time or without a person.
  void add_photo(std::uint32_t n, std::optional<std::int64_t> capture_ms,
                 std::optional<qor_record::ids::PersonId> person) {
    add_row(photo_row(n, capture_ms, person));
  }

  // Returns the row without storing it, so a test can still set a device or a position before
  // add_row.
  static qor_library::index::PhotoRow photo_row(std::uint32_t n,
                                                std::optional<std::int64_t> capture_ms,
                                                std::optional<qor_record::ids::PersonId> person) {
    qor_library::index::PhotoRow r;
    r.hash = hash_of(n);
    r.person = person;
    r.size = 10;
    r.source = 1;
    r.media = 1;
    r.mime = "image/jpeg";
    r.original_name = "IMG.jpg";
    r.capture_ms = capture_ms;
    r.received_ms = 1;
    r.status = 1;
    return r;
  }

  void add_row(const qor_library::index::PhotoRow& r) {
    auto w =
        library->with_index([&](qor_library::index::Index& ix) -> qor_library::index::Result<void> {
          return ix.upsert_photo(r);
        });
    // Ends only this helper when it fails; the calling test carries on with the failure recorded.
    ASSERT_TRUE(w);
  }

  Served serve() {
    return Served([](server::Router& r) { add_routes(r); },
                  server::AppState{engine, nullptr, jobs, {}});
  }

  // The entries appended after the first `from`.
  std::vector<qor_record::entry::Entry> entries_since(std::size_t from) const {
    // Copies the entries out during the read, so the result stays valid when the record grows
    // later. With 5 entries and from = 2 it returns the last 3; a from at or past the end gives
    // none.
    return engine->node_family()->record.read([&](const qor_record::record::FamilyRecord& r) {
      std::vector<qor_record::entry::Entry> out;
      std::size_t n = 0;
      for (const auto& e : r.all_entries())
        if (n++ >= from) out.push_back(e);
      return out;
    });
  }

  std::string create_body(std::string name, std::vector<std::uint32_t> photos) {
    json hashes = json::array();
    for (auto p : photos) hashes.push_back(hash_of(p).text());
    return json{{"hashes", hashes}, {"name", name}}.dump();
  }

  qor_net::testfamily::TestFamily family{{.wall_ms = kNow}};
  std::shared_ptr<qor_state::EngineState> engine;
  std::optional<Library> library;
  bool fail_times = false;
  std::shared_ptr<jobs::JobStore> jobs = std::make_shared<jobs::JobStore>();
};

// Counts by walking the record. Two equal counts around a request show that it appended nothing.
inline std::size_t entry_count(const qor_state::EngineState& engine) {
  return engine.node_family()->record.read([](const qor_record::record::FamilyRecord& r) {
    std::size_t n = 0;
    for (const auto& e : r.all_entries()) {
      (void)e;
      ++n;
    }
    return n;
  });
}

// Ends with its own line break, as the server helper takes header lines as raw text.
inline std::string key_header(std::string_view key) {
  return "Idempotency-Key: " + std::string(key) + "\r\n";
}

// Python's cbor2 reads each entry as written ("e0", "e1", … in a fresh
// folder, given to `script` as its first argument): an independent reader
// of what other devices receive. Skips without python3-cbor2.
inline void check_with_cbor2(std::span<const qor_record::entry::Entry> entries,
                             std::string_view script) {
  // The skip returns from this helper only: the calling test is marked as skipped but goes on with
  // its next line, so this call belongs at its end.
  if (std::system("/usr/bin/python3 -c 'import cbor2' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-cbor2 is not installed";
  qor_testkit::TempDir dir("album-edits-cbor");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto bytes = entries[i].bytes();
    // The number in the name keeps the order of the entries. The script sorts by it as a number,
    // since as text e10 would come before e2.
    qor_testkit::write_file(dir.path() / ("e" + std::to_string(i)),
                            std::string(bytes.begin(), bytes.end()));
  }
  // Shares the folder with the entries but does not start with 'e', so the script does not load
  // itself as one.
  qor_testkit::write_file(dir.path() / "check.py", script);
  const std::string cmd =
      "/usr/bin/python3 '" + (dir.path() / "check.py").string() + "' '" + dir.path().string() + "'";
  // A failed assert in the script ends Python with a status other than 0.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << script;
}

// Loads every entry of the folder in `entries`, each body re-encoded
// canonically as it was.
inline constexpr std::string_view kLoadEntries = R"(import sys, os, cbor2
folder = sys.argv[1]
names = sorted((n for n in os.listdir(folder) if n.startswith('e')), key=lambda n: int(n[1:]))
entries = [cbor2.loads(open(os.path.join(folder, n), 'rb').read()) for n in names]
for e in entries:
    body = e[7]
    raw = cbor2.dumps(body)
    assert cbor2.dumps(cbor2.loads(raw), canonical=True) == raw, body
)";

}  // namespace qor_api::routes_albums::engine_test
