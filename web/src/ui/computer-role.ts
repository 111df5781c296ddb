// This computer's role, as the page last read it from the engine.

let role: string | undefined;

export function setThisRole(next: string | null | undefined): void {
  role = typeof next === 'string' && next !== '' ? next : undefined;
}

export function thisRole(): string | undefined {
  return role;
}

export function isViewerComputer(): boolean {
  return role === 'viewer';
}
