// The run page with a long debate: a run of 200 turns (four seats and 196
// interjections) is opened in Chromium; the figures are the time until every
// card is on the page, the long tasks (over 50 ms) while scrolling it from top
// to bottom, and the time from sending one more interjection to its card.
//
//   node bench/run_page_bench.mjs --backend BUILD/veltrin-backend --web BUILD/veltrin-web --assets BUILD/web-ui

import { launchBrowser, startServices } from './browser_bench.mjs';

const TURNS = 200;
const services = await startServices();
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 860 } })).newPage();
  await page.goto(services.pairUrl);
  await page.waitForURL(`${services.origin}/`);
  const id = await page.evaluate(async (turns) => {
    const post = (path, body) =>
      fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
    const run = await post('/api/runs', { question: '两百条发言的审议', use_saved_assignments: true });
    for (;;) {
      const current = await fetch(`/api/runs/${run.id}`).then((r) => r.json());
      if (current.status === 'awaiting_final_input') break;
      await new Promise((done) => setTimeout(done, 50));
    }
    for (let i = 4; i < turns; i += 1) {
      await post(`/api/runs/${run.id}/interject`, { action: 'interject', message: `第 ${i} 条补充：**要点** 与 \`代码\`\n- 一\n- 二` });
    }
    return run.id;
  }, TURNS);

  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => window.__long.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: false });
  });
  const start = Date.now();
  await page.goto(`${services.origin}/runs/${id}`);
  await page.waitForFunction((n) => document.querySelectorAll('article.turn').length >= n, TURNS);
  // Painted: the first frame after the cards arrived has run.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const loaded = Date.now() - start;

  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => window.__long.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
  });
  await page.evaluate(async () => {
    window.scrollTo(0, 0);
    const step = window.innerHeight / 2;
    while (window.scrollY + window.innerHeight < document.body.scrollHeight - 2) {
      window.scrollBy(0, step);
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    }
  });
  const longTasks = await page.evaluate(() => window.__long);

  const latency = await page.evaluate(async (runId) => {
    const before = document.querySelectorAll('article.turn').length;
    const appeared = new Promise((done) => {
      new MutationObserver((_, observer) => {
        if (document.querySelectorAll('article.turn').length > before) {
          observer.disconnect();
          done(performance.now());
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    const sent = performance.now();
    const answered = fetch(`/api/runs/${runId}/interject`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ action: 'interject', message: '再补充一条' }),
    }).then(() => performance.now());
    const [shown, answer] = await Promise.all([appeared, answered]);
    return { fromSend: shown - sent, fromAnswer: shown - answer };
  }, id);

  console.log(`run page, ${TURNS} turns: all cards after ${loaded} ms`);
  console.log(`scrolling: ${longTasks.length} long tasks, longest ${Math.round(Math.max(0, ...longTasks))} ms`);
  console.log(`one more turn: on the page ${latency.fromSend.toFixed(1)} ms after sending (${latency.fromAnswer.toFixed(1)} ms after the answer)`);
} finally {
  await browser.close();
  await services.stop();
}
