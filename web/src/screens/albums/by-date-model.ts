// The mark of a photo without a place that joined a trip by its date.

export const BY_DATE_MARK = 'Added by its date';
export const BY_DATE_HELP =
  'This has no place of its own. It was taken on a day of this trip, so it was added to the album by its date.';
export const BY_DATE_TAKE_OUT = 'Take out of this album';

export function isByDate(photo: { by_date?: unknown }): boolean {
  return photo.by_date === true;
}
