// Starts the real back end and veltrin-web on free ports with a fresh data
// folder, and a headless Chromium (Debian's, driven by playwright-core).

import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';

const require = createRequire(join(process.env.VELTRIN_UI_DIR ?? process.cwd(), 'package.json'));
const { chromium } = require('playwright-core');

export const ARTIFACTS = process.env.VELTRIN_TEST_ARTIFACTS ?? join(tmpdir(), 'veltrin-artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

// A loaded two-core machine is slow; waits are generous, never sleeps.
export const PATIENCE = 30_000;

function start(executable, args, env, name) {
  return new Promise((resolve, reject) => {
    const child = spawn(executable, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    const timer = setTimeout(() => reject(new Error(`${name} did not start:\n${output}`)), 30_000);
    const onData = (chunk) => {
      output += chunk.toString();
      const match = /已启动：http:\/\/127\.0\.0\.1:(\d+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]), output: () => output });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited with ${code}:\n${output}`));
    });
  });
}

/** `backendEnv` and `webEnv` add to each process's environment. */
export async function startServices({ backendEnv = {}, webEnv = {} } = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), 'veltrin-browser-'));
  const internal = randomBytes(32).toString('hex');
  const desktop = randomBytes(32).toString('hex');
  const code = randomBytes(32).toString('hex');
  const shared = { VELTRIN_DATA_DIR: dataDir, VELTRIN_INTERNAL_API_TOKEN: internal };
  const backend = await start(process.env.VELTRIN_BACKEND_EXE, ['--port', '0'], { ...shared, ...backendEnv }, 'veltrin-backend');
  let web;
  try {
    web = await start(
      process.env.VELTRIN_WEB_EXE,
      ['--backend-port', String(backend.port)],
      {
        ...shared,
        HOSTNAME: '127.0.0.1',
        PORT: '0',
        VELTRIN_DESKTOP_TOKEN: desktop,
        VELTRIN_REMOTE_TOKEN: code,
        VELTRIN_WEB_BUILD_ID: 'browser-test',
        VELTRIN_WEB_ASSETS: process.env.VELTRIN_WEB_ASSETS,
        ...webEnv,
      },
      'veltrin-web',
    );
  } catch (error) {
    backend.child.kill('SIGTERM');
    throw error;
  }
  const origin = `http://127.0.0.1:${web.port}`;
  return {
    origin,
    internal,
    webPort: web.port,
    webPid: web.child.pid,
    backendPort: backend.port,
    pairUrl: `${origin}/pair#code=${code}`,
    /** A paired session's Cookie header, as the desktop shell gets it. */
    async pairDesktop() {
      const response = await fetch(`${origin}/mobile-access/pair`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Origin: origin, Referer: `${origin}/pair` },
        body: JSON.stringify({ token: desktop, device: 'desktop' }),
      });
      return (response.headers.get('set-cookie') ?? '').split(';')[0];
    },
    async stop() {
      for (const service of [web, backend]) {
        service.child.removeAllListeners('exit');
        service.child.kill('SIGTERM');
      }
      await Promise.all([web, backend].map((s) => new Promise((done) => (s.child.exitCode !== null ? done() : s.child.once('exit', done)))));
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
}

/** Runs one story with fresh services and a fresh browser; failures exit non-zero with a screenshot. */
export async function story(name, body, { backendEnv = {} } = {}) {
  // A screenshot of an earlier failure would tell a story this run did not.
  rmSync(join(ARTIFACTS, `${name}-failure.png`), { force: true });
  const services = await startServices({ backendEnv });
  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'zh-CN' });
  context.setDefaultTimeout(PATIENCE);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  // A refusal the page shows with its message is the browser's logged 4xx,
  // not a fault of the page; any other console error is.
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    if (/Failed to load resource: the server responded with a status of 4\d\d/.test(message.text())) return;
    problems.push(`console error: ${message.text()}`);
  });
  try {
    await body({ page, context, services, problems });
    console.log(`${name}: passed`);
  } catch (error) {
    await screenshot(page, `${name}-failure`).catch(() => {});
    console.error(`${name}: FAILED\n${error.stack ?? error}`);
    process.exitCode = 1;
  } finally {
    await browser.close().catch(() => {});
    await services.stop();
  }
}

/** Screenshots of one state at desktop and phone width, in the light and the dark theme. */
export async function screenshots(page, name) {
  const viewport = page.viewportSize();
  for (const theme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: theme, reducedMotion: 'reduce' });
    for (const [width, suffix] of [[viewport.width, ''], [390, '-390']]) {
      await page.setViewportSize({ width, height: viewport.height });
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await screenshot(page, `${name}${suffix}-${theme}`);
    }
  }
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme: 'light' });
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}
