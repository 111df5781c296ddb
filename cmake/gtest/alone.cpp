/*
 * Counts the threads of the process through /proc and, for a case that must not share it, starts
 * the same executable again with a filter naming only that case. An environment variable tells the
 * new process that it is already such a second run, so it reports a failure instead of starting a
 * third. The parent waits and hands back the exit code, or 1 when the run could not be started or
 * ended by a signal.
 */
#include "qor/testing/alone.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qor_testing {
namespace {

constexpr const char* kAloneVariable = "QOR_TEST_ALONE";

}  // namespace

// Gives 0 when the task folder cannot be opened, which a caller comparing with 1 takes as not
// being alone.
int threads_here() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int run_this_case_alone() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return 1;
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (std::getenv(kAloneVariable) != nullptr) {
    ADD_FAILURE() << name << " met " << threads_here() - 1
                  << " other threads even in a process of its own";
    return 1;
  }
  std::string filter = "--gtest_filter=" + name;
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kAloneVariable) + "=1");
  // Built only once env_text is complete, since growing that vector could move the strings these
  // pointers lead into.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), env.data());
  if (spawned != 0) {
    ADD_FAILURE() << "could not start " << name << " alone: " << std::strerror(spawned);
    return 1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  ADD_FAILURE() << name << " alone ended by signal " << WTERMSIG(status);
  return 1;
}

}  // namespace qor_testing
