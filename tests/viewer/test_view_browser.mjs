// `ravik view` in a real browser: headless Chromium, driven through its DevTools protocol by
// puppeteer-core, loads the page against the virtual camera looking at a known ramp (1 m at
// the left edge to 3 m at the right) and checks what a person would see. If the browser cannot
// start, the test fails and says why.
//
// Environment: RAVIK (the tool), RAVIK_NPM_DIR (node_modules of tools/viewer/package.json),
// RAVIK_ARTEFACTS (folder for the screenshot), CHROMIUM (optional: the browser to use).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

const RAVIK = process.env.RAVIK;
const NPM_DIR = process.env.RAVIK_NPM_DIR;
const ARTEFACTS = process.env.RAVIK_ARTEFACTS || os.tmpdir();
const require = createRequire(path.join(NPM_DIR || '.', 'package.json'));

const NEAR = 1, FAR = 3; // the scene: distance grows linearly over the columns
const RANGE = [0, 8];    // colour range the test sets through the page's sliders
// The library's colour map at the distances of the range's eighths (palette entries 26250,
// 22500 and 18750 of 30000 for 1, 2 and 3 m over 0 to 8 m).
const COLOUR_AT = { 1: [255, 85, 0], 2: [255, 170, 0], 3: [255, 255, 0] };

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch { /* next */ }
  }
  return null;
}

function startViewer(dir) {
  const child = spawn(RAVIK, ['--simulate', '--scene', `ramp:${NEAR}:${FAR}`, 'view', '--listen', '127.0.0.1:0'],
    { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`ravik view printed no address in 30 s: ${err}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`ravik view ended (${code}): ${err}`)); });
  });
  return { child, url, stderr: () => err };
}

async function launchBrowser() {
  const exe = findChromium();
  if (!exe) throw new Error('no Chromium found: install Debian\'s chromium package (./scripts/setup does) or set CHROMIUM');
  const puppeteer = require('puppeteer-core');
  const args = ['--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-quic', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
  if (process.getuid?.() === 0) args.push('--no-sandbox'); // Chromium refuses to start as root otherwise
  try {
    return await puppeteer.launch({ executablePath: exe, headless: true, args, timeout: 60000 });
  } catch (e) {
    throw new Error(`the browser ${exe} did not start: ${e.message}`);
  }
}

const text = (page, id) => page.$eval('#' + id, (e) => e.textContent);
const shownCount = async (page) => Number(await text(page, 'frames-shown'));

// The depth canvas's colour at a pixel of the camera image.
function depthPixel(page, x, y) {
  return page.$eval('#depth', (c, x, y) => Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)), x, y);
}

// Deadlines are generous: a loaded CI machine runs the software-rendered browser slowly.
async function waitFor(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last.ok) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

function near(actual, expected, tolerance) {
  return actual.every((v, i) => Math.abs(v - expected[i]) <= tolerance);
}

test('ravik view in headless Chromium', async (t) => {
  assert.ok(RAVIK && NPM_DIR, 'RAVIK and RAVIK_NPM_DIR must be set');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravik-view-'));
  const viewer = startViewer(dir);
  let browser;
  try {
    const url = await viewer.url;
    browser = await launchBrowser();
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.setDefaultTimeout(90000);
    await page.setViewport({ width: 1400, height: 980 });
    await page.goto(url, { waitUntil: 'domcontentloaded' });

    await t.test('frames arrive and the counter advances', async () => {
      await waitFor('three frames', async () => ({ ok: (await shownCount(page)) >= 3 }), 60000);
      // The rate is printed, not judged: a loaded machine renders slowly in software.
      const a = await shownCount(page);
      const t0 = Date.now();
      await new Promise((r) => setTimeout(r, 2000));
      const { b } = await waitFor('five more frames', async () => {
        const b = await shownCount(page);
        return { ok: b >= a + 5, b };
      });
      const fps = (b - a) * 1000 / (Date.now() - t0);
      console.log(`page drew ${b - a} frames in ${Date.now() - t0} ms (${fps.toFixed(1)} fps), latency ${await text(page, 'latency')}`);
    });

    await t.test('the depth canvas shows the colours of the scene distances', async () => {
      await page.$eval('#range-min', (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, RANGE[0]);
      await page.$eval('#range-max', (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, RANGE[1]);
      await waitFor('the chosen colour range', async () => ({ ok: (await text(page, 'bar-max')) === '8.00 m' }));
      const w = 320, y = 120;
      const columns = { 1: 0, 2: (w - 1) / 2, 3: w - 1 };
      for (const [metres, expected] of Object.entries(COLOUR_AT)) {
        const x = Math.round(columns[metres]);
        const got = await depthPixel(page, x, y);
        assert.ok(near(got, expected, 6), `pixel (${x}, ${y}) at ${metres} m is ${got}, expected about ${expected}`);
      }
    });

    await t.test('the minimum amplitude set through the page changes the image', async () => {
      const set = (v) => page.$eval('#ctl-min_amplitude', (e, v) => { e.value = String(v); e.dispatchEvent(new Event('change')); }, v);
      await set(4000);
      await waitFor('the camera to accept 4000', async () => ({ ok: (await text(page, 'acc-min_amplitude')).includes('4000') }));
      // Every pixel is now too dark to measure: the colour map paints that marker black.
      await waitFor('a dark image', async () => {
        const px = await depthPixel(page, 160, 120);
        return { ok: near(px, [0, 0, 0], 0), px };
      });
      await set(0);
      await waitFor('the ramp back', async () => {
        const px = await depthPixel(page, 0, 120);
        return { ok: near(px, COLOUR_AT[1], 6), px };
      });
      assert.ok((await text(page, 'acc-min_amplitude')).includes('0'));
    });

    await t.test('screenshot', async () => {
      const box = await (await page.$('#depth')).boundingBox();
      await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.5);
      await waitFor('the readout under the cursor', async () => ({ ok: (await text(page, 'readout')).includes('distance 2.') }));
      await new Promise((r) => setTimeout(r, 500)); // the point cloud has drawn the last frames
      fs.mkdirSync(ARTEFACTS, { recursive: true });
      const file = path.join(ARTEFACTS, 'viewer.png');
      await page.screenshot({ path: file });
      console.log(`screenshot: ${file}`);
      assert.deepEqual(pageErrors, []);
    });
  } finally {
    if (browser) await browser.close();
    viewer.child.kill('SIGINT');
    const code = await new Promise((r) => viewer.child.on('exit', r));
    fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, `ravik view ended with ${code}: ${viewer.stderr()}`);
  }
});
