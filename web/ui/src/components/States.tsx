import type { ComponentChildren } from 'preact';

export function Loading({ label = '正在载入…' }: { label?: string }) {
  return (
    <div class="state state-loading" role="status" aria-live="polite">
      <span class="spinner" aria-hidden="true" />
      {label}
    </div>
  );
}

export function Failure({ message, onRetry }: { message: string; onRetry?: () => void }) {
  return (
    <div class="state state-failure" role="alert">
      <p>{message}</p>
      {onRetry && (
        <button type="button" class="button" onClick={onRetry}>
          重试
        </button>
      )}
    </div>
  );
}

export function Empty({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <div class="state state-empty">
      <h2>{title}</h2>
      {children}
    </div>
  );
}

/** A back-end area that this installation does not offer yet. */
export function NotAvailable({ what }: { what: string }) {
  return (
    <div class="state state-unavailable" role="note">
      <h2>{what}暂不可用</h2>
      <p>当前版本的本机服务还没有提供这项功能。升级 Veltrin 后这里会自动可用；这里不会显示任何示例数据。</p>
    </div>
  );
}

export function ErrorText({ message }: { message: string | null | undefined }) {
  if (!message) return null;
  return (
    <p class="error-text" role="alert">
      {message}
    </p>
  );
}
