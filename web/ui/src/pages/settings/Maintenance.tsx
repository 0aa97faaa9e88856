import { useEffect, useRef, useState } from 'preact/hooks';
import { saveFile } from '../../api/http';
import {
  checkUpdate,
  exportDiagnostics,
  getUpdateStatus,
  installUpdate,
  type UpdateInfo,
  type UpdateStatus,
} from '../../api/maintenance';
import { Markdown } from '../../components/Markdown';
import { ErrorText } from '../../components/States';
import { formatTime } from '../../lib/format';

const INSTALLATION_KINDS: Record<string, string> = {
  development: '源码运行',
  macos: 'macOS 安装版',
  windows: 'Windows 安装版',
  app_store: 'Mac App Store 版',
};

const ACTIVE_PHASES = new Set(['checking', 'downloading', 'verifying']);
const POLL_MS = 1000;

function UpdateProgress({ status }: { status: UpdateStatus }) {
  if (status.phase === 'idle') return null;
  const failed = status.phase === 'error';
  return (
    <div class="update-progress" aria-live="polite">
      {failed ? (
        <ErrorText message={status.message} />
      ) : (
        <>
          <p>{status.message}</p>
          <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={status.progress}>
            <div class="progress-bar" style={{ width: `${status.progress}%` }} />
          </div>
        </>
      )}
    </div>
  );
}

export function UpdateSection() {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);

  const poll = () => {
    window.clearTimeout(timer.current);
    getUpdateStatus().then(
      (next) => {
        setStatus(next);
        if (ACTIVE_PHASES.has(next.phase)) timer.current = window.setTimeout(poll, POLL_MS);
      },
      () => {
        timer.current = window.setTimeout(poll, POLL_MS);
      },
    );
  };

  const check = () => {
    setChecking(true);
    setCheckError(null);
    checkUpdate(true)
      .then(setInfo, (e: Error) => setCheckError(e.message))
      .finally(() => setChecking(false));
  };

  // Opening the page asks only this machine; the release service is asked
  // when the user presses the button.
  useEffect(() => {
    poll();
    return () => window.clearTimeout(timer.current);
  }, []);

  const install = () => {
    setInstallError(null);
    installUpdate().then(
      (next) => {
        setStatus(next);
        poll();
      },
      (e: Error) => setInstallError(e.message),
    );
  };

  const running = status !== null && ACTIVE_PHASES.has(status.phase);
  return (
    <section class="panel update">
      <h2>软件更新</h2>
      {!info && status && (
        <dl class="facts">
          <dt>当前版本</dt>
          <dd>{status.current_version}</dd>
        </dl>
      )}
      {info && (
        <dl class="facts">
          <dt>当前版本</dt>
          <dd>{info.current_version}</dd>
          <dt>最新版本</dt>
          <dd>
            {info.check_error ? '暂时无法确认' : info.latest_version}
            {info.published_at ? `（发布于 ${formatTime(info.published_at)}）` : ''}
          </dd>
          <dt>安装方式</dt>
          <dd>{INSTALLATION_KINDS[info.installation_kind] ?? info.installation_kind}</dd>
          <dt>软件内更新</dt>
          <dd>{info.can_auto_update ? '可以' : '不可以'}：{info.reason}</dd>
        </dl>
      )}
      {info?.check_error && <p class="muted">{info.check_error}</p>}
      {info && !info.check_error && (
        <p>
          {info.update_available
            ? `有新版本 ${info.latest_version} 可用。`
            : info.current_is_newer
              ? '当前版本比最新发布的版本更新。'
              : '当前已经是最新版。'}
        </p>
      )}
      {info?.notes && (
        <details class="release-notes">
          <summary>更新说明</summary>
          <Markdown text={info.notes} />
        </details>
      )}
      {status && <UpdateProgress status={status} />}
      <div class="actions">
        <button type="button" class="button" disabled={checking || running} onClick={check}>
          {checking ? '正在检查…' : '检查更新'}
        </button>
        {info?.update_available && info.can_auto_update && !running && status?.phase !== 'restarting' && (
          <button type="button" class="button primary" onClick={install}>
            下载并安装 {info.latest_version}
          </button>
        )}
        {info?.release_url && (
          <a class="button ghost" href={info.release_url} target="_blank" rel="noopener noreferrer">
            打开发布页面
          </a>
        )}
      </div>
      <ErrorText message={checkError} />
      <ErrorText message={installError} />
    </section>
  );
}

export function DiagnosticsSection() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = () => {
    setBusy(true);
    setError(null);
    exportDiagnostics()
      .then((file) => saveFile(file, 'veltrin-diagnostics.zip'), (e: Error) => setError(e.message))
      .finally(() => setBusy(false));
  };
  return (
    <section class="panel diagnostics">
      <h2>诊断包</h2>
      <p>
        诊断包只含运行环境、数据库完整性、模型服务和席位是否就绪、日志文件的名称与大小；不含问题、讨论、模型回答、资料、密钥、Cookie、配对令牌、日志内容、主机名和文件路径，可以放心交给帮你排查问题的人。
      </p>
      <div class="actions">
        <button type="button" class="button" disabled={busy} onClick={run}>
          {busy ? '正在生成…' : '导出诊断包'}
        </button>
      </div>
      <ErrorText message={error} />
    </section>
  );
}
