// Words of album changes shared with the trip settings' preview.

export type Becomes = { name?: unknown; photo_count?: unknown };

export function albumPreviewLine(name: string, becomes: readonly Becomes[]): string {
  if (becomes.length === 0) return `${name} would no longer be an album.`;
  if (becomes.length === 1) {
    const other = String(becomes[0]?.name ?? '');
    return other === name ? `${name} would stay as it is.` : `${name} would stay one album, called ${other}.`;
  }
  return `${name} would become ${becomes.length} albums: ${becomes.map((b) => String(b.name ?? '')).join(', ')}.`;
}
