#pragma once
// This computer's own mirror pulls and the registry of the computers that
// pull from it: one `Mirrors` for the engine state's life, kept with the
// role loops of its node parts. The Mirror role loop writes it; the page's
// calls read it and wake the loop through it.
//
//   qor_state::online::own_mirrors(state).wake().notify_one();

namespace qor_roles::mirror {
class Mirrors;
}

namespace qor_state {
class EngineState;
}

namespace qor_state::online {

// The role loops' `Mirrors` (copies share its state); a fresh one that no
// loop reads when the node parts bring role loops of their own.
qor_roles::mirror::Mirrors own_mirrors(const EngineState& state);

}  // namespace qor_state::online
