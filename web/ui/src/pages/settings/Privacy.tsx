import { useEffect, useState } from 'preact/hooks';
import { get } from '../../api/http';
import { Failure, Loading } from '../../components/States';
import { DiagnosticsSection, UpdateSection } from './Maintenance';

interface Settings {
  privacy: { store_questions: boolean; send_traces: boolean };
  limits: { max_model_calls: number; max_tokens: number; timeout_seconds: number };
}

export default function Privacy() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () => {
    setError(null);
    get<Settings>('/api/settings').then(setSettings, (e: Error) => setError(e.message));
  };
  useEffect(load, []);

  if (error) return <Failure message={error} onRetry={load} />;
  if (!settings) return <Loading />;
  return (
    <div class="narrow settings privacy">
      <section class="panel">
        <h2>保存在哪里</h2>
        <dl class="facts">
          <dt>问题、讨论和结论</dt>
          <dd>{settings.privacy.store_questions ? '保存在本机的 SQLite 数据库中（数据目录下的 veltrin.sqlite3），可在历史记录中删除。' : '不保存。'}</dd>
          <dt>模型服务的密钥</dt>
          <dd>保存在系统的凭据存储中，或从你设置的环境变量读取；不会写入数据库、日志或审议记录。</dd>
          <dt>使用数据与追踪</dt>
          <dd>{settings.privacy.send_traces ? '会发送运行追踪。' : '不发送任何追踪或统计数据。'}</dd>
          <dt>发给模型服务的内容</dt>
          <dd>你的问题、公开讨论和补充会发给你为各席位选择的模型服务；本地演示（mock）不联网。</dd>
          <dt>本机连接</dt>
          <dd>网页只通过 127.0.0.1 上的本机服务访问数据；内部令牌只在服务端使用，不会出现在页面里。</dd>
          <dt>外观设置</dt>
          <dd>只保存在这个浏览器。</dd>
        </dl>
      </section>
      <section class="panel">
        <h2>默认的运行上限</h2>
        <p>
          每次审议最多 {settings.limits.max_model_calls} 次模型调用、{settings.limits.max_tokens.toLocaleString('zh-CN')} Token，单席等待{' '}
          {settings.limits.timeout_seconds} 秒。
        </p>
      </section>
      <UpdateSection />
      <DiagnosticsSection />
    </div>
  );
}
