// What blocks phones from reaching this computer, from the engine's network
// answer, and the words for each problem.

export type NetworkProblem =
  | { kind: 'mac_firewall'; block: 'all' | 'app' }
  | { kind: 'mac_local_network' }
  | { kind: 'linux_firewall'; port: number; zone: string };

// `page`: the System Settings page that fixes it (only on a Mac); `command`:
// what a person runs in a terminal to fix it (only where that is the way).
export type ProblemWords = {
  title: string;
  text: string;
  short: string;
  page?: 'firewall' | 'local_network';
  command?: string;
};

const FIREWALL_TITLE = "This Mac's firewall blocks Quorrel";
const FIREWALL_SHORT = "Phones cannot reach this computer until the Mac's firewall lets it through.";

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

// The UDP port the engine listens on; undefined when it listens on none.
function listeningPort(a: Record<string, unknown>): number | undefined {
  const port = record(a.listening).port;
  return typeof port === 'number' && Number.isInteger(port) && port > 0 && port <= 65535 ? port : undefined;
}

// The first match wins: a blocking firewall hides a denied local network.
export function networkProblem(answer: unknown): NetworkProblem | undefined {
  const a = record(answer);
  const firewall = record(a.firewall);
  if (firewall.kind === 'macos' && firewall.blocks_now === true) {
    return { kind: 'mac_firewall', block: firewall.mac_block === 'all' ? 'all' : 'app' };
  }
  const port = listeningPort(a);
  if (firewall.kind === 'firewalld' && firewall.blocks_now === true && port !== undefined) {
    return { kind: 'linux_firewall', port, zone: typeof firewall.zone === 'string' ? firewall.zone : '' };
  }
  if (a.local_network_permission === 'denied') return { kind: 'mac_local_network' };
  return undefined;
}

export const homeProblem = networkProblem;

// The UDP port to let in when this computer's firewall could not be read:
// nothing is known to block, but nothing says phones get through either.
export function firewallUnreadable(answer: unknown): number | undefined {
  const a = record(answer);
  return record(a.firewall).kind === 'unreadable' ? listeningPort(a) : undefined;
}

export function unreadableText(port: number): string {
  return `Quorrel cannot read this computer's firewall, so it cannot tell whether phones can reach it. If a firewall is on, let UDP port ${port} in.`;
}

// Zone names of firewalld are letters, digits and a few marks; anything
// else is quoted for the shell.
function shellWord(word: string): string {
  return /^[A-Za-z0-9_./-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

export function problemWords(problem: NetworkProblem): ProblemWords {
  if (problem.kind === 'linux_firewall') {
    const zone = problem.zone === '' ? '' : ` --zone=${shellWord(problem.zone)}`;
    const where = problem.zone === '' ? '' : ` in its zone "${problem.zone}"`;
    return {
      title: "This computer's firewall blocks Quorrel",
      text: `So your phones cannot reach this computer: the firewall keeps UDP port ${problem.port} closed${where}. To let it in, run this command in a terminal, then press Check again:`,
      short: `Phones cannot reach this computer until its firewall lets UDP port ${problem.port} in.`,
      command: `sudo firewall-cmd${zone} --add-port=${problem.port}/udp --permanent && sudo firewall-cmd --reload`,
    };
  }
  if (problem.kind === 'mac_local_network') {
    return {
      title: 'This Mac does not let Quorrel use your home network',
      text: 'So your phones cannot find or reach this computer. Open System Settings, then Privacy & Security, then Local Network, and turn Quorrel on. Then press Check again.',
      short: 'Phones cannot find or reach this computer.',
      page: 'local_network',
    };
  }
  const how =
    problem.block === 'all'
      ? 'Turn off Block all incoming connections, and click OK.'
      : 'Find Quorrel in the list, choose Allow incoming connections for it, and click OK.';
  return {
    title: FIREWALL_TITLE,
    text: `So your phones cannot reach this computer. Open System Settings, then Network, then Firewall, then Options. ${how} Then press Check again.`,
    short: FIREWALL_SHORT,
    page: 'firewall',
  };
}

// Home's one line: the title, then the short text.
export function homeWords(problem: NetworkProblem): string {
  const { title, short } = problemWords(problem);
  return `${title}${title.endsWith('.') ? ' ' : '. '}${short}`;
}
