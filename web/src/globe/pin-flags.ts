// The flag a pin shows: a picture per country code, stored with the page.

import type { Country } from './world';

export function flagCodeOf(countries: readonly Country[], country: number): string {
  const code = Number.isInteger(country) && country >= 0 ? countries[country]?.code : undefined;
  return typeof code === 'string' && /^[a-z]{2}$/.test(code) ? code : '';
}

export function flagUrl(code: string, base: string = document.baseURI): string {
  return new URL(`flags/${code}.webp`, base).href;
}

// The picture is asked for the first time the pin shows it.
export function applyFlag(pin: HTMLElement, code: string, flagsOn: boolean): void {
  const old = pin.querySelector<HTMLImageElement>('img.pin-flag');
  if (!flagsOn || !code) {
    old?.remove();
    pin.classList.remove('flagged');
    return;
  }
  if (old?.dataset.code === code) return;
  const img = old ?? document.createElement('img');
  img.className = 'pin-flag';
  img.alt = '';
  img.decoding = 'async';
  img.dataset.code = code;
  img.src = flagUrl(code);
  img.addEventListener('error', () => {
    img.remove();
    pin.classList.remove('flagged');
  }, { once: true });
  if (!old) pin.prepend(img);
  pin.classList.add('flagged');
}
