// The decision-memory story: finish a run, approve two of its proposals (one
// edited), start a new run that selects them, and see that the preview and the
// new run's memories show the same text; then disable one in the library and
// see the run keep what it was given.

import { check, screenshot, story } from './support.mjs';

const FIRST = '我们是否应该把客服系统迁移到新平台？预算有限，团队只有三个人';
const SECOND = '新平台上线后，第一批应迁移哪些业务线？需要兼顾稳定和进度';
const EDITED = '先在一个小团队试点新平台，验证稳定后再推广';

await story('memory-story', async ({ page, services, problems }) => {
  await page.goto(services.pairUrl);
  await page.waitForURL(`${services.origin}/`);

  // A finished run.
  await page.getByLabel('你的问题').fill(FIRST);
  await page.getByText('讨论结束后自动生成最终答案').click();
  await page.getByRole('button', { name: '开始审议' }).click();
  await page.waitForURL(/\/runs\/[0-9a-f-]+$/);
  const sourceUrl = page.url();
  await page.getByRole('heading', { name: '最终答案' }).waitFor();
  const panel = page.locator('.memory-panel');
  await panel.getByRole('heading', { name: '长期记忆' }).waitFor();

  // Proposals: the first edited and approved, the second approved as it is.
  await panel.getByRole('button', { name: '整理记忆候选' }).click();
  const proposals = panel.locator('.memory-proposal');
  await proposals.nth(1).waitFor();
  const first = proposals.nth(0);
  await first.getByRole('textbox').fill(`  ${EDITED}  `);
  await first.getByRole('button', { name: '批准修改后的内容' }).click();
  await first.locator('.tag', { hasText: '已批准' }).waitFor();
  check((await first.locator('.memory-text').textContent()).includes(EDITED), 'the approved proposal does not show its edited text');
  const second = proposals.nth(1);
  const secondText = (await second.getByRole('textbox').inputValue()).trim();
  await second.getByRole('button', { name: '批准', exact: true }).click();
  await second.locator('.tag', { hasText: '已批准' }).waitFor();
  const third = proposals.nth(2);
  if (await third.count()) {
    await third.getByRole('button', { name: '拒绝' }).click();
    await third.locator('.tag', { hasText: '已拒绝' }).waitFor();
  }
  await screenshot(page, 'memory-proposals');

  // The library lists both as active, with their source run.
  await panel.getByRole('link', { name: '记忆库' }).click();
  await page.waitForURL(`${services.origin}/runs/memory`);
  await page.locator('.memory-item').nth(1).waitFor();
  check((await page.locator('.memory-item').count()) === 2, 'the library does not list exactly the two approvals');
  check((await page.locator('.memory-item .tag', { hasText: '启用中' }).count()) === 2, 'an approved memory is not active');
  const sourceLink = await page.locator('.memory-item').first().getByRole('link', { name: '来源审议' }).getAttribute('href');
  check(sourceLink === new URL(sourceUrl).pathname, `the source link goes elsewhere: ${sourceLink}`);
  await screenshot(page, 'memory-library');

  // A new run selecting both: the live preview shows the text the seats will see.
  await page.getByRole('link', { name: '新建审议' }).click();
  await page.waitForURL(`${services.origin}/`);
  await page.getByLabel('你的问题').fill(SECOND);
  await page.getByRole('button', { name: /带入长期记忆/ }).click();
  const choices = page.locator('.memory-choices input[type=checkbox]');
  await choices.nth(1).waitFor();
  await page.locator('.memory-choices label', { hasText: EDITED }).locator('input').check();
  await page.locator('.memory-choices label', { hasText: secondText.slice(0, 20) }).locator('input').check();
  const preview = page.getByTestId('memory-preview-context');
  await page.waitForFunction(
    ([edited, other]) => {
      const text = document.querySelector('[data-testid=memory-preview-context]')?.textContent ?? '';
      return text.includes(edited) && text.includes(other);
    },
    [EDITED, secondText.slice(0, 20)],
  );
  const previewText = await preview.textContent();
  check(previewText.includes(`- ${EDITED}`), `the preview lacks the edited memory: ${previewText}`);
  await screenshot(page, 'memory-picker');
  await page.getByRole('button', { name: '开始审议' }).click();
  await page.waitForURL(/\/runs\/[0-9a-f-]+$/);
  const runUrl = page.url();
  check(runUrl !== sourceUrl, 'no new run was started');

  // The run shows the memories it was given, with exactly the previewed text.
  const given = page.locator('.run-memories');
  await given.getByRole('heading', { name: '本次使用的长期记忆' }).waitFor();
  check((await given.locator('li').count()) === 2, 'the run does not list both memories');
  await given.getByText('席位看到的文字').click();
  const runText = await given.getByTestId('run-memory-context').textContent();
  check(runText === previewText, `the run was given other text than previewed:\n${runText}\n---\n${previewText}`);
  await screenshot(page, 'run-memories');

  // Disabling a memory later leaves the run's memories as they were.
  await page.goto(`${services.origin}/runs/memory`);
  const edited = page.locator('.memory-item', { hasText: EDITED });
  await edited.getByRole('button', { name: '停用' }).click();
  await edited.locator('.tag', { hasText: '已停用' }).waitFor();
  await edited.getByRole('button', { name: '启用' }).waitFor();
  await page.goto(runUrl);
  await given.getByText('席位看到的文字').click();
  check((await given.getByTestId('run-memory-context').textContent()) === previewText, 'the run changed with the memory');

  // The new-run form no longer offers the disabled memory.
  await page.getByRole('link', { name: '新建审议' }).click();
  await page.getByRole('button', { name: /带入长期记忆/ }).click();
  await page.locator('.memory-choices input[type=checkbox]').first().waitFor();
  check((await page.locator('.memory-choices label', { hasText: EDITED }).count()) === 0, 'a disabled memory is still offered');

  check(problems.length === 0, problems.join('\n'));
});
