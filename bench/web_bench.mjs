// veltrin-web figures: JavaScript shipped for the first page (compressed),
// cold first-page load to interactive in Chromium over loopback, idle memory,
// the relay's added time per API request (relayed minus direct, same
// request, keep-alive connections on both paths), and relayed requests that
// fail after idle gaps longer than the back end keeps a connection.
//
//   node bench/web_bench.mjs --backend BUILD/veltrin-backend --web BUILD/veltrin-web --assets BUILD/web-ui

import { readFileSync, readdirSync, statSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

import { args, launchBrowser, startServices } from './browser_bench.mjs';

function firstPageScripts(assets) {
  const html = readFileSync(join(assets, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  let raw = 0;
  let brotli = 0;
  for (const script of scripts.filter((s) => s.endsWith('.js'))) {
    raw += statSync(join(assets, script)).size;
    brotli += statSync(join(assets, `${script}.br`)).size;
  }
  return { scripts, raw, brotli };
}

function timedGet(port, path, headers, agent) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const req = request({ host: '127.0.0.1', port, path, headers, agent }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve(performance.now() - start) : reject(new Error(`${path}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end();
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

const shipped = firstPageScripts(args.assets);
console.log(`first page JavaScript: ${(shipped.brotli / 1024).toFixed(1)} KiB brotli (${(shipped.raw / 1024).toFixed(1)} KiB raw), target < 100 KB`);

const services = await startServices();
try {
  const browser = await launchBrowser();
  const loads = [];
  for (let i = 0; i < 5; ++i) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${services.origin}/`);
    await page.waitForSelector('.sidebar');
    const timing = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return { ready: nav.domContentLoadedEventEnd, loaded: nav.loadEventEnd };
    });
    loads.push(timing);
    await context.close();
  }
  await browser.close();
  const ready = median(loads.map((l) => l.ready));
  const loaded = median(loads.map((l) => l.loaded));
  // The entry module renders the shell before DOMContentLoaded ends, so that is when the page is usable.
  console.log(`first page, cold cache: shell rendered by ${ready.toFixed(0)} ms (DOMContentLoaded), load event ${loaded.toFixed(0)} ms (medians of 5), target < 300 ms`);

  const pid = services.webPid;
  await new Promise((done) => setTimeout(done, 500));
  console.log(`veltrin-web idle RSS: ${(rssKiB(pid) / 1024).toFixed(1)} MiB, target < 15 MiB`);

  // The same read, straight to the back end and through the relay.
  const agentDirect = new Agent({ keepAlive: true, maxSockets: 1 });
  const agentRelay = new Agent({ keepAlive: true, maxSockets: 1 });
  const cookie = await services.pairDesktop();
  const direct = [];
  const relayed = [];
  for (let i = 0; i < 2000; ++i) {
    direct.push(await timedGet(services.backendPort, '/api/settings', { 'X-Veltrin-Internal-Token': services.internal }, agentDirect));
    relayed.push(await timedGet(services.webPort, '/api/settings', { Cookie: cookie }, agentRelay));
  }
  const d = median(direct.slice(200));
  const r = median(relayed.slice(200));
  console.log(`relay overhead: ${((r - d) * 1000).toFixed(0)} µs per request (direct ${(d * 1000).toFixed(0)} µs, relayed ${(r * 1000).toFixed(0)} µs, medians of 1800), target < 500 µs`);
  console.log(`veltrin-web RSS after 2000 relayed requests: ${(rssKiB(pid) / 1024).toFixed(1)} MiB`);
} finally {
  await services.stop();
}

function relayed(port, method, path, headers, body, agent) {
  return new Promise((resolve) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers, agent }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(-1));
    req.end(body);
  });
}

// Bursts of reads and writes through the relay, each after a pause longer
// than the back end keeps an idle connection (shortened to 200 ms), so the
// relay's pool has always gone stale when a burst starts.
const IDLE_MS = 200;
const idle = await startServices({ backendEnv: { VELTRIN_HTTP_IDLE_TIMEOUT_MS: String(IDLE_MS) } });
try {
  const cookie = await idle.pairDesktop();
  const agent = new Agent({ keepAlive: true, maxSockets: 25 });
  const statuses = new Map();
  const BURSTS = 400;
  const PER_BURST = 25;
  for (let burst = 0; burst < BURSTS; ++burst) {
    await sleep(IDLE_MS + 50);
    const answers = await Promise.all(
      Array.from({ length: PER_BURST }, (_, i) =>
        i % 2 === 0
          ? relayed(idle.webPort, 'GET', '/api/settings', { Cookie: cookie }, undefined, agent)
          : relayed(
              idle.webPort,
              'POST',
              '/api/readiness',
              { Cookie: cookie, Origin: idle.origin, 'Content-Type': 'application/json' },
              JSON.stringify({ question: '我们应该自建还是外包？', high_risk: false }),
              agent,
            ),
      ),
    );
    for (const status of answers) statuses.set(status, (statuses.get(status) ?? 0) + 1);
  }
  const total = BURSTS * PER_BURST;
  const failed = total - (statuses.get(200) ?? 0);
  console.log(
    `relay after idle gaps (${BURSTS} bursts of ${PER_BURST}, ${IDLE_MS + 50} ms apart, back end idle timeout ${IDLE_MS} ms): ` +
      `${failed} of ${total} not 200 (502: ${statuses.get(502) ?? 0}), target 0`,
  );
} finally {
  await idle.stop();
}
