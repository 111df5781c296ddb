#include "reads_fixture.hpp"

namespace rollback_test {

using namespace library_test;
using library_test::reads::hash_of;

TEST_F(ReadsTest, ReadHandleThatCannotRollBackIsClosedWithAWarning) {
  qor_testkit::LogCapture::get().clear();
  // A read that ends the transaction itself leaves the closing ROLLBACK
  // nothing to end.
  auto r = lib->with_reader([](ix::Index& index) -> Result<int> {
    if (auto e = index.conn().exec("ROLLBACK"); !e) return std::unexpected(e.error());
    return 7;
  });
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(logged("index read: a read handle could not roll back and was closed").size(), 1u);
  EXPECT_EQ(lib->reader_counts().idle, 0u);
  EXPECT_EQ(lib->reader_counts().in_use, 0u);

  // A sound read gives its handle back.
  ASSERT_TRUE(lib->photos({}).has_value());
  EXPECT_EQ(lib->reader_counts().idle, 1u);
  EXPECT_EQ(logged("index read: a read handle could not roll back and was closed").size(), 1u);
}

}  // namespace rollback_test
