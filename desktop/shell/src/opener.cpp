/*
 * Starts the opener tool directly with the link as its one argument, with no command line to
 * quote. True means that the tool started, not that the link opened.
 */
#include "qor/desktop/shell/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "qor/desktop/shell/rules.hpp"
#include "qor/engine/host/shell.hpp"

extern char** environ;

namespace qor_desktop::shell {

bool open_link(const std::string& link, const std::string& tool) {
  if (!link_allowed(link)) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    // The tool reads an empty input and its output is dropped.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::string arg0 = tool, arg1 = link;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    qor_engine::host::shell_line("could not start: " + tool + ": " +
                                 std::error_code(rc, std::generic_category()).message());
    return false;
  }
  // An ended child stays a zombie until it is waited for; the detached thread does that without
  // holding up the caller.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace qor_desktop::shell
