// The slider mapping of the page (web/src/slider.ts), bundled by esbuild
// and run under node: position t stands for min + (max - min) * t^p.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { test } from 'node:test';

const webDir = process.env.VANTREL_WEB_DIR;
const esbuild = createRequire(join(webDir, 'package.json'))('esbuild');
const bundle = await esbuild.build({
  entryPoints: [join(webDir, 'src/slider.ts')], bundle: true, write: false, format: 'esm', platform: 'neutral',
});
const { sliderRange, valueAt, positionOf, sliderText } = await import(
  `data:text/javascript;base64,${Buffer.from(bundle.outputFiles[0].text).toString('base64')}`);

test('slider ranges from the hints, with the defaults of a hint that gives less', () => {
  const cases = [
    ['no hint', undefined, { min: 0, max: 1, power: 1 }],
    ['both bounds and focus power', { min: 1, max: 20000, focusPower: 3 }, { min: 1, max: 20000, power: 3 }],
    ['max only', { max: 2 }, { min: 0, max: 2, power: 1 }],
    ['negative range', { min: -4000, max: 0 }, { min: -4000, max: 0, power: 1 }],
    ['empty range', { min: 5, max: 5 }, { min: 5, max: 6, power: 1 }],
    ['focus power 0 is none', { max: 10, focusPower: 0 }, { min: 0, max: 10, power: 1 }],
  ];
  for (const [label, hint, expected] of cases) assert.deepEqual(sliderRange(hint), expected, label);
});

test('positions and values: fine steps near min, ends clamped, the inverse holds', () => {
  const r = sliderRange({ min: 1, max: 20000, focusPower: 3 });
  assert.equal(valueAt(r, 0), 1);
  assert.equal(valueAt(r, 1), 20000);
  assert.ok(Math.abs(valueAt(r, 0.5) - (1 + 19999 / 8)) < 1e-9, 'half way is an eighth of the span at power 3');
  assert.equal(valueAt(r, -1), 1);
  assert.equal(valueAt(r, 2), 20000);
  for (const v of [1, 2, 500, 7777, 20000]) assert.ok(Math.abs(valueAt(r, positionOf(r, v)) - v) < 1e-6 * v, `${v}`);
  assert.equal(positionOf(r, -50), 0);
  assert.equal(positionOf(r, 1e9), 1);
  assert.equal(positionOf(r, NaN), 0);
  const neg = sliderRange({ min: -10, max: 0 });
  assert.equal(valueAt(neg, 0.25), -7.5);
  assert.equal(positionOf(neg, -7.5), 0.25);
});

test('slider texts keep four significant digits', () => {
  for (const [v, text] of [[0.15000000001, '0.15'], [12345.678, '12350'], [0.00123456, '0.001235'], [-4000, '-4000'], [0, '0']])
    assert.equal(sliderText(v), text, String(v));
});
