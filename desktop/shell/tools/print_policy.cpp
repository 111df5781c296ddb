// Writes the page's content security policy to the file named by its one
// argument, so that the page's browser tests serve the page under the very
// policy the shell uses.

#include <cstdio>

#include "qor/desktop/shell/rules.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qor-page-policy <file>\n", stderr);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  const auto& policy = qor_desktop::shell::kContentSecurityPolicy;
  const bool ok = std::fwrite(policy.data(), 1, policy.size(), out) == policy.size() &&
                  std::fputc('\n', out) != EOF;
  return std::fclose(out) == 0 && ok ? 0 : 1;
}
