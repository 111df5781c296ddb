// Network answers as a Linux engine gives them, for the page's tests: a
// firewalld zone that keeps the node's port shut, and a firewall that
// could not be read.

const LISTENING = { port: 47801, addresses: ['192.168.1.20:47801'] };

export function firewalldAnswer(zone: string, blocks: boolean) {
  return {
    firewall: { kind: 'firewalld', blocks_now: blocks, zone },
    listening: LISTENING,
    local_network_permission: 'granted',
  };
}

export const UNREADABLE_ANSWER = {
  firewall: { kind: 'unreadable', blocks_now: false },
  listening: LISTENING,
  local_network_permission: 'granted',
};
