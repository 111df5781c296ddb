# Sourced by the tests that need a network of their own: two network
# namespaces joined by a veth pair, with multicast on (mDNS runs across it).
# The namespaces have no names: each is held by a sleeping process that
# dies with the test's shell, so a killed test leaves none behind, and the
# veth pair is made inside them, so no interface ever shows in the host's.
#   netns_pair NS_A NS_B VETH_A VETH_B ADDR_A ADDR_B   (addresses with /len)
#   netns_exec NS COMMAND...   (runs COMMAND inside NS, killed if the shell dies)
#   netns_remove NS_A NS_B   (in the caller's exit trap)
#   netns_require TOOL...   (skips without root or without a tool)
# The caller defines skip (exit 77) before it calls netns_require or
# netns_pair.

declare -A netns_holder=()

# Root, the namespace tools and the test's own.
netns_require() {
  [[ "$(id -u)" == 0 ]] || skip "needs root to make network namespaces"
  local t
  for t in ip unshare nsenter setpriv "$@"; do
    command -v "$t" >/dev/null || skip "needs $t"
  done
}

# A namespace held by a process of its own; its pid in netns_holder[NAME].
netns_add() {
  local name="$1" pid
  unshare --net -- setpriv --pdeathsig KILL -- sleep infinity &
  pid=$!
  # The holder is in its namespace once its own differs from ours.
  for _ in $(seq 100); do
    if [[ -e "/proc/$pid/ns/net" && "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ]]; then
      netns_holder[$name]=$pid
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  kill "$pid" 2>/dev/null
  return 1
}

# What runs inside dies with the test's shell too, so that a killed test
# leaves nothing that holds the namespace (what those commands start in
# turn is their own to end).
netns_exec() {
  local name="$1"
  shift
  local enter=(nsenter --net="/proc/${netns_holder[$name]}/ns/net" -- setpriv --pdeathsig KILL --)
  # Run in the background, a function is a copy of the shell that waits for
  # the command; the command takes its place, so the shell it dies with is
  # the test's.
  if [[ "$BASHPID" != "$$" ]]; then exec "${enter[@]}" "$@"; fi
  "${enter[@]}" "$@"
}

netns_pair() {
  local a="$1" b="$2" va="$3" vb="$4" addr_a="$5" addr_b="$6"
  netns_add "$a" || skip "network namespaces are not available here"
  netns_add "$b" || skip "network namespaces are not available here"
  netns_exec "$a" ip link add "$va" type veth peer name "$vb"
  netns_exec "$a" ip link set "$vb" netns "${netns_holder[$b]}"
  netns_exec "$a" ip addr add "$addr_a" dev "$va"
  netns_exec "$b" ip addr add "$addr_b" dev "$vb"
  local ns
  for ns in "$a" "$b"; do netns_exec "$ns" ip link set lo up; done
  netns_exec "$a" ip link set "$va" up multicast on
  netns_exec "$b" ip link set "$vb" up multicast on
}

# Whatever still runs inside goes first, then the holder, and the namespace
# with it (and its end of the veth pair, and the other end with that).
netns_remove() {
  local ns pid net p
  for ns in "$@"; do
    pid="${netns_holder[$ns]:-}"
    [[ -n "$pid" ]] || continue
    net="$(readlink "/proc/$pid/ns/net" 2>/dev/null)" || continue
    for p in /proc/[0-9]*; do
      [[ "${p#/proc/}" == "$pid" || "${p#/proc/}" == "$$" ]] && continue
      [[ "$(readlink "$p/ns/net" 2>/dev/null)" == "$net" ]] && kill "${p#/proc/}" 2>/dev/null
    done
    kill "$pid" 2>/dev/null || true
    unset "netns_holder[$ns]"
  done
  return 0
}
