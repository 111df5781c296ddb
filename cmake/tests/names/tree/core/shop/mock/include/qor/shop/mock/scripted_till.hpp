#pragma once

namespace qor_shop::mock {
class ScriptedTill {};
}  // namespace qor_shop::mock
