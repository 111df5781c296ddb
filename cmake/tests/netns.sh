# Sourced by the tests that need a network of their own: two network
# namespaces joined by a veth pair, with multicast on (mDNS runs across it).
#   netns_pair NS_A NS_B VETH_A VETH_B ADDR_A ADDR_B   (addresses with /len)
#   netns_remove NS_A NS_B   (in the caller's exit trap)
# The caller defines skip (exit 77) before it calls netns_pair.

netns_pair() {
  local a="$1" b="$2" va="$3" vb="$4" addr_a="$5" addr_b="$6"
  ip netns add "$a" || skip "network namespaces are not available here"
  ip netns add "$b"
  ip link add "$va" type veth peer name "$vb"
  ip link set "$va" netns "$a"
  ip link set "$vb" netns "$b"
  ip -n "$a" addr add "$addr_a" dev "$va"
  ip -n "$b" addr add "$addr_b" dev "$vb"
  local ns
  for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
  ip -n "$a" link set "$va" up multicast on
  ip -n "$b" link set "$vb" up multicast on
}

# Whatever still runs inside goes with them; deleting a namespace takes its
# end of the veth pair, and the other end with it.
netns_remove() {
  local ns
  for ns in "$@"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}
