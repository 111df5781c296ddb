// A cap on how often a drawing loop draws, with short bursts at a higher
// rate (while something moves under the person's hand) and a calmer rate
// between them. Without a cap every animation frame draws.

const SLACK_MS = 2;
const EARLY_MS = 10;

export class FrameLimiter {
  readonly burstRate: number;
  #cap = 0;
  #calm = 0;
  #burstUntil = Number.NEGATIVE_INFINITY;
  #last = Number.NEGATIVE_INFINITY;

  constructor(burstRate = 30) {
    this.burstRate = burstRate;
  }

  // A rate from 0 to 60 (both left out) caps the frames; anything else
  // removes the cap.
  setRate(fps?: number): void {
    this.#cap = typeof fps === 'number' && fps > 0 && fps < 60 ? fps : 0;
  }

  setCalm(fps: number): void {
    this.#calm = Number.isFinite(fps) && fps > 0 ? fps : 0;
  }

  boost(now: number, ms = 1500): void {
    this.#burstUntil = Math.max(this.#burstUntil, now + ms);
  }

  #current(now: number): number {
    if (this.#cap === 0) return 0;
    if (now < this.#burstUntil) return Math.max(this.#cap, this.burstRate);
    return this.#calm > 0 ? Math.min(this.#cap, this.#calm) : this.#cap;
  }

  // The cap in frames a second, one decimal; 0 without a cap.
  rate(now = Number.NEGATIVE_INFINITY): number {
    return Math.round(this.#current(now) * 10) / 10;
  }

  shouldDraw(now: number): boolean {
    const fps = this.#current(now);
    return fps === 0 || now - this.#last >= 1000 / fps - SLACK_MS;
  }

  drew(now: number): void {
    this.#last = now;
  }

  // A timer set for this long lands in time even when it runs a little late.
  delayUntilNext(now: number): number {
    const fps = this.#current(now);
    if (fps === 0 || !Number.isFinite(this.#last)) return 0;
    return Math.max(0, this.#last + 1000 / fps - now - EARLY_MS);
  }
}
