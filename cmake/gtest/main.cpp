// The main of every GoogleTest program. ctest runs a whole suite in one
// process, so a run whose every case skipped (a root-only suite run as
// another user, say) ends with the code ctest counts as a skip; a run with
// any case passed or failed ends as GoogleTest ends it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (result == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) return 77;
  return result;
}
