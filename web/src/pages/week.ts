// The last seven local calendar days as the core's day keys, and the
// weekday letter shown under each day's bar.

const pad = (n: number, width: number) => String(n).padStart(width, '0');

export const dayKey = (date: Date): string =>
  `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1, 2)}-${pad(date.getDate(), 2)}`;

// Oldest first, ending with today. Days are stepped on the calendar (not by
// 24 hours), so month and year ends and daylight-saving changes are safe.
export function lastSevenDays(today: Date = new Date()): string[] {
  const keys: string[] = [];
  for (let n = 6; n >= 0; n--) {
    keys.push(dayKey(new Date(today.getFullYear(), today.getMonth(), today.getDate() - n)));
  }
  return keys;
}

// The day's weekday in the locale's narrowest form, taken at local noon.
export function weekdayLetter(key: string): string {
  const [year, month, day] = key.split('-').map(Number);
  const noon = new Date(year, month - 1, day, 12);
  return noon.toLocaleDateString(undefined, { weekday: 'narrow' });
}
