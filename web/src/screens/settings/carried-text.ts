// The refusal to start over while this computer still carries photos that
// no Photo home has taken yet, in the page's own words.

import { ApiError } from '../../api/errors';
import { formatCount } from '../../ui/format';

export function isCarriedPhotosWaiting(error: unknown): boolean {
  return error instanceof ApiError && error.status === 409 && error.details?.reason === 'carried_photos_waiting';
}

export function carriedPhotosText(error: unknown): string {
  const count = error instanceof ApiError ? error.details?.count : undefined;
  const n = typeof count === 'number' && Number.isFinite(count) && count > 0 ? count : undefined;
  const that = n === undefined ? 'photos that have not' : n === 1 ? '1 photo that has not' : `${formatCount(n)} photos that have not`;
  return `This computer still carries ${that} reached the Photo home yet. Bring it home first, then try again.`;
}
