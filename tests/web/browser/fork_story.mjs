// A finished run forked after its second seat: the child shows its parent,
// reuses the first two turns and makes only the remaining calls; the two are
// then compared in Chinese on 评测; and no main page shows a record value raw.

import { check, screenshots, story } from './support.mjs';

const QUESTION = '我们是否应该把客服团队迁到新的工单系统？';
const SCENARIO = '如果迁移预算再减少三成';

// Record values that must never reach the screen: keys of the records and
// the bare enum words the exports translate.
const RAW = /\b[A-Za-z]+(?:_[A-Za-z]+)+\b|\b(?:unverified|conditional|contested|proceed|majority|unanimous|pending|completed|queued|running|cancelled|failed|stopped|medium|xhigh|ultra)\b/g;

async function rawValues(page) {
  const text = await page.evaluate(() => document.body.innerText);
  return text.match(RAW) ?? [];
}

async function finish(page) {
  await page.getByRole('button', { name: '生成最终答案' }).click();
  await page.getByRole('heading', { name: '最终答案' }).waitFor();
  await page.locator('.topbar .tag', { hasText: '已完成' }).waitFor();
}

await story('fork-story', async ({ page, services, problems }) => {
  await page.goto(services.pairUrl);
  await page.waitForURL(`${services.origin}/`);
  await page.getByLabel('你的问题').fill(QUESTION);
  await page.getByRole('button', { name: '开始审议' }).click();
  await page.waitForURL(/\/runs\/[0-9a-f-]+$/);
  const parentPath = new URL(page.url()).pathname;
  await finish(page);
  await page.getByRole('heading', { name: '决策简报' }).waitFor();
  check((await rawValues(page)).length === 0, `the finished run shows ${await rawValues(page)}`);

  // A review that upholds a seat changes its claims' badges at once, without a reload.
  const claims = page.locator('ul.claims');
  await claims.waitFor();
  check((await claims.getByText('后续结果支持').count()) === 0, 'a claim is upheld before any review');
  await page.getByLabel('最终采取的决定').fill('先迁移一个小组试点');
  await page.getByLabel('预期结果').fill('一个月内工单响应时间不变');
  await page.locator('.seat-outcomes label', { hasText: '诘问' }).locator('select').selectOption({ label: '被印证' });
  await page.getByRole('button', { name: '保存回访' }).click();
  await page.getByText('回访已保存。').waitFor();
  await claims.getByText('后续结果支持').first().waitFor();

  await page.getByRole('button', { name: '从检查点分叉' }).click();
  const form = page.getByRole('form', { name: '分叉审议' });
  const options = await form.getByLabel('分叉点').locator('option').allTextContents();
  check(
    JSON.stringify(options) === JSON.stringify(['讨论开始前', '第 1 席发言后', '第 2 席发言后', '第 3 席发言后', '第 4 席发言后', '生成最终答案前']),
    `checkpoints offered: ${options}`,
  );
  await form.getByLabel('分叉点').selectOption({ label: '第 2 席发言后' });
  check(await form.getByLabel('审议模式').isDisabled(), 'the mode can change while seats are reused');
  await form.getByLabel('分叉理由').fill('预算收紧后的情景');
  await form.getByLabel('新增情景').fill(SCENARIO);
  await screenshots(page, 'fork-form');
  await form.getByRole('button', { name: '创建分叉' }).click();
  await page.waitForURL((url) => url.pathname !== parentPath && /\/runs\/[0-9a-f-]+$/.test(url.pathname));
  const childPath = new URL(page.url()).pathname;

  // The child names its parent, reuses two turns and calls only the other two seats.
  const lineage = page.getByRole('region', { name: '分叉关系' });
  await lineage.waitFor();
  check((await lineage.getByRole('link', { name: '父审议' }).getAttribute('href')) === parentPath, 'the parent link goes elsewhere');
  await lineage.getByText('第 2 席发言后').waitFor();
  await lineage.getByText('沿用 2 条发言').waitFor();
  await page.locator('.topbar .tag', { hasText: '等待你的确认' }).waitFor();
  check((await page.getByText('正在生成最终答案').count()) === 0, "the parent's last action note shows on the child");
  check((await page.locator('article.turn-agent').count()) === 4, 'the child does not show four seat turns');
  check((await page.locator('article.turn-agent', { hasText: '沿用父审议' }).count()) === 2, 'the reused turns are not marked');
  await page.locator('.question-card', { hasText: '2 次模型调用' }).waitFor();
  await page.getByRole('button', { name: '展开全文' }).or(page.getByText(SCENARIO)).first().waitFor();
  await screenshots(page, 'fork-child');
  await finish(page);

  await page.goto(`${services.origin}${parentPath}`);
  await page.getByRole('region', { name: '分叉关系' }).getByRole('link', { name: /子审议/ }).waitFor();

  // 评测: two pickers whose entries can be told apart, and a comparison in Chinese.
  await page.getByRole('link', { name: '评测' }).click();
  const leftPicker = page.getByLabel('左侧审议');
  await leftPicker.waitFor();
  const entries = (await leftPicker.locator('option').allTextContents()).slice(1);
  check(entries.length === 2 && new Set(entries).size === 2, `picker entries read alike: ${entries}`);
  await leftPicker.selectOption({ value: parentPath.split('/').pop() });
  await page.getByLabel('右侧审议').selectOption({ value: childPath.split('/').pop() });
  await page.getByRole('button', { name: '比较' }).click();
  const result = page.getByRole('region', { name: '比较结果' });
  await result.waitFor();
  await result.getByText('有分叉关系').waitFor();
  for (const field of ['决策状态', '建议', '席位支持', '未决问题', '下一步行动', '前提假设']) {
    await result.getByRole('list', { name: '比较的方面' }).getByText(field, { exact: false }).first().waitFor();
  }
  check((await rawValues(page)).length === 0, `评测 shows ${await rawValues(page)}`);
  await screenshots(page, 'evaluation');

  // A fork of the fork names the first run as its forebear.
  await page.goto(`${services.origin}${childPath}`);
  await page.getByRole('button', { name: '从检查点分叉' }).click();
  const again = page.getByRole('form', { name: '分叉审议' });
  await again.getByLabel('分叉点').selectOption({ label: '生成最终答案前' });
  await again.getByLabel('分叉理由').fill('只重新总结');
  await again.getByRole('button', { name: '创建分叉' }).click();
  await page.waitForURL((url) => url.pathname !== childPath);
  const family = page.getByRole('region', { name: '分叉关系' });
  await family.getByText('更早的来源').waitFor();
  check((await family.getByRole('link', { name: '第 1 代' }).getAttribute('href')) === parentPath, 'the forebear link goes elsewhere');
  check((await family.getByRole('link', { name: '父审议' }).getAttribute('href')) === childPath, 'the grandchild names another parent');

  for (const path of ['/', '/runs', childPath, '/settings/providers', '/settings/agents', '/settings/appearance', '/settings/privacy']) {
    await page.goto(`${services.origin}${path}`);
    await page.locator('.page-wrap .spinner').waitFor({ state: 'detached' });
    await page.locator('.page-wrap > *:not(.state-loading)').first().waitFor();
    await page.locator('.page-wrap .spinner').waitFor({ state: 'detached' });
    const raw = await rawValues(page);
    check(raw.length === 0, `${path} shows record values: ${raw}`);
  }
  check(problems.length === 0, problems.join('\n'));
});
