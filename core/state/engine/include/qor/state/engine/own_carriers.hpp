#pragma once
// The Photo home's live state of its carry pulls: one `Carriers` for the
// engine state's life, kept with the role loops of its node parts like the
// engine's `Mirrors`. The carry pulls write it; the page's calls read it
// and wake the pulls through it; start over clears it.
//
//   qor_state::online::own_carriers(state).wake().notify_one();

namespace qor_roles::carry {
class Carriers;
}

namespace qor_state {
class EngineState;
}

namespace qor_state::online {

// The role loops' `Carriers` (copies share its state); a fresh one that
// no task reads when the node parts bring role loops of their own.
qor_roles::carry::Carriers own_carriers(const EngineState& state);

}  // namespace qor_state::online
