#pragma once
// A Viewer library in a temporary folder with an engine state over it, the
// family record of a test family and the node's parts put in place for one
// of its computers.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine_over.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/files.hpp"
#include "reads_fixture.hpp"

namespace viewer_fixture {

namespace fs = std::filesystem;
using qor_api::errors::ApiError;
using qor_net::testfamily::TestFamily;
using qor_state::EngineState;

class ViewerHomeTest : public library_test::ViewerReadsTest {
 protected:
  // An engine state over this library, with the node's parts of `as` in
  // place; without `as` no node runs, without `library` none is open.
  std::shared_ptr<EngineState> engine(std::optional<qor_record::ids::DeviceId> as,
                                      bool library = true) {
    return qor_state::testing::engine_over(clock, dir.path() / "app", library ? lib : std::nullopt,
                                           f, as);
  }
  std::shared_ptr<EngineState> viewer() { return engine(TestFamily::id(f.viewer)); }

  fs::path put_cached(const qor_record::ids::Hash32& h, std::string_view name, std::size_t size) {
    const fs::path p = lib->cache_path(h, name);
    fs::create_directories(p.parent_path());
    qor_testkit::write_file(p, std::string(size, 'c'));
    return p;
  }

  TestFamily f;
};

inline std::string error_of(const ApiError& e) {
  return std::to_string(e.status()) + " " + std::string(e.code()) + " " + std::string(e.message());
}

}  // namespace viewer_fixture
