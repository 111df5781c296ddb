// The list of free software inside the app: a text made when the app is
// built, loaded only when About opens.

export type LicenceBlock = { title: string; body: string };
export type LicenceList = { title: string; introduction: string; blocks: LicenceBlock[] };

const BLOCK_MARK = '==== ';

function splitFirstLine(text: string): { first: string; rest: string } {
  const cut = text.indexOf('\n');
  if (cut < 0) return { first: text.trim(), rest: '' };
  return { first: text.slice(0, cut).trim(), rest: text.slice(cut + 1).trim() };
}

// A text without a single block is not the list: the section is left out
// rather than drawn empty.
export function parseLicenceList(text: string): LicenceList | undefined {
  const lines = text.replace(/\r\n/g, '\n').split('\n');
  const parts: string[][] = [[]];
  for (const line of lines) {
    if (line.startsWith(BLOCK_MARK)) parts.push([line.slice(BLOCK_MARK.length)]);
    else parts[parts.length - 1]?.push(line);
  }
  if (parts.length < 2) return undefined;
  const [head = [], ...blocks] = parts;
  const top = splitFirstLine(head.join('\n').trim());
  return {
    title: top.first,
    introduction: top.rest,
    blocks: blocks.map((b) => {
      const { first, rest } = splitFirstLine(b.join('\n'));
      return { title: first, body: rest };
    }),
  };
}

// The list is made when the app is built; a page built without it (a
// stand-in with no blocks), or a text that is no list, leaves the section
// out.
export async function loadLicenceList(
  fetchText: () => Promise<string> = async () => (await import('./licences-computer')).default,
): Promise<LicenceList | undefined> {
  try {
    return parseLicenceList(await fetchText());
  } catch {
    return undefined;
  }
}
