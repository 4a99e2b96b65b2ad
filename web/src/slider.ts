// The slider of a double parameter. Position t in [0, 1] stands for the value
//   v = min + (max - min) * t^p
// with p the hint's focus power (1 when the hint gives none): a focus power
// above 1 gives more of the slider to the values near min, for fine control
// where small values matter ("erosion_scale" 1 to 20000 with p = 3 puts 500
// at about a third of the way). A double without a hint, or a bound the hint
// leaves out, takes the host's default range 0 to 1. The ends are the
// slider's, not limits: the number field beside it takes any value.
import type { SliderHint } from './api';

export interface SliderRange { min: number; max: number; power: number }

export function sliderRange(hint: SliderHint | undefined): SliderRange {
  const min = hint?.min ?? 0;
  let max = hint?.max ?? 1;
  if (!(max > min)) max = min + 1;
  const power = hint?.focusPower && hint.focusPower > 0 ? hint.focusPower : 1;
  return { min, max, power };
}

export function valueAt(range: SliderRange, t: number): number {
  const c = Math.min(1, Math.max(0, t));
  return range.min + (range.max - range.min) * Math.pow(c, range.power);
}

export function positionOf(range: SliderRange, value: number): number {
  if (!Number.isFinite(value)) return 0;
  const f = (value - range.min) / (range.max - range.min);
  if (f <= 0) return 0;
  if (f >= 1) return 1;
  return Math.pow(f, 1 / range.power);
}

/** A slider value as text: four significant digits, enough for a position
 *  of the slider (the number field shows and takes the exact value). */
export function sliderText(value: number): string {
  return String(Number(value.toPrecision(4)));
}
