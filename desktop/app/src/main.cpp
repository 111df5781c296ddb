// quorrel: the desktop program (see qor/desktop/app/entry.hpp).
#include <memory>

#include "qor/desktop/app/entry.hpp"

namespace {
// The web view's script engine frees its shared objects through the copy of
// the standard library's shared-pointer release that this program holds.
// This file is built without the sanitizers' dynamic type check and comes
// first in the link, so that copy is one without the check, which cannot
// see the script engine's types and would stop the program.
[[maybe_unused]] const bool kSharedReleaseHere = [] {
  auto p = std::make_shared<int>(0);
  std::weak_ptr<int> w = p;
  p.reset();
  return w.expired();
}();
}  // namespace

int main(int argc, char** argv) { return qor_desktop::main(argc, argv); }
