// The page's own rules, bundled by esbuild and run under node: the slider
// mapping (position t stands for min + (max - min) * t^p), the addresses
// Download may open, and the file filters of the file fields.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { test } from 'node:test';

const webDir = process.env.VANTREL_WEB_DIR;
const esbuild = createRequire(join(webDir, 'package.json'))('esbuild');
const bundle = await esbuild.build({
  stdin: {
    contents: "export * from './slider'; export { safeWebAddress } from './api'; export { matchesFilters, inFolder } from './panel';",
    resolveDir: join(webDir, 'src'), loader: 'ts',
  },
  bundle: true, write: false, format: 'esm', platform: 'neutral', external: ['three'], loader: { '.css': 'empty' },
});
const { sliderRange, valueAt, positionOf, sliderText, safeWebAddress, matchesFilters, inFolder } = await import(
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

test('Download opens http and https addresses only', () => {
  const cases = [
    ['https://example.org/vantrel', 'https://example.org/vantrel'],
    ['http://127.0.0.1:8080/dl', 'http://127.0.0.1:8080/dl'],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['data:text/html,hi', null],
    ['//example.org/x', null],
    ['not an address', null],
    ['', null],
    [undefined, null],
  ];
  for (const [address, expected] of cases) assert.equal(safeWebAddress(address), expected, String(address));
});

test('file fields name files relative to the folder when they lie there', () => {
  const cases = [
    ['/data/work/dem.png', '/data/work', 'dem.png'], ['/data/work/sub/m.png', '/data/work/', 'sub/m.png'],
    ['/data/workshop/x.png', '/data/work', '/data/workshop/x.png'], ['dem.png', '/data/work', 'dem.png'],
    ['/etc/x.png', '', '/etc/x.png'],
  ];
  for (const [path, folder, expected] of cases) assert.equal(inFolder(path, folder), expected, path);
});

test('file fields offer the files that match their filters', () => {
  const erd = [{ label: 'Erosion data', patterns: ['*.erd'] }];
  const heights = [{ label: 'Heightfield', patterns: ['*.png'] }, { label: 'Heights', patterns: ['*.r32'] }];
  const cases = [
    ['a.erd', erd, true], ['sub/B.ERD', erd, true], ['a.erd.png', erd, false], ['erd', erd, false],
    ['dem.png', heights, true], ['x/dem.r32', heights, true], ['dem.tif', heights, false],
    ['anything', [{ label: 'All', patterns: ['*'] }], true], ['a.png', [], false],
  ];
  for (const [file, filters, expected] of cases) assert.equal(matchesFilters(file, filters), expected, file);
});
