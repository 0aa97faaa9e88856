// What the desktop shell relies on: the seven paths and deeper ones, the
// layout classes, immersive mode, ChunkLoadError, native detection; and what a
// browser that never paired gets.

import { check, screenshot, story } from './support.mjs';

const PATHS = [
  ['/', '新建审议'],
  ['/runs', '历史记录'],
  ['/evaluations', '评测'],
  ['/settings/providers', '模型连接'],
  ['/settings/agents', '席位设置'],
  ['/settings/appearance', '外观'],
  ['/settings/privacy', '隐私'],
  ['/runs/some/deeper/path', '历史记录'],
  ['/settings/providers/openai', '模型连接'],
];

const LAYOUT = ['.app-shell', '.sidebar', '.mobile-menu', '.main-content', '.page-wrap', '.topbar'];

await story('contract-story', async ({ page, context, services, problems }) => {
  // An unpaired browser sees how to connect, and the API refuses it.
  await page.goto(`${services.origin}/`);
  await page.getByText('这个浏览器还没有连接到本机服务').waitFor();
  const refused = await page.evaluate(() => fetch('/api/runs').then((r) => r.status));
  check(refused === 401, `unpaired API call answered ${refused}`);
  await screenshot(page, 'unpaired');

  await page.goto(services.pairUrl);
  await page.waitForURL(`${services.origin}/`);

  for (const [path, title] of PATHS) {
    await page.goto(`${services.origin}${path}`);
    for (const selector of LAYOUT) check((await page.locator(selector).count()) === 1, `${path}: no ${selector}`);
    const active = page.locator('.sidebar .nav-link.active');
    await active.waitFor();
    check((await active.textContent()) === title, `${path}: ${await active.textContent()} is selected, not ${title}`);
    const name = path === '/' ? 'page-home' : `page${path.replaceAll('/', '-')}`;
    if (!path.includes('deeper') && !path.endsWith('openai')) {
      await page.locator('.page-wrap .spinner').waitFor({ state: 'detached' });
      await screenshot(page, name);
    }
  }

  // With the legacy switch off the material space is read-only.
  await page.goto(`${services.origin}/runs/projects`);
  await page.getByText('资料空间写入已退出当前产品。历史资料仍可读取；如需临时迁移，请显式启用兼容开关。').waitFor();
  check((await page.getByRole('button', { name: '建立资料空间' }).count()) === 0, 'a retired workspace offers a create button');
  await page.goto(`${services.origin}/`);
  check((await page.getByRole('combobox', { name: '资料空间' }).count()) === 0, 'new runs offer a retired workspace');

  // The sidebar folds into the mobile menu with its scrim on a narrow window.
  await page.setViewportSize({ width: 420, height: 800 });
  await page.goto(`${services.origin}/runs`);
  await page.locator('.mobile-menu').click();
  await page.locator('.scrim').waitFor();
  await screenshot(page, 'mobile-menu');
  await page.locator('.scrim').click({ position: { x: 400, y: 400 } });
  await page.locator('.scrim').waitFor({ state: 'detached' });
  await page.setViewportSize({ width: 1280, height: 860 });

  // Immersive mode on a run page announces itself on the window.
  await page.goto(`${services.origin}/`);
  await page.getByLabel('你的问题').fill('<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script> 这个方案是否可行？');
  await page.getByRole('button', { name: '开始审议' }).click();
  await page.waitForURL(/\/runs\/[0-9a-f-]+$/);
  await page.evaluate(() => {
    window.__immersive = [];
    window.addEventListener('veltrin:immersive-change', (event) => window.__immersive.push(event.detail.active));
  });
  await page.getByRole('button', { name: '专注模式' }).click();
  await page.locator('.sidebar').waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: '退出专注' }).click();
  await page.locator('.sidebar').waitFor({ state: 'visible' });
  const changes = await page.evaluate(() => window.__immersive);
  check(JSON.stringify(changes) === '[true,false]', `immersive events: ${JSON.stringify(changes)}`);

  // Hostile text in the question is shown as text and never runs.
  await page.locator('.question', { hasText: '<script>' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('article.turn-agent').length >= 4);
  check((await page.evaluate(() => window.__pwned)) === undefined, 'hostile markup ran');
  check((await page.locator('.question img, .question script').count()) === 0, 'hostile markup became elements');

  // A page chunk that cannot be loaded surfaces as ChunkLoadError.
  await page.addInitScript(() => {
    window.__rejections = [];
    window.addEventListener('unhandledrejection', (event) => window.__rejections.push(String(event.reason)));
  });
  await context.route(/\/assets\/History-[^/]+\.js$/, (route) => route.abort());
  await page.goto(`${services.origin}/`);
  await page.getByRole('link', { name: '历史记录' }).click();
  await page.getByRole('button', { name: '重新载入' }).waitFor();
  const rejections = await page.evaluate(() => window.__rejections);
  check(rejections.some((r) => r.includes('ChunkLoadError')), `rejections: ${JSON.stringify(rejections)}`);
  await context.unroute(/\/assets\/History-[^/]+\.js$/);

  // The privacy page exports the diagnostics bundle through the page's own request.
  await page.goto(`${services.origin}/settings/privacy`);
  await page.getByRole('button', { name: '检查更新' }).waitFor();
  await page.getByText('当前版本').waitFor();
  const [bundle] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: '导出诊断包' }).click(),
  ]);
  check(/^veltrin-diagnostics-\d{8}-\d{6}\.zip$/.test(bundle.suggestedFilename()), `bundle named ${bundle.suggestedFilename()}`);
  const stream = await bundle.createReadStream();
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  const bytes = Buffer.concat(chunks);
  check(bytes.subarray(0, 2).toString() === 'PK', 'the bundle is no ZIP archive');
  await screenshot(page, 'privacy-maintenance');

  // Inside the desktop shell the page knows it.
  await page.addInitScript(() => {
    window.__VELTRIN_NATIVE__ = true;
  });
  await page.goto(`${services.origin}/settings/privacy`);
  await page.locator('.app-shell.native').waitFor({ state: 'attached' });

  // The page never holds the internal token.
  const html = await page.content();
  check(!html.includes(services.internal), 'the internal token reached the page');

  // A high-risk question goes through the high-risk switch with its actor, and its run shows the case.
  await page.goto(`${services.origin}/`);
  await page.getByLabel('你的问题').fill('我母亲正在服用华法林，能不能同时吃布洛芬止痛？');
  await page.getByText('高风险决策支持').click();
  await page.getByLabel('操作人').fill('测试');
  await page.getByText('操作人只能使用英文字母').waitFor();
  await page.getByLabel('操作人').fill('tester-01');
  await page.getByRole('button', { name: '开始审议' }).click();
  await page.waitForURL(/\/runs\/[0-9a-f-]+$/);
  await page.getByRole('heading', { name: '高风险控制' }).waitFor();
  await screenshot(page, 'high-risk-run');

  // The chunk this story aborts on purpose is logged as a failed load.
  const unexpected = problems.filter((p) => !p.includes('ChunkLoadError') && !p.includes('net::ERR_FAILED'));
  check(unexpected.length === 0, unexpected.join('\n'));
});
