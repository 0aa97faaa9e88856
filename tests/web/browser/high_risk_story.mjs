// A medication question under high-risk control, from creation to completion
// in the page alone: facts, evidence per fact verified by a reviewer, the
// prepared report, a professional review, an approval refused to the same
// reviewer (separation of duties, shown with the back end's message), the
// approval by a second reviewer, and completion; the ordinary run actions are
// never offered.

import { check, screenshots, story } from './support.mjs';

const QUESTION = '我父亲在服用二甲双胍，医生建议调整剂量，是否应该换药？';
const REVIEWERS = 'dr-wang:physician-secret-1,officer-zhao:officer-secret-1';

async function asReviewer(form, id, key) {
  await form.getByLabel('复核人 ID').fill(id);
  await form.getByLabel('复核密钥').fill(key);
}

await story(
  'high-risk-story',
  async ({ page, services, problems }) => {
    await page.goto(services.pairUrl);
    await page.waitForURL(`${services.origin}/`);
    await page.getByLabel('你的问题').fill(QUESTION);
    // The page says who answers: on a fresh installation, the offline demo for every seat.
    const answers = page.getByRole('region', { name: '这次由谁回答' });
    await answers.getByText('四个席位都使用本地演示').waitFor();
    check((await answers.locator('.seat-mapping li').count()) === 4, 'the seat mapping does not list four seats');
    // The readiness preview offers the switch instead of a refusal after 开始审议.
    await page.getByRole('button', { name: '启用高风险决策支持' }).click();
    await screenshots(page, 'new-review-high-risk');
    await page.getByLabel('操作人').fill('zhang-san');
    await page.getByRole('button', { name: '开始审议' }).click();
    await page.waitForURL(/\/runs\/[0-9a-f-]+$/);
    const panel = page.locator('section.high-risk');
    await page.getByRole('heading', { name: '高风险控制' }).waitFor();
    await page.locator('.topbar .tag', { hasText: '高风险案件 · 需要补充信息' }).waitFor();
    await panel.locator('.case-stepper li[aria-current=step]', { hasText: '需要补充信息' }).waitFor();
    check((await page.getByText('MORE_INFORMATION_REQUIRED').count()) === 0, 'a raw case status is shown');
    for (const refused of ['生成最终答案', '取消审议', '用同样的问题重新审议']) {
      check((await page.getByRole('button', { name: refused }).count()) === 0, `a high-risk run offers ${refused}`);
    }
    check((await panel.getByLabel('发起人 ID').inputValue()) === 'zhang-san', 'the requester is not prefilled');
    await screenshots(page, 'high-risk-facts');

    // The facts, then evidence for each, verified by the physician.
    const facts = panel.locator('.facts-form label.field');
    const names = [];
    for (let i = 0; i < (await facts.count()); i += 1) {
      const name = ((await facts.nth(i).locator('.field-label').textContent()) ?? '').replace('（必填）', '');
      names.push(name);
      await facts.nth(i).locator('textarea').fill(name === '紧急红旗' ? '无胸痛，无呼吸困难' : `已核实的${name}`);
    }
    check(names.length >= 3, `only ${names.length} facts asked`);
    await panel.getByRole('button', { name: '保存事实' }).click();
    await panel.locator('.case-stepper li[aria-current=step]', { hasText: '需要证据' }).waitFor();

    for (const [index, name] of names.entries()) {
      await panel.getByRole('button', { name: `为「${name}」添加证据` }).click();
      const form = panel.getByRole('form', { name: `${name}的证据` });
      await form.getByLabel('来源标题').fill(`门诊病历 ${index + 1}`);
      await form.getByLabel('来源位置').fill(`clinic://record/${index + 1}`);
      await form.getByRole('button', { name: '提交证据' }).click();
      const item = panel.locator('.evidence-list li li', { hasText: `门诊病历 ${index + 1}` });
      await item.getByText('待核实').waitFor();
      await item.getByRole('button', { name: '复核人核实' }).click();
      const verify = panel.getByRole('form', { name: `核实：门诊病历 ${index + 1}` });
      await asReviewer(verify, 'dr-wang', 'physician-secret-1');
      await verify.getByLabel('核实方式').fill('核对原始病历');
      await verify.getByRole('button', { name: '提交核实' }).click();
      await item.getByText('已核实').waitFor();
    }
    await screenshots(page, 'high-risk-evidence');

    // The report is Markdown: a code block in it is one frame with its own copy button.
    const report = panel.getByLabel('提交复核的报告');
    check((await report.inputValue()).includes(QUESTION), 'the draft report does not start from the question');
    await report.fill(`${await report.inputValue()}\n\n\`\`\`\n二甲双胍 500 mg\n每日两次\n随餐服用\n\`\`\``);
    await panel.getByRole('button', { name: '准备人工复核' }).click();
    const block = panel.locator('.code-block');
    await block.getByRole('button', { name: '复制代码' }).waitFor();
    check((await block.locator('pre').count()) === 1, 'the code block is not one block');
    const boxed = await block.locator('pre code').evaluate((code) => getComputedStyle(code).borderTopWidth);
    check(boxed === '0px', `the code lines are boxed (${boxed})`);
    await panel.locator('.case-stepper li[aria-current=step]', { hasText: '待人工复核' }).waitFor();
    check((await page.getByLabel('补充信息').count()) === 0, 'the composer is offered after the case left its discussion');

    const review = panel.getByRole('form', { name: '专业复核' });
    await asReviewer(review, 'dr-wang', 'physician-secret-1');
    await review.getByLabel('复核范围').fill('用药调整建议');
    await review.getByLabel('专业声明').fill('已核对病历与检查结果。');
    await review.getByRole('button', { name: '提交专业复核' }).click();
    await panel.getByRole('button', { name: '请求批准' }).click();
    await panel.locator('.case-stepper li[aria-current=step]', { hasText: '待批准' }).waitFor();

    // The reviewer who reviewed may not approve: the back end's words, in the form.
    const decision = panel.getByRole('form', { name: '审批决定' });
    await asReviewer(decision, 'dr-wang', 'physician-secret-1');
    await decision.getByLabel('理由').fill('报告与证据一致');
    await decision.getByRole('button', { name: '提交审批决定' }).click();
    await decision.getByText('专业复核人与最终审批人必须是不同的授权主体。').waitFor();
    check((await decision.getByLabel('复核密钥').inputValue()) === '', 'the reviewer key stays in the form after the action');
    await screenshots(page, 'high-risk-self-approval-refused');

    await asReviewer(decision, 'officer-zhao', 'officer-secret-1');
    await decision.getByRole('button', { name: '提交审批决定' }).click();
    await panel.locator('.case-stepper li[aria-current=step]', { hasText: '已批准' }).waitFor();
    await panel.getByRole('button', { name: '完成' }).click();
    await panel.getByText('案件已完成').waitFor();
    await page.locator('.topbar .tag', { hasText: '高风险案件 · 已完成' }).waitFor();
    await panel.getByText('审计记录').click();
    for (const event of ['创建高风险案件', '核实证据', '提交专业复核', '拒绝批准决定', '完成案件']) {
      await panel.locator('.audit-timeline li', { hasText: event }).first().waitFor();
    }
    check((await panel.getByRole('button', { name: '取消案件' }).count()) === 0, 'a completed case offers 取消案件');
    const [exported] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '导出 Markdown' }).click()]);
    const text = await new Promise((done, fail) => {
      exported.createReadStream().then((stream) => {
        let body = '';
        stream.on('data', (chunk) => (body += chunk));
        stream.on('end', () => done(body));
        stream.on('error', fail);
      }, fail);
    });
    check(text.includes('高风险决策支持状态'), 'the exported report has no high-risk section');
    const visible = await page.evaluate(() => document.body.innerText);
    const raw = visible.match(/\b[A-Z]+(?:_[A-Z]+)+\b|\b[a-z]+(?:_[a-z]+)+\b/g);
    check(raw === null, `record values shown raw: ${raw}`);
    await screenshots(page, 'high-risk-completed');

    // The history offers no deletion the back end would refuse: it says why instead.
    await page.goto(`${services.origin}/runs`);
    const entry = page.locator('.run-item', { hasText: '二甲双胍' });
    await entry.getByRole('button', { name: /^删除/ }).click();
    await entry.getByText('该审议受高风险控制，不能在这里删除').waitFor();
    check((await entry.getByRole('button', { name: '确认删除' }).count()) === 0, 'a high-risk run offers 确认删除');
    check(problems.length === 0, problems.join('\n'));
  },
  { backendEnv: { VELTRIN_HIGH_RISK_REVIEWERS: REVIEWERS } },
);
