// The three ways an engine call fails, and the clock-skew refusal every
// screen words alike.

import { isRecord } from '../ui/json';

export type ErrorDetails = Record<string, unknown>;

// Longest engine message kept for the logs: a huge error body must not
// live on in every error object.
const MAX_MESSAGE = 1_000;

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly details: ErrorDetails | undefined;
  readonly retryAfterMs: number | undefined;

  constructor(status: number, body: unknown) {
    const error = isRecord(body) && isRecord(body.error) ? body.error : {};
    const message = typeof error.message === 'string' ? error.message.slice(0, MAX_MESSAGE) : '';
    super(message || `the engine answered ${status}`);
    this.name = 'ApiError';
    this.status = status;
    this.code = typeof error.code === 'string' ? error.code : '';
    this.details = isRecord(error.details) ? error.details : undefined;
    const retry = error.retry_after_ms;
    this.retryAfterMs = typeof retry === 'number' && Number.isFinite(retry) && retry >= 0 ? retry : undefined;
  }
}

export class EngineUnreachableError extends Error {
  constructor(cause?: unknown, message = 'the background part of Quorrel does not answer') {
    super(message, { cause });
    this.name = 'EngineUnreachableError';
  }
}

export class EngineTimeoutError extends EngineUnreachableError {
  readonly timeoutMs: number;

  constructor(timeoutMs: number, cause?: unknown) {
    super(cause, 'the background part of Quorrel did not answer in time');
    this.name = 'EngineTimeoutError';
    this.timeoutMs = timeoutMs;
  }
}

export function isClockSkew(error: unknown): boolean {
  return error instanceof ApiError && error.status === 409 && error.details?.reason === 'clock_skew';
}

export function clockWrongText(whatDidNotHappen: string): string {
  return `${whatDidNotHappen} The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.`;
}
