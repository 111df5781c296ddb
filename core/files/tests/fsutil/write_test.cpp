#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qor/files/fsutil/write.hpp"

namespace {

// More than a pipe takes in one write, read back while it is written, so
// the loop has to go on after short writes.
TEST(WriteAll, WritesEveryByteThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(qor_files::fsutil::write_all(fds[1], big).has_value());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, big);
  EXPECT_TRUE(qor_files::fsutil::write_all(-1, "").has_value());
}

TEST(WriteAll, AFailureKeepsItsErrno) {
  auto r = qor_files::fsutil::write_all(-1, "abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "bad_descriptor");
  EXPECT_EQ(r.error().message(), "the file could not be written: bad file descriptor");
}

}  // namespace
