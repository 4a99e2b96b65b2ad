// The update notice: a studio whose update service answers ">" shows the
// node's "New version available!" rows, and Download opens the download page
// in a new tab. (The program refuses a download page that is not http or
// https at its start; the page's own check is tested in modules_test.mjs.)
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { launchBrowser, startStudio } from './support.mjs';

const program = process.env.VANTREL_PROGRAM;
const webDir = process.env.VANTREL_WEB_DIR;

let service, browser;
const studios = [];

before(async () => {
  // The maker's update service and its download page, on the loopback.
  service = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/vt-check-for-update.php') return res.end('>1.1.7');
    res.setHeader('Content-Type', 'text/html');
    res.end('<title>Vantrel download</title>');
  });
  await new Promise((r) => service.listen(0, '127.0.0.1', r));
  browser = await launchBrowser(webDir);
});

after(async () => {
  await browser?.close();
  for (const s of studios) await s.stop();
  service?.close();
});

async function open(downloadPage) {
  const port = service.address().port;
  const studio = await startStudio(program, { args: ['--update-host', `127.0.0.1:${port}`, '--download-page', downloadPage] });
  studios.push(studio);
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await context.newPage();
  await page.goto(studio.address);
  await page.getByRole('tab', { name: 'Heightmap' }).waitFor();
  return { context, page };
}

test('a newer version shows the notice on the tabs, and Download opens the page in a new tab', async () => {
  const page0 = `http://127.0.0.1:${service.address().port}/download`;
  const { context, page } = await open(page0);
  for (const tab of ['Heightmap', 'Fluvial', 'HDD']) {
    await page.getByRole('tab', { name: tab }).click();
    assert.ok(await page.getByRole('tabpanel').getByText('New version available!').isVisible(), tab);
  }
  const [opened] = await Promise.all([context.waitForEvent('page'), page.getByRole('tabpanel').getByRole('button', { name: 'Download' }).click()]);
  await opened.waitForLoadState();
  assert.equal(opened.url(), page0);
  assert.equal(await opened.title(), 'Vantrel download');
  await context.close();
});
