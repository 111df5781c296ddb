// What the Library's person chips, filters and search choose from, taken
// from the engine's lists: an entry without an id or a name is left out.

import type { Named } from './library-search-model';

export type Person = Named & { shared?: boolean };

function itemsOf(answer: unknown): Record<string, unknown>[] {
  const items = (answer as { items?: unknown } | null)?.items;
  if (!Array.isArray(items)) return [];
  return items.filter((x): x is Record<string, unknown> => typeof x === 'object' && x !== null);
}

const text = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);

function named(x: Record<string, unknown>): Named | undefined {
  const id = text(x.id);
  const name = text(x.name);
  return id && name ? { id, name } : undefined;
}

export function peopleOf(answer: unknown): Person[] {
  return itemsOf(answer).flatMap((x) => {
    const n = named(x);
    return n ? [x.shared === true ? { ...n, shared: true } : n] : [];
  });
}

// The family's phones, which the phone filter and the search offer; a
// removed phone is not.
export function phonesOf(answer: unknown): Named[] {
  return itemsOf(answer).flatMap((x) => {
    const n = x.kind === 'phone' && x.status !== 'removed' ? named(x) : undefined;
    if (!n) return [];
    const model = text(x.model);
    return [model ? { ...n, model } : n];
  });
}

export function camerasOf(answer: unknown): Named[] {
  return itemsOf(answer).flatMap((x) => {
    const n = named(x);
    return n ? [n] : [];
  });
}

export function albumNamesOf(answer: unknown): string[] {
  return itemsOf(answer).flatMap((x) => {
    const name = text(x.name);
    return name ? [name] : [];
  });
}

export function personName(people: readonly Person[], id: string | undefined): string | undefined {
  return id === undefined ? undefined : people.find((p) => p.id === id)?.name;
}
