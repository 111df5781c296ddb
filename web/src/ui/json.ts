// The engine's answers as the page reads them: objects whose fields are
// looked at one by one, each checked before it is used.

export type Json = Record<string, any>;

// An object of an answer: neither null nor a list.
export function isRecord(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
