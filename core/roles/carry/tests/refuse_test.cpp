// Start over and a lower role are refused while a real carry folder holds
// a carried photo, and pass with only stray files left.

#include "qor/roles/carry/refuse.hpp"

#include <gtest/gtest.h>

#include "carry_fixture.hpp"
#include "qor/async/runtime.hpp"

namespace refuse_test {
namespace {

using namespace carry_test;
using qor_roles::carry::refuse_while_carrying;

class RefuseTest : public CarryTest {
 protected:
  std::optional<qor_api::errors::ApiError> refusal() {
    return *rt.block_on(refuse_while_carrying(*lib));
  }
  qor_async::Runtime rt{{.workers = 1}};
};

TEST_F(RefuseTest, OneCarriedPhotoRefusesAndStraysDoNot) {
  EXPECT_EQ(refusal(), std::nullopt);
  qor_testkit::write_file(paths.carry / phone.text() / "stray.jpg", "stray");
  const Hash32 shrunk = carry("a photo whose file is cut short");
  qor_testkit::write_file(*lib->carry_file(shrunk), "cut");
  ASSERT_EQ(lib->carry_scan().wrong_size_files, 1u);
  EXPECT_EQ(refusal(), std::nullopt);

  carry(std::string(2'000'000, 'p'));
  const auto r = refusal();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 409);
  EXPECT_EQ(r->code(), "conflict");
  EXPECT_EQ(r->message(), "this computer still carries photos that no Photo home has stored");
  EXPECT_EQ(
      r->details(),
      nlohmann::json({{"reason", "carried_photos_waiting"}, {"count", 1}, {"bytes", 2000000}}));
}

}  // namespace
}  // namespace refuse_test
