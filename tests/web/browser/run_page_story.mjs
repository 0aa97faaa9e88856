// The run page with a question as long as the form allows: the question
// folds to two lines, the user can still interject and ask for the final
// answer (the click lands on the button), each turn shows its time, model and
// a copy button, and no control the back end would refuse is offered.

import { check, PATIENCE, screenshots, story } from './support.mjs';

const SENTENCE = '我们团队应该如何安排下季度的工作重点？预算有限，要在两个产品方向之间选择。';
const LONG_QUESTION = SENTENCE.repeat(Math.ceil(12000 / SENTENCE.length)).slice(0, 12000);
const INTERJECTION = '补充：六月前必须上线';

await story('run-page-story', async ({ page, services, problems }) => {
  await page.goto(services.pairUrl);
  await page.waitForURL(`${services.origin}/`);
  await page.getByLabel('你的问题').fill(LONG_QUESTION);
  await page.getByRole('button', { name: '开始审议' }).click();
  await page.waitForURL(/\/runs\/[0-9a-f-]+$/);

  // The question is two lines high and opens on request.
  const question = page.locator('.question-card .question');
  await question.waitFor();
  const folded = await question.boundingBox();
  check(folded && folded.height < 80, `the folded question is ${folded?.height} px high`);
  const position = await page.locator('.question-card').evaluate((card) => getComputedStyle(card).position);
  check(position !== 'sticky' && position !== 'fixed', `the question card is ${position}`);
  await page.getByRole('button', { name: '展开全文' }).click();
  await page.getByRole('button', { name: '收起问题' }).click();

  await page.getByRole('button', { name: '生成最终答案' }).waitFor({ timeout: PATIENCE });
  await page.locator('.topbar .tag', { hasText: '等待你的确认' }).waitFor();
  check((await page.locator('article.turn-agent').count()) >= 1, 'no seat spoke');

  // What the waiting state offers is exactly what the back end accepts there.
  for (const refused of ['继续讨论', '重试当前席位', '更多操作', '提额续跑']) {
    check((await page.getByRole('button', { name: refused }).count()) === 0, `waiting for final input offers ${refused}`);
  }
  await page.getByRole('button', { name: '取消审议' }).waitFor();

  // Each turn carries its time, its model and a copy button.
  const turn = page.locator('article.turn-agent').first();
  check((await turn.locator('time').count()) === 1, 'a turn without its time');
  check(((await turn.locator('.turn-model').textContent()) ?? '').trim().length > 0, 'a turn without its model');
  await turn.getByRole('button', { name: '复制', exact: true }).click();
  await turn.getByRole('button', { name: /已复制|复制失败/ }).waitFor();

  await page.getByLabel('补充信息').fill(INTERJECTION);
  await page.getByRole('button', { name: '补充', exact: true }).click();
  await page.locator('article.turn-user', { hasText: INTERJECTION }).waitFor();
  await screenshots(page, 'run-long-question');

  // At phone width the controls are still on screen and take the click.
  await page.setViewportSize({ width: 390, height: 780 });
  const summarize = page.getByRole('button', { name: '生成最终答案' });
  await summarize.scrollIntoViewIfNeeded();
  const box = await summarize.boundingBox();
  const hit = await page.evaluate(
    ({ x, y }) => document.elementFromPoint(x, y)?.closest('button')?.textContent ?? null,
    { x: box.x + box.width / 2, y: box.y + box.height / 2 },
  );
  check(hit === '生成最终答案', `the click on 生成最终答案 lands on ${hit}`);
  await summarize.click({ trial: false });
  await page.setViewportSize({ width: 1280, height: 860 });

  await page.getByRole('heading', { name: '最终答案' }).waitFor();
  await page.locator('.topbar .tag', { hasText: '已完成' }).waitFor();
  for (const refused of ['取消审议', '生成最终答案', '补充']) {
    check((await page.getByRole('button', { name: refused, exact: true }).count()) === 0, `a completed run offers ${refused}`);
  }
  await screenshots(page, 'run-finished');
  check(problems.length === 0, problems.join('\n'));
});
