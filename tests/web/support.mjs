// What the page's tests and the first-paint benchmark share: starting
// `vantrel studio` on a folder of its own, and headless Chromium with
// software WebGL.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { delimiter, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { deflateSync } from 'node:zlib';

/** playwright-core from the page's own node_modules (web/). */
export function playwright(webDir) {
  return createRequire(resolve(webDir, 'package.json'))('playwright-core');
}

/** Chromium: VANTREL_CHROMIUM, else the first chromium on PATH. */
export function findChromium() {
  const candidates = process.env.VANTREL_CHROMIUM
    ? [process.env.VANTREL_CHROMIUM]
    : (process.env.PATH ?? '').split(delimiter).flatMap((d) => ['chromium', 'chromium-browser'].map((n) => join(d, n)));
  for (const c of candidates) {
    try {
      accessSync(c, constants.X_OK);
      return c;
    } catch {
      // not here
    }
  }
  throw new Error('no chromium found on PATH (set VANTREL_CHROMIUM to its path)');
}

export async function launchBrowser(webDir) {
  const { chromium } = playwright(webDir);
  const args = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-background-networking',
    '--disable-component-update', '--no-first-run'];
  // Chromium refuses to start as root with its sandbox on.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), args });
}

/** Starts the studio on a new folder; resolves once it printed its address. */
export async function startStudio(program, { folder = mkdtempSync(join(tmpdir(), 'vantrel-studio-')), args = [] } = {}) {
  const child = spawn(program, ['studio', '--no-browser', '--port', '0', '--folder', folder, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, DISPLAY: '' },
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the studio printed no address within 20 s; stderr: ${stderr}`)), 20000);
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = /^Vantrel studio: (http:\/\/\S+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the studio ended with status ${code} before it printed its address; stderr: ${stderr}`));
    });
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve(child.exitCode);
      child.on('exit', (code) => resolve(code));
      child.kill('SIGTERM');
    });
  return { address, folder, child, stop, stderr: () => stderr };
}

/** A small picture of the terrain canvas: luminance on a 64 x 64 grid. */
export async function canvasSample(page) {
  return page.evaluate(() => {
    const source = document.querySelector('canvas.terrain');
    const small = document.createElement('canvas');
    small.width = small.height = 64;
    const g = small.getContext('2d');
    g.drawImage(source, 0, 0, 64, 64);
    const d = g.getImageData(0, 0, 64, 64).data;
    const out = [];
    for (let i = 0; i < d.length; i += 4) out.push(Math.round(d[i] * 0.2126 + d[i + 1] * 0.7152 + d[i + 2] * 0.0722));
    return out;
  });
}

// CRC-32 of PNG chunks.
const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const out = Buffer.alloc(body.length + 8);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), body.length + 4);
  return out;
}

/** An 8-bit greyscale PNG of side x side pixels, value(x, y) from the top left. */
export function greyPng(side, value) {
  const rows = Buffer.alloc((side + 1) * side);
  for (let y = 0; y < side; ++y)
    for (let x = 0; x < side; ++x) rows[y * (side + 1) + 1 + x] = value(x, y);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header[8] = 8; // bits per sample; colour type 0 (grey)
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(rows)), pngChunk('IEND', Buffer.alloc(0))]);
}
