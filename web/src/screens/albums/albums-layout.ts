// The rows of one album's grid: a title row per day and rows of tiles
// under it, with room kept for the photos not read yet so that the scroll
// bar has about its final size from the first page on.

export const LEAST_TILE_WIDTH = 120;
export const TILE_GAP = 6;
export const DAY_TITLE_HEIGHT = 48;
export const SPLIT_LINE_HEIGHT = 44;

export type LayoutDay = { date: string; count: number; splitLine?: boolean };
export type LayoutOptions = { columns: number; tileSize: number; gap: number; dayHeight: number; splitHeight: number };
export type LayoutRow =
  | { kind: 'day'; day: number; top: number; height: number }
  | { kind: 'tiles'; day: number; start: number; count: number; top: number; height: number };
export type AlbumLayout = { rows: LayoutRow[]; loadedHeight: number; totalHeight: number };

export function buildAlbumLayout(days: readonly LayoutDay[], options: LayoutOptions, notLoaded: number): AlbumLayout {
  const columns = Math.max(1, Math.floor(options.columns));
  const tileRow = options.tileSize + options.gap;
  const rows: LayoutRow[] = [];
  let top = 0;
  days.forEach((d, day) => {
    const height = options.dayHeight + (d.splitLine ? options.splitHeight : 0);
    rows.push({ kind: 'day', day, top, height });
    top += height;
    const count = Math.max(0, d.count);
    for (let start = 0; start < count; start += columns) {
      rows.push({ kind: 'tiles', day, start, count: Math.min(columns, count - start), top, height: tileRow });
      top += tileRow;
    }
  });
  const rest = Math.ceil(Math.max(0, notLoaded) / columns);
  return { rows, loadedHeight: top, totalHeight: top + rest * tileRow };
}

export const ROW_BUFFER_PX = 900;
export const FALLBACK_WIDTH = 960;
export const FALLBACK_HEIGHT = 800;

// As many columns as fit tiles of at least the least width.
export function columnsFor(width: number, least = LEAST_TILE_WIDTH, gap = TILE_GAP): number {
  return Math.max(1, Math.floor((width + gap) / (least + gap)));
}

export function tileSizeFor(width: number, columns: number, gap = TILE_GAP): number {
  return Math.max(1, (width - gap * (columns - 1)) / columns);
}

// The rows within the buffer above and below the window: `above` is how far
// the grid's top lies above the window's top (never below 0).
export function rowsNear(rows: readonly LayoutRow[], above: number, windowHeight: number, buffer = ROW_BUFFER_PX): LayoutRow[] {
  const from = Math.max(0, above) - buffer;
  const to = Math.max(0, above) + windowHeight + buffer;
  return rows.filter((r) => r.top + r.height >= from && r.top <= to);
}
