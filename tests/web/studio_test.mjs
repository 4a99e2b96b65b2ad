// The studio's page in headless Chromium against the real `vantrel studio`,
// read as a person reads it: by role and visible text.
//   node --test studio_test.mjs   (VANTREL_PROGRAM, VANTREL_WEB_DIR and
//   VANTREL_SCREENSHOT_DIR come from ctest)
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { canvasSample, greyPng, launchBrowser, startStudio } from './support.mjs';

const program = process.env.VANTREL_PROGRAM;
const webDir = process.env.VANTREL_WEB_DIR;
const shots = process.env.VANTREL_SCREENSHOT_DIR ?? '.';
const data = process.env.VANTREL_REPOSITORY_DATA;

let studio, browser, page;

before(async () => {
  studio = await startStudio(program);
  browser = await launchBrowser(webDir);
  page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(studio.address);
  await page.getByRole('tab', { name: 'Heightmap' }).waitFor();
  await waitForView(page, 0);
});

after(async () => {
  await browser?.close();
  const status = await studio?.stop();
  assert.equal(status, 0, `the studio ended with status ${status}; stderr: ${studio?.stderr()}`);
});

const api = async (path) => (await page.request.get(new URL(path, studio.address).href)).json();
const vantrelValue = async (name) => (await api('/api/nodes/Vantrel/panel')).items.find((i) => i.name === name)?.value;

