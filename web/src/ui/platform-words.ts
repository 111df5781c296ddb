// The words that name the system's own things, by the engine's platform
// ("macos", "linux"), or before the platform is known (the words of the
// other system the app runs on). Every such word of the page comes from
// here; screens pass the platform they read, or none.

let platform: string | undefined;

export function setPlatform(next: unknown): void {
  platform = typeof next === 'string' && next !== '' ? next : undefined;
}

export function thisPlatform(): string | undefined {
  return platform;
}

export function showInFolderLabel(p: string | undefined = platform): string {
  return p === 'macos' ? 'Show in Finder' : 'Show in folder';
}

export function openFolderLabel(p: string | undefined = platform): string {
  return p === 'macos' ? 'Open in Finder' : 'Open the photo folder';
}

// The system's bin for deleted files.
export function trashWord(p: string | undefined = platform): string {
  return p === 'macos' || p === 'linux' ? 'Trash' : 'Recycle Bin';
}

// The program that shows folders, as a sentence names it.
export function fileManagerName(p: string | undefined = platform): string {
  if (p === 'macos') return 'Finder';
  if (p === 'linux') return 'the file manager';
  return 'File Explorer';
}
