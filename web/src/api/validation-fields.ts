// The field problems of a refused request (422), as the engine lists them.

import { ApiError } from './errors';

export type FieldProblem = { field: string; problem: string };

export function fieldProblems(error: ApiError): FieldProblem[] {
  if (error.status !== 422) return [];
  const fields = error.details?.fields;
  if (!Array.isArray(fields)) return [];
  const out: FieldProblem[] = [];
  for (const entry of fields) {
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) continue;
    const { field, problem } = entry as Record<string, unknown>;
    if (typeof field === 'string' && typeof problem === 'string') out.push({ field, problem });
  }
  return out;
}

export function hasFieldProblem(error: ApiError, fields: readonly string[], problem: string): boolean {
  return fieldProblems(error).some((p) => p.problem === problem && fields.includes(p.field));
}
