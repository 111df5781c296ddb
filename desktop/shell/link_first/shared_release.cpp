// The script engine (JavaScriptCore) is built without run-time type
// information, so the vtables of its objects, its shared pointers' control
// blocks among them, carry no type. It releases those shared pointers
// through the standard library's out-of-line
// `_Sp_counted_base::_M_release_last_use_cold`, a weak symbol the dynamic
// linker binds to this program's own copy when the program has one. A copy
// built with the sanitizers' dynamic type check then finds no type on the
// engine's control blocks and stops the program, though nothing is wrong;
// the sanitizers' suppression files do not reach this check for objects
// without a type. This file is built without that check and comes first in
// the link, so the copy the program exports is this one.
#include <memory>

namespace {
[[maybe_unused]] const bool kSharedReleaseHere = [] {
  auto p = std::make_shared<int>(0);
  std::weak_ptr<int> w = p;
  p.reset();
  return w.expired();
}();
}  // namespace
