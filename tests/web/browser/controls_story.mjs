// For each run state, the run page offers exactly the controls the back end
// accepts there: a run whose seat cannot reach its model fails and offers only
// 重试当前席位, a run stopped at its call limit offers only 提额续跑, a
// resumed one runs on, a cancelled one offers only its export and a rerun.

import { check, screenshots, story } from './support.mjs';

const CONTROLS = ['生成最终答案', '取消审议', '补充', '重试当前席位', '提额续跑', '用同样的问题重新审议', '从检查点分叉', '继续讨论', '更多操作'];

// The controls each state offers; every other control of CONTROLS must be absent.
const OFFERED = {
  failed: ['重试当前席位'],
  stopped: ['提额续跑'],
  awaiting: ['生成最终答案', '取消审议', '补充'],
  cancelled: ['用同样的问题重新审议'],
};

async function expectControls(page, state) {
  const offered = OFFERED[state];
  for (const name of offered) await page.getByRole('button', { name, exact: true }).waitFor();
  for (const name of CONTROLS.filter((control) => !offered.includes(control))) {
    const count = await page.getByRole('button', { name, exact: true }).count();
    check(count === 0, `${state}: ${name} is offered`);
  }
}

const post = (page, path, body) =>
  page.evaluate(
    async ({ path, body }) => {
      const response = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      return { status: response.status, body: await response.json() };
    },
    { path, body },
  );

await story('controls-story', async ({ page, services, problems }) => {
  await page.goto(services.pairUrl);
  await page.waitForURL(`${services.origin}/`);

  // A provider on a closed local port: the first seat fails.
  const provider = await post(page, '/api/providers', {
    display_name: '不可达的服务',
    provider_type: 'openai_compatible',
    base_url: 'http://127.0.0.1:9/v1',
    api_key_env: 'STORY_PROVIDER_KEY',
    default_model: 'story-model',
    timeout_seconds: 2,
    max_retries: 0,
  });
  check(provider.status === 200, `provider refused: ${JSON.stringify(provider.body)}`);
  const failing = await post(page, '/api/runs', {
    question: '我们是否应该更换供应商？',
    use_saved_assignments: false,
    provider_id: provider.body.id,
    model: 'story-model',
  });
  check(failing.status === 200, `run refused: ${JSON.stringify(failing.body)}`);
  await page.goto(`${services.origin}/runs/${failing.body.id}`);
  await page.locator('.topbar .tag', { hasText: '失败' }).waitFor();
  check(((await page.locator('.topbar .tag').textContent()) ?? '').trim() === '失败', 'the failed label carries more than 失败');
  await expectControls(page, 'failed');
  await screenshots(page, 'run-failed');

  // A run allowed two model calls stops at the limit after two seats.
  const id = await page.evaluate(async () => {
    const response = await fetch('/api/runs', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        question: '我们是否应该在下个月发布新版本？',
        use_saved_assignments: true,
        limits: { max_model_calls: 2, max_tokens: 40000, timeout_seconds: 120 },
      }),
    });
    return (await response.json()).id;
  });
  await page.goto(`${services.origin}/runs/${id}`);
  await page.locator('.topbar .tag', { hasText: '已达上限' }).waitFor();
  check(!/\d+%/.test((await page.locator('.topbar .tag').textContent()) ?? ''), 'a stopped run shows a percentage');
  await expectControls(page, 'stopped');
  await screenshots(page, 'run-stopped');

  await page.getByLabel('模型调用上限').fill('8');
  await page.getByRole('button', { name: '提额续跑' }).click();
  await page.locator('.topbar .tag', { hasText: '等待你的确认' }).waitFor();
  await expectControls(page, 'awaiting');

  await page.getByRole('button', { name: '取消审议' }).click();
  await page.locator('.topbar .tag', { hasText: '已取消' }).waitFor();
  await expectControls(page, 'cancelled');
  await screenshots(page, 'run-cancelled');
  check(problems.length === 0, problems.join('\n'));
}, { backendEnv: { STORY_PROVIDER_KEY: 'story-key-0123456789' } });
