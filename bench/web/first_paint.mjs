// The page's first paint: from the start of the page's load to the first
// frame that shows the terrain, in headless Chromium with software WebGL
// against a `vantrel studio` of the demo terrain, at view details 512 and
// 1024. Also the view request alone (server and transfer) and the page's
// own part (parsing, geometry, first draw).
//   node first_paint.mjs PROGRAM WEB_DIR [RUNS]
import { join } from 'node:path';
import { launchBrowser, startStudio } from '../../tests/web/support.mjs';

const [program, webDir, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 5);
const studio = await startStudio(program);
const browser = await launchBrowser(webDir);
const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
const warm = await context.newPage();
await warm.goto(studio.address); // takes the token, sets the cookie
await warm.waitForFunction(() => window.vantrelStudio?.firstTerrainFrame() !== null, null, { timeout: 60000 });
await warm.close();

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const base = new URL(studio.address);
console.log(`first paint of the studio page, median of ${runs} loads (min .. max), ms`);
for (const detail of [512, 1024]) {
  const paint = [], script = [], asked = [], fetch = [], build = [];
  let bytes = 0;
  for (let i = 0; i < runs; ++i) {
    const page = await context.newPage();
    await page.goto(`${base.origin}/?detail=${detail}`);
    await page.waitForFunction(() => window.vantrelStudio?.firstTerrainFrame() !== null, null, { timeout: 60000 });
    const r = await page.evaluate(() => ({ frame: window.vantrelStudio.firstTerrainFrame(), script: window.vantrelStudio.scriptStart, view: window.vantrelStudio.viewTimes[0] }));
    paint.push(r.frame);
    script.push(r.script);
    asked.push(r.view.start);
    fetch.push(r.view.fetch);
    build.push(r.view.build);
    bytes = r.view.bytes;
    await page.close();
  }
  const row = (name, a) => `  ${name.padEnd(34)} ${median(a).toFixed(0).padStart(6)}  (${Math.min(...a).toFixed(0)} .. ${Math.max(...a).toFixed(0)})`;
  console.log(`detail ${detail} (${(bytes / 1048576).toFixed(1)} MiB of view data)`);
  console.log(row('load to first terrain frame', paint));
  console.log(row('load to the start of the script', script));
  console.log(row('load to the view request', asked));
  console.log(row('view request', fetch));
  console.log(row('parse, geometry and first draw', build));
}
await browser.close();
await studio.stop();