/** Polls a condition for up to five seconds. */
async function until(condition, what, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!(await condition())) {
    if (Date.now() > end) assert.fail(`not within ${timeout} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Waits until the page shows a view newer than the given revision. */
async function waitForView(p, after) {
  await p.waitForFunction((r) => Number(document.body.dataset.viewRevision ?? -1) > r, after, { timeout: 60000 });
  return Number(await p.evaluate(() => document.body.dataset.viewRevision));
}

/** Records every text the progress box's status line shows, and the end of a run. */
async function watchProgress(p) {
  await p.evaluate(() => {
    const w = (window.progressSeen = { texts: [], finished: null, finishedAt: 0 });
    const status = document.querySelector('.progress-box [role=status]');
    new MutationObserver(() => w.texts.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
    const events = new EventSource('/api/events');
    events.addEventListener('finished', (e) => {
      w.finished = JSON.parse(e.data).result;
      w.finishedAt = performance.now();
      events.close();
    });
  });
}

test('the panel shows the node\'s tabs, headings, notes and buttons from its declarations', async () => {
  for (const tab of ['Heightmap', 'Fluvial', 'Thermal', 'Rivers', 'Render', 'Maps', 'Mask', 'HDD'])
    await assert.doesNotReject(page.getByRole('tab', { name: tab, exact: true }).waitFor({ timeout: 5000 }), tab);
  for (const button of ['Random Seed', 'Erode', 'About'])
    assert.equal(await page.getByRole('button', { name: button, exact: true }).count(), 1, button);
  await page.getByRole('tab', { name: 'Fluvial' }).click();
  assert.ok(await page.getByRole('heading', { name: 'Downcutting' }).isVisible());
  assert.ok(await page.getByText('Downcutting retardation').isVisible(), 'the display name shows');
  await page.getByRole('tab', { name: 'Rivers' }).click();
  assert.ok(await page.getByText('Use "Base level" parameter to add more braiding').isVisible());
  // The node's change handling greys what rivers mode turns off.
  const strength = () => page.getByRole('spinbutton', { name: 'fluvial_erosion_strength' });
  const rivers = () => page.getByRole('checkbox', { name: 'rivers_mode' });
  await page.getByRole('tab', { name: 'Fluvial' }).click();
  assert.equal(await strength().isDisabled(), false);
  await page.getByRole('tab', { name: 'Rivers' }).click();
  await rivers().check();
  await page.getByRole('tab', { name: 'Fluvial' }).click();
  await until(() => strength().isDisabled(), 'fluvial_erosion_strength greyed in rivers mode');
  await page.getByRole('tab', { name: 'Rivers' }).click();
  await rivers().uncheck();
  await page.getByRole('tab', { name: 'Fluvial' }).click();
  await until(async () => !(await strength().isDisabled()), 'fluvial_erosion_strength enabled again');
});

test('a value the host refuses shows its reason beside the field', async () => {
  await page.getByRole('tab', { name: 'HDD' }).click();
  const file = page.getByLabel('Erosion data file');
  await file.fill('../outside.erd');
  await file.press('Enter');
  await file.blur();
  const reason = page.locator('.field', { has: file }).getByRole('alert');
  await reason.filter({ hasText: /./ }).waitFor({ timeout: 5000 });
  assert.notEqual((await reason.textContent()).trim(), '');
});

test('the slider sets erosion_duration; Erode runs to 100 % and the view changes', async () => {
  const slider = page.getByRole('slider', { name: 'erosion_duration' });
  const box = await slider.boundingBox();
  // A tenth of the way along a slider of 0 to 1 with focus power 1.
  await page.mouse.click(box.x + 6 + (box.width - 12) * 0.1, box.y + box.height / 2);
  let value;
  await until(async () => Math.abs((value = await vantrelValue('erosion_duration')) - 0.1) < 0.02,
    'erosion_duration near 0.1 after the click');
  assert.ok(Math.abs(Number(await page.getByRole('spinbutton', { name: 'erosion_duration' }).inputValue()) - value) < 1e-9);

  const revision = Number(await page.evaluate(() => document.body.dataset.viewRevision));
  const before = await canvasSample(page);
  await watchProgress(page);
  await page.getByRole('button', { name: 'Erode' }).click();
  await page.waitForFunction(() => window.progressSeen.finished !== null, null, { timeout: 120000 });
  const seen = await page.evaluate(() => window.progressSeen);
  assert.equal(seen.finished, 'finished');
  assert.ok(seen.texts.includes('Eroding progress: 100%'), `the box showed ${JSON.stringify(seen.texts.slice(-5))}`);
  assert.ok(await page.locator('.progress-box').isHidden(), 'the box closes after the run');
  assert.ok((await page.getByRole('log').textContent()).includes('eroding finished'));

  await waitForView(page, revision);
  await page.waitForTimeout(200);
  const after = await canvasSample(page);
  const changed = after.filter((v, i) => Math.abs(v - before[i]) > 2).length;
  assert.ok(changed > after.length * 0.02, `only ${changed} of ${after.length} samples changed`);
  const levels = new Set(after.map((v) => v >> 2)).size;
  assert.ok(levels > 8, `the terrain shows only ${levels} levels of grey`);
  await page.getByRole('tab', { name: 'Fluvial' }).click();
  await page.screenshot({ path: join(shots, 'studio.png') });
});

test('with the maps on, the view shows the map colours', async () => {
  const revision = Number(await page.evaluate(() => document.body.dataset.viewRevision));
  await page.getByRole('tab', { name: 'Maps' }).click();
  await page.getByRole('checkbox', { name: 'enable_maps' }).check();
  await page.getByRole('combobox', { name: 'green' }).selectOption({ label: 'Flow map' });
  await waitForView(page, revision + 1);
  const tinted = await page.evaluate(() => {
    const c = document.querySelector('canvas.terrain');
    const small = document.createElement('canvas');
    small.width = small.height = 64;
    const g = small.getContext('2d');
    g.drawImage(c, 0, 0, 64, 64);
    const d = g.getImageData(0, 0, 64, 64).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - d[i + 1]) > 12 || Math.abs(d[i + 1] - d[i + 2]) > 12) ++n;
    return n;
  });
  assert.ok(tinted > 64, `only ${tinted} of 4096 samples are coloured`);
  await page.screenshot({ path: join(shots, 'studio-maps.png') });
  await page.getByRole('checkbox', { name: 'enable_maps' }).uncheck();
});

test('Render still renders the view\'s camera, shows the picture and names its file', async () => {
  await page.getByRole('button', { name: 'Render still…' }).click();
  const form = page.getByRole('dialog', { name: 'Render still' });
  await form.getByLabel('Width').fill('320');
  await form.getByLabel('Height').fill('200');
  const file = await form.getByLabel('File in the folder').inputValue();
  await form.getByRole('button', { name: 'Render' }).click();
  const shown = page.getByRole('dialog', { name: 'Render still' }).getByRole('img');
  await shown.waitFor({ timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('.render-result img')?.complete);
  assert.equal(await shown.evaluate((img) => [img.naturalWidth, img.naturalHeight].join('x')), '320x200');
  assert.ok(await page.getByText(`Saved in the folder as ${file}`).isVisible());
  assert.ok(existsSync(join(studio.folder, file)), `${file} in the folder`);
  await page.getByRole('button', { name: 'Close' }).click();
});

test('the view is not mirrored: east is right of west and north above south, in both views', async () => {
  for (const top of [false, true]) {
    if (top) await page.getByRole('button', { name: 'Top view' }).click();
    const [east, west, north, south] = await page.evaluate(() => {
      const v = window.vantrelStudio.terrainView;
      const [x, y, z] = v.middle();
      const d = 2000;
      return [v.screenOf(x + d, y, z), v.screenOf(x - d, y, z), v.screenOf(x, y, z + d), v.screenOf(x, y, z - d)];
    });
    assert.ok(east[0] > west[0], `${top ? 'top' : 'perspective'}: east at ${east[0]}, west at ${west[0]}`);
    assert.ok(north[1] < south[1], `${top ? 'top' : 'perspective'}: north at ${north[1]}, south at ${south[1]}`);
    if (top) {
      assert.ok(Math.abs(north[0] - south[0]) < 1, 'north straight up in the top view');
      await page.screenshot({ path: join(shots, 'studio-top.png') });
      await page.getByRole('button', { name: 'Top view' }).click();
    }
  }
});

test('Abort during a run at 1024 asks the question and stops the run', async () => {
  await page.getByRole('tab', { name: 'Heightmap' }).click();
  await page.getByRole('combobox', { name: 'heightmap_resolution' }).selectOption('1024');
  const duration = page.getByRole('spinbutton', { name: 'erosion_duration' });
  await duration.fill('2');
  await duration.press('Enter');
  await until(async () => (await vantrelValue('erosion_duration')) === 2, 'erosion_duration 2');
  assert.equal(await vantrelValue('heightmap_resolution'), 1024);

  await watchProgress(page);
  await page.getByRole('button', { name: 'Erode' }).click();
  await page.locator('.progress-box [role=status]').filter({ hasText: /progress: [1-9]/ }).waitFor({ timeout: 60000 });
  await page.getByRole('button', { name: 'Abort' }).click();
  const question = page.getByRole('dialog', { name: 'Abort' });
  assert.ok(await question.getByText('Abort the erosion process?').isVisible());
  // No leaves the run going.
  await question.getByRole('button', { name: 'No' }).click();
  assert.equal(await page.evaluate(() => window.progressSeen.finished), null);
  await page.getByRole('button', { name: 'Abort' }).click();
  const pressed = await page.evaluate(() => performance.now());
  await question.getByRole('button', { name: 'Yes' }).click();
  // The run is expected to end within about a second; the bound here is
  // generous so that a loaded machine does not fail it.
  await page.waitForFunction(() => window.progressSeen.finished !== null, null, { timeout: 5000 });
  const seen = await page.evaluate(() => window.progressSeen);
  assert.equal(seen.finished, 'aborted');
  console.log(`abort took ${(seen.finishedAt - pressed).toFixed(0)} ms from Yes to the end of the run`);
  await page.locator('.progress-box').waitFor({ state: 'hidden', timeout: 5000 });
  assert.equal((await api('/api/state')).running, false);
});

test('Save, reload: the saved values show and the unsaved mark is gone', async () => {
  const duration = page.getByRole('spinbutton', { name: 'erosion_duration' });
  await duration.fill('0.35');
  await duration.press('Enter');
  await page.locator('.dirty-mark').filter({ hasText: /./ }).waitFor({ timeout: 5000 });
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Save project as' });
  await dialog.getByLabel('File in the folder').fill('studio-test.json');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('.project-name', { hasText: 'studio-test.json' }).waitFor({ timeout: 10000 });
  await page.locator('.dirty-mark').filter({ hasText: /^$/ }).waitFor({ state: 'attached', timeout: 5000 });
  const saved = join(studio.folder, 'studio-test.json');
  assert.ok(existsSync(saved));
  assert.match(readFileSync(saved, 'utf8'), /erosion_duration/);

  await page.reload();
  await page.getByRole('tab', { name: 'Heightmap' }).waitFor();
  await page.waitForFunction(() => document.querySelector('.project-name')?.textContent === 'studio-test.json');
  assert.equal(await page.getByRole('spinbutton', { name: 'erosion_duration' }).inputValue(), '0.35');
  await page.getByRole('tab', { name: 'Heightmap' }).click();
  assert.equal(await page.getByRole('combobox', { name: 'heightmap_resolution' }).inputValue(), '1024');
  assert.equal(await page.locator('.dirty-mark').textContent(), '');
});

test('the network: a new project from a heightmap, a mask linked to mask_shader, each node\'s panel', async () => {
  copyFileSync(join(data, 'tujunga-640.png'), join(studio.folder, 'tujunga.png'));
  await page.getByRole('button', { name: 'New…' }).click();
  const form = page.getByRole('dialog', { name: 'New project' });
  await form.getByLabel('Input terrain').selectOption('tujunga.png');
  await form.getByRole('button', { name: 'Create' }).click();
  const nodes = page.getByRole('listbox', { name: 'Nodes' });
  await nodes.getByRole('option', { name: /Heightfield image/ }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('.project-name').textContent(), 'Untitled');

  await page.getByRole('button', { name: 'Add mask…' }).click();
  const mask = page.getByRole('dialog', { name: 'Mask image' });
  await mask.getByLabel('Image').selectOption('tujunga.png');
  await mask.getByRole('button', { name: 'Add' }).click();
  await nodes.getByRole('option', { name: /mask/ }).waitFor({ timeout: 10000 });
  await page.getByRole('tab', { name: 'Mask' }).click();
  await until(async () => (await page.getByRole('combobox', { name: 'mask_shader' }).inputValue()) === 'mask',
    'mask_shader links the mask');

  // Selecting the input shows its own panel: the heightmap's file.
  await nodes.getByRole('option', { name: /Heightfield image/ }).click();
  await until(async () => (await page.getByLabel('file', { exact: true }).count()) === 1, 'the input\'s file field');
  assert.equal(await page.getByLabel('file', { exact: true }).inputValue(), 'tujunga.png');
  assert.equal(await page.getByRole('tab', { name: 'Heightmap' }).count(), 0, 'no Vantrel tabs on the input');
  await nodes.getByRole('option', { name: /Vantrel/ }).click();
  await page.getByRole('tab', { name: 'Heightmap' }).waitFor();
  await page.getByRole('button', { name: 'Remove mask' }).click();
  await page.getByRole('button', { name: 'Add mask…' }).waitFor({ timeout: 5000 });
  await page.getByRole('tab', { name: 'Mask' }).click();
  await until(async () => (await page.getByRole('combobox', { name: 'mask_shader' }).inputValue()) === '',
    'mask_shader links nothing');
});

test('a heightmap with a plateau in its north-east corner shows it top right in the top view', async () => {
  // The image's top row is the north edge, its right column the east edge.
  writeFileSync(join(studio.folder, 'north-east.png'), greyPng(64, (x, y) => (x >= 40 && y < 24 ? 255 : 0)));
  const revision = Number(await page.evaluate(() => document.body.dataset.viewRevision));
  await page.getByRole('button', { name: 'New…' }).click();
  const form = page.getByRole('dialog', { name: 'New project' });
  await form.getByLabel('Input terrain').selectOption('north-east.png');
  await form.getByRole('button', { name: 'Create' }).click();
  // The mask of the test before left changes unsaved: the page asks first.
  await page.getByRole('button', { name: 'Discard' }).click();
  await waitForView(page, revision);
  await page.getByRole('button', { name: 'Top view' }).click();
  const [top, middle, size] = await page.evaluate(() => {
    const v = window.vantrelStudio.terrainView;
    const canvas = document.querySelector('canvas.terrain');
    return [v.screenOf(...v.highest()), [canvas.clientWidth / 2, canvas.clientHeight / 2], canvas.clientWidth];
  });
  assert.ok(top[0] > middle[0] + size * 0.05, `the plateau at x ${top[0]}, the middle at ${middle[0]}`);
  assert.ok(top[1] < middle[1] - size * 0.05, `the plateau at y ${top[1]}, the middle at ${middle[1]}`);
  await page.getByRole('button', { name: 'Top view' }).click();
});
