// With the legacy workspace switched on: open the material space from the
// history, make a project, add a text source, start a run on it and find the
// source frozen on the run page.

import { check, screenshot, story } from './support.mjs';

const PROJECT = '季度规划资料';
const SOURCE_TITLE = '预算约束';
const SOURCE_TEXT = '今年的预算只有去年的一半，必须在六月前上线。';
const QUESTION = '我们团队应该如何安排下季度的工作重点？请结合资料中的预算约束';

await story(
  'projects-story',
  async ({ page, services, problems }) => {
    await page.goto(services.pairUrl);
    await page.waitForURL(`${services.origin}/`);

    await page.goto(`${services.origin}/runs`);
    await page.getByRole('link', { name: '资料空间' }).click();
    await page.waitForURL(`${services.origin}/runs/projects`);
    const active = page.locator('.sidebar .nav-link.active');
    check((await active.textContent()) === '历史记录', `the sidebar marks ${await active.textContent()}`);

    await page.getByLabel('名称').fill(PROJECT);
    await page.getByRole('button', { name: '建立资料空间' }).click();
    await page.getByRole('heading', { name: PROJECT }).waitFor();

    await page.getByLabel('标题').fill(SOURCE_TITLE);
    await page.getByLabel('资料内容').fill(`\n  ${SOURCE_TEXT}  \n`);
    await page.getByRole('button', { name: '添加资料' }).click();
    const listed = page.getByRole('list', { name: '资料列表' });
    await listed.getByText(SOURCE_TITLE).waitFor();
    check((await listed.getByText('文字', { exact: true }).count()) === 1, 'the source is not shown as text');

    // A refusal of the back end is shown where the action was taken.
    await page.getByText('网页地址', { exact: true }).click();
    await page.getByRole('textbox', { name: '网页地址' }).fill('http://127.0.0.1:8001/secret');
    await page.getByRole('button', { name: '添加资料' }).click();
    await page.getByRole('form', { name: '添加资料' }).getByText('网页导入失败：网页资料不能访问本机、内网、云元数据或保留地址').waitFor();
    await screenshot(page, 'projects');

    await page.getByRole('link', { name: '新建审议' }).click();
    await page.getByLabel('你的问题').fill(QUESTION);
    await page.getByRole('combobox', { name: '资料空间' }).selectOption({ label: `${PROJECT}（1 份资料）` });
    await page.getByRole('checkbox', { name: new RegExp(SOURCE_TITLE) }).waitFor();
    check(await page.getByRole('checkbox', { name: new RegExp(SOURCE_TITLE) }).isChecked(), 'the source is not chosen');
    await page.getByRole('button', { name: '开始审议' }).click();
    await page.waitForURL(/\/runs\/[0-9a-f-]+$/);

    const frozen = page.getByRole('region', { name: '资料快照' });
    await frozen.getByText(`[S1] ${SOURCE_TITLE}`).waitFor();
    await frozen.getByText(`来自资料空间「${PROJECT}」`, { exact: false }).waitFor();
    await frozen.getByText(SOURCE_TITLE).click();
    await frozen.getByText(SOURCE_TEXT).waitFor();
    await screenshot(page, 'run-with-sources');
    const runUrl = page.url();

    // Deleting the source in the material space leaves the run's copy alone.
    await page.goto(`${services.origin}/runs/projects`);
    await page.getByRole('button', { name: `删除资料：${SOURCE_TITLE}` }).click();
    await page.getByRole('alertdialog', { name: `删除资料：${SOURCE_TITLE}` }).getByRole('button', { name: '确认删除' }).click();
    await page.getByText('这个资料空间还没有资料。').waitFor();
    await page.goto(runUrl);
    await page.getByRole('region', { name: '资料快照' }).getByText(`[S1] ${SOURCE_TITLE}`).waitFor();
    check(problems.length === 0, problems.join('\n'));
  },
  { backendEnv: { VELTRIN_ENABLE_LEGACY_WORKSPACE: '1' } },
);
