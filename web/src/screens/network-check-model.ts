// What blocks phones from reaching this computer, from the engine's network
// answer, and the words for each problem.

export type NetworkProblem = { kind: 'mac_firewall'; block: 'all' | 'app' } | { kind: 'mac_local_network' };

export type ProblemWords = { title: string; text: string; short: string; page: 'firewall' | 'local_network' };

const FIREWALL_TITLE = "This Mac's firewall blocks Quorrel";
const FIREWALL_SHORT = "Phones cannot reach this computer until the Mac's firewall lets it through.";

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

// The first match wins: a blocking firewall hides a denied local network.
export function networkProblem(answer: unknown): NetworkProblem | undefined {
  const a = record(answer);
  const firewall = record(a.firewall);
  if (firewall.kind === 'macos' && firewall.blocks_now === true) {
    return { kind: 'mac_firewall', block: firewall.mac_block === 'all' ? 'all' : 'app' };
  }
  if (a.local_network_permission === 'denied') return { kind: 'mac_local_network' };
  return undefined;
}

export const homeProblem = networkProblem;

export function problemWords(problem: NetworkProblem): ProblemWords {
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
