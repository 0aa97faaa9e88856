// The user's story: open the printed address, ask a question, watch the four
// seats speak live, interject, ask for the final answer, find the run in the
// history and delete it.

import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, check, PATIENCE, screenshot, story } from './support.mjs';

const QUESTION = '我们团队应该如何安排下季度的工作重点？预算有限，要在两个产品方向之间选择';
const SEARCH = '两个产品方向';
const INTERJECTION = '补充：预算只有去年的一半，而且必须在六月前上线';

for (const stale of ['finished-run.png', 'summarize-refused.png']) rmSync(join(ARTIFACTS, stale), { force: true });

await story('run-story', async ({ page, services, problems }) => {
  // Every turn card the page ever shows, counted as it appears.
  await page.addInitScript(() => {
    window.__turnCounts = [];
    new MutationObserver(() => {
      const count = document.querySelectorAll('article.turn-agent').length;
      const last = window.__turnCounts[window.__turnCounts.length - 1];
      if (count !== last) window.__turnCounts.push(count);
    }).observe(document, { childList: true, subtree: true });
  });

  // An ordinary run has no high-risk case: the page must not ask for one,
  // and nothing it does on the way may log an error.
  const highRiskRequests = [];
  const consoleErrors = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname.startsWith('/api/high-risk/')) highRiskRequests.push(request.url());
  });
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(`${message.text()} (${message.location().url ?? ''})`);
  });

  await page.goto(services.pairUrl);
  await page.waitForURL(`${services.origin}/`);
  check(!page.url().includes('code='), 'the pairing code stays in the address bar');
  check(!(await page.evaluate(() => history.length > 0 && location.hash.includes('code'))), 'the code is left in history');
  await page.getByLabel('你的问题').waitFor();
  await screenshot(page, 'new-review');

  await page.getByLabel('你的问题').fill(QUESTION);
  await page.getByRole('button', { name: '开始审议' }).click();
  await page.waitForURL(/\/runs\/[0-9a-f-]+$/);
  const runUrl = page.url();
  await page.getByText(QUESTION).first().waitFor();

  await page.waitForFunction(() => document.querySelectorAll('article.turn-agent').length >= 4, null, { timeout: PATIENCE });
  const counts = await page.evaluate(() => window.__turnCounts);
  check(counts.filter((n) => n > 0 && n < 4).length > 0, `the turns did not arrive one by one: ${JSON.stringify(counts)}`);
  for (const seat of ['析理', '诘问', '构策', '观澜']) {
    await page.locator('article.turn-agent header strong', { hasText: seat }).first().waitFor();
  }
  await page.getByRole('button', { name: '生成最终答案' }).waitFor();
  await page.locator('.topbar .tag', { hasText: '等待你的确认' }).waitFor();

  await page.getByLabel('补充信息').fill(INTERJECTION);
  await page.getByRole('button', { name: '补充', exact: true }).click();
  await page.locator('article.turn-user', { hasText: INTERJECTION }).waitFor();
  check((await page.getByLabel('补充信息').inputValue()) === '', 'the composer keeps the sent text');
  await screenshot(page, 'live-run');

  await page.getByRole('button', { name: '生成最终答案' }).click();
  const finalAnswer = page.getByRole('heading', { name: '最终答案' });
  const refusal = page.locator('.run-page .error-text');
  await finalAnswer.or(refusal).first().waitFor();
  if (await finalAnswer.isVisible()) {
    await page.getByRole('heading', { name: '决策简报' }).or(page.locator('.state-unavailable')).first().waitFor();
    await screenshot(page, 'finished-run');
    console.log('run-story: the final answer and brief are shown');
  } else {
    // Without finalization on this back end, its own message is what the user sees.
    const message = (await refusal.textContent()) ?? '';
    check(message.trim().length > 0 && !/Not Found|undefined|\[object/.test(message), `unhelpful refusal: ${message}`);
    console.log(`run-story: summarize refused by the back end: ${message}`);
    await screenshot(page, 'summarize-refused');
  }

  check(highRiskRequests.length === 0, `an ordinary run asked for high-risk records:\n${highRiskRequests.join('\n')}`);
  check(consoleErrors.length === 0, `console errors during the run:\n${consoleErrors.join('\n')}`);

  // Text typed the moment the history page appears (a quick typist, autofill)
  // must survive the page settling: typed here in the same task as the page's
  // first render, before any of its effects have run.
  await page.evaluate((text) => {
    new MutationObserver((_, observer) => {
      const input = document.querySelector('.history input[type=search]');
      if (!input) return;
      observer.disconnect();
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }).observe(document.body, { childList: true, subtree: true });
  }, SEARCH);
  await page.getByRole('link', { name: '历史记录' }).click();
  await page.waitForURL(`${services.origin}/runs`);
  await page.locator('.history .run-item').first().waitFor();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)))));
  const kept = await page.getByLabel('搜索问题').inputValue();
  check(kept === SEARCH, `the history page threw away text typed as it appeared: "${kept}"`);
  await page.getByRole('button', { name: '搜索' }).click();
  await page.waitForURL(/\/runs\?q=/);
  const item = page.locator('.run-item', { hasText: QUESTION });
  await item.waitFor();
  await screenshot(page, 'history');
  check((await item.locator('a').getAttribute('href')) === new URL(runUrl).pathname, 'the history links elsewhere');

  await item.getByRole('button', { name: /删除/ }).click();
  await item.getByRole('button', { name: '确认删除' }).click();
  await page.getByText('没有符合条件的审议').waitFor();
  await page.goto(runUrl);
  await page.getByText('这条审议记录不存在').waitFor();

  check(problems.length === 0, problems.join('\n'));
});
