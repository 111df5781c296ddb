// The family's name as a sentence says it.

export function familyTitle(name: string): string {
  const trimmed = name.trim();
  const lower = trimmed.toLowerCase();
  if (lower === 'family' || lower.endsWith(' family')) return trimmed;
  return `${trimmed} family`;
}
