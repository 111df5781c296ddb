// Adding a computer on the Photo home, apart from any element: what the
// question shows, when it must be drawn again, and which role it starts on.

import { isRecord } from '../../ui/json';
import { firstChoice, isComputerRole, readRoleOptions, roleCards, type ComputerRole, type RoleCardView, type RoleOptions } from './role-choice-model';

// The session's timings are those of every pairing screen.
export { ADDED_STAYS_MS, POLL_MS, TICK_MS } from './pairing-parts';

export type Question = {
  kind: 'computer' | 'phone';
  name: string;
  // The name at the start of a sentence.
  lead: string;
  proposed: ComputerRole | undefined;
  options: RoleOptions | undefined;
  // The device as one value: the question is drawn again only when it changes.
  view: string;
};

export function readQuestion(device: unknown): Question {
  const d = isRecord(device) ? device : {};
  const kind = d.kind === 'phone' ? 'phone' : 'computer';
  const given = typeof d.device_name === 'string' ? d.device_name.trim() : '';
  const proposed = isComputerRole(d.proposed_role) ? d.proposed_role : undefined;
  const options = readRoleOptions(d.role_options);
  return { kind, name: given || 'the other computer', lead: given || 'The other computer', proposed, options, view: JSON.stringify([kind, given, proposed ?? null, options ?? null]) };
}

export function questionCards(q: Question): RoleCardView[] {
  return q.options ? roleCards(q.options, q.name, q.proposed) : [];
}

// The person's pick stays while its card can still be chosen.
export function startingRole(cards: readonly RoleCardView[], picked: ComputerRole | undefined, proposed: ComputerRole | undefined): ComputerRole | undefined {
  if (picked !== undefined && cards.some((c) => c.role === picked && c.selectable)) return picked;
  return firstChoice(cards, proposed);
}

export function phoneConnectedText(name: string): string {
  return `${name} is a phone. This page adds computers. Use "Add a phone" for a phone.`;
}

