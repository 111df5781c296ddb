#pragma once
// This computer's live state as a Viewer: one `ViewerLive` for the engine
// state's life, kept with the role loops of its node parts like the
// engine's `Mirrors`. The Viewer role loop and its rounds write it; the
// page's calls read it and wake the loop through it; start over clears it.
//
//   qor_state::online::own_viewer(state).wake().notify_one();

namespace qor_roles::viewer {
class ViewerLive;
}

namespace qor_state {
class EngineState;
}

namespace qor_state::online {

// The role loops' `ViewerLive` (copies share its state); a fresh one that
// no loop reads when the node parts bring role loops of their own.
qor_roles::viewer::ViewerLive own_viewer(const EngineState& state);

}  // namespace qor_state::online
