// Live seat output: the user turns it on in 外观, starts a run and watches a
// seat's answer grow in the page before its finished turn replaces it; the
// run and its seats show their tokens and, with a price set, their cost.

import { check, PATIENCE, screenshots, story } from './support.mjs';

const QUESTION = '我们应该先做移动端还是先做桌面端？';

await story('live-output-story', async ({ page, services }) => {
  // Every length the live card's text takes, in order, with the number of
  // finished turns on the page at that moment.
  await page.addInitScript(() => {
    window.__live = [];
    new MutationObserver(() => {
      const card = document.querySelector('article.turn-live');
      const finished = document.querySelectorAll('article.turn-agent:not(.turn-live)').length;
      const length = card ? (card.textContent ?? '').length : 0;
      const last = window.__live[window.__live.length - 1];
      if (!last || last.length !== length || last.finished !== finished) window.__live.push({ length, finished });
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });

  await page.goto(services.pairUrl);
  await page.waitForURL(`${services.origin}/`);
  await page.goto(`${services.origin}/settings/appearance`);
  await page.getByText('实时显示席位发言').click();
  await page.getByRole('button', { name: '添加价格' }).click();
  await page.getByLabel('Provider ID').fill('mock');
  await page.getByLabel('模型', { exact: true }).fill('veltrin-mock');
  await page.getByLabel('输入价格').fill('2');
  await page.getByLabel('输出价格').fill('8');
  await page.getByRole('button', { name: '保存偏好' }).click();
  await page.getByText('已保存').waitFor();
  await screenshots(page, 'preferences');

  await page.goto(`${services.origin}/`);
  await page.getByLabel('你的问题').fill(QUESTION);
  await page.getByRole('button', { name: '开始审议' }).click();
  await page.waitForURL(/\/runs\/[0-9a-f-]+$/);
  await page.locator('article.turn-live').first().waitFor({ timeout: PATIENCE });
  await screenshots(page, 'live-turn');
  await page.waitForFunction(() => document.querySelectorAll('article.turn-agent:not(.turn-live)').length >= 4, null, {
    timeout: PATIENCE,
  });

  const samples = await page.evaluate(() => window.__live);
  // Before the first turn was finished, the live card grew in steps.
  const before = samples.filter((s) => s.finished === 0 && s.length > 0).map((s) => s.length);
  const steps = before.filter((length, i) => i === 0 || length > before[i - 1]).length;
  check(steps >= 3, `the first seat's text did not grow in three steps: ${JSON.stringify(before)}`);
  check(
    before.every((length, i) => i === 0 || length >= before[i - 1]),
    `the live text shrank while the seat spoke: ${JSON.stringify(before)}`,
  );

  // Tokens and cost on the seats and the run, at the price set above.
  await page.locator('.seat-chip-usage', { hasText: '¥' }).first().waitFor();
  await page.locator('.question-card', { hasText: '估算费用 ¥' }).waitFor();
  // History shows what the run cost.
  await page.goto(`${services.origin}/runs`);
  await page.locator('.run-item', { hasText: QUESTION }).filter({ hasText: '估算费用 ¥' }).waitFor();
  console.log(`live-output-story: the first seat grew in ${steps} steps`);
});
