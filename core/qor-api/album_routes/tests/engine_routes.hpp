/*
 * Sets up an engine state over an index of five photos and a family record, and serves the album
 * routes on it, so that a test can send requests and then look at what they left behind. SetUp
 * creates the engine, fills the library, and only then hands library and family to the engine;
 * serve() passes that same engine and the job store to the server. A count taken with entry_count
 * before a request can be given to entries_since afterwards, which leaves just the entries
 * appended in between.
 */
#pragma once
// The engine's own album host over a real library and a real family
// record, served on 127.0.0.1 through every layer of the local API.

#include <gtest/gtest.h>

#include "qor/api/album_routes/album_routes.hpp"
#include "qor/api/state/engine_state.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "served.hpp"
#include "state_fixture.hpp"

namespace qor_api::album_routes::engine_test {

using nlohmann::json;
using qor_api::testing::Reply;
using qor_api::testing::Served;
using qor_log::ids::Hash32;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'790'000'000'000;

// Writes n big-endian into bytes 0 to 3, so hashes compare bytewise in the order of n:
// hash_of(258) begins 0, 0, 1, 2. The last byte is 1, which keeps hash_of(0) from being all zeros.
inline Hash32 hash_of(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0);
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  h.bytes[31] = 1;
  return h;
}

// The field's name is expected as the error message itself; the problem is looked up in the first
// entry of the field list only.
inline void expect_field(const Reply& r, std::string_view field, std::string_view problem) {
  EXPECT_EQ(r.status, 422) << r.body.dump();
  EXPECT_EQ(r.body["error"]["message"], field);
  EXPECT_EQ(r.body["error"]["details"]["fields"][0]["problem"], problem);
}

class EngineRoutes : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    engine = make();
    library.emplace(person_library([this](qor_index::library::LibraryConfig& c) {
      c.seams.files = [this](std::string_view step, const std::filesystem::path& file) {
        // The flag is read at each call, so a test can turn write failures on after SetUp and off
        // again.
        if (fail_times && file.string().find("albums-made") != std::string::npos && step == "write")
          return std::make_error_code(std::errc::io_error);
        return std::error_code{};
      };
    }));
    // Photos 0 to 4 lie one hour apart, the first twenty days before kNow. The product is computed
    // in 32 bits and would wrap from i = 1194 on.
    for (std::uint32_t i = 0; i < 5; ++i) add_photo(i, kNow - 20 * kDay + i * 3600'000);
    engine->set_library(*library);
    auto record = std::make_shared<qor_net::shared::SharedRecord>(
        family.record_for(qor_net::testfamily::TestFamily::id(family.home)));
    engine->set_node_family(state::camera::NodeFamily{*record, family.home_keys});
  }

  void add_photo(std::uint32_t n, std::int64_t capture_ms) {
    add_photo(n, capture_ms, family.person);
  }

  void add_photo(std::uint32_t n, std::optional<std::int64_t> capture_ms,
                 std::optional<qor_log::ids::PersonId> person) {
    add_row(photo_row(n, capture_ms, person));
  }

  static qor_index::index::PhotoRow photo_row(std::uint32_t n,
                                              std::optional<std::int64_t> capture_ms,
                                              std::optional<qor_log::ids::PersonId> person) {
    qor_index::index::PhotoRow r;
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

  void add_row(const qor_index::index::PhotoRow& r) {
    auto w =
        library->with_index([&](qor_index::index::Index& ix) -> qor_index::index::Result<void> {
          return ix.upsert_photo(r);
        });
    // A failed ASSERT leaves only add_row; the caller goes on.
    ASSERT_TRUE(w);
  }

  Served serve() {
    return Served([](server::Router& r) { add_routes(r); },
                  server::AppState{engine, nullptr, jobs, {}});
  }

  // The entries appended after the first `from`.
  std::vector<qor_log::entry::Entry> entries_since(std::size_t from) const {
    return engine->node_family()->record.read([&](const qor_log::record::FamilyRecord& r) {
      // Filled with copies, so the result stays valid after the read has ended.
      std::vector<qor_log::entry::Entry> out;
      std::size_t n = 0;
      // With from = 3 the entries 0, 1 and 2 are skipped; a value past the end gives an empty
      // list.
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
  std::shared_ptr<state::EngineState> engine;
  std::optional<Library> library;
  bool fail_times = false;
  std::shared_ptr<jobs::JobStore> jobs = std::make_shared<jobs::JobStore>();
};

inline std::size_t entry_count(const state::EngineState& engine) {
  return engine.node_family()->record.read([](const qor_log::record::FamilyRecord& r) {
    std::size_t n = 0;
    for (const auto& e : r.all_entries()) {
      (void)e;
      ++n;
    }
    return n;
  });
}

// Ends in its own line break, so it can be joined directly to other header lines.
inline std::string key_header(std::string_view key) {
  return "Idempotency-Key: " + std::string(key) + "\r\n";
}

}  // namespace qor_api::album_routes::engine_test
