// Pairing with veltrin-web and its view of the back end.

export interface WebHealth {
  service: string;
  status: string;
  web_build_id: string;
  runtime_id?: string;
  internal_api_id?: string;
  message?: string;
}

export async function sessionPaired(): Promise<boolean> {
  const response = await fetch('/mobile-access/session', { credentials: 'same-origin' });
  if (!response.ok) return false;
  const body = (await response.json()) as { paired?: unknown };
  return body.paired === true;
}

export async function health(): Promise<WebHealth | null> {
  try {
    const response = await fetch('/mobile-access/health', { credentials: 'same-origin' });
    return (await response.json()) as WebHealth;
  } catch {
    return null;
  }
}

/** Exchanges a pairing code for the session cookie; the answer's message on refusal. */
export async function pair(token: string): Promise<{ paired: boolean; message?: string }> {
  let response: Response;
  try {
    response = await fetch('/mobile-access/pair', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token, device: 'browser' }),
    });
  } catch {
    return { paired: false, message: '无法连接 Veltrin 本机服务。' };
  }
  const body = (await response.json().catch(() => ({}))) as { paired?: unknown; error?: { message?: string } };
  return { paired: response.ok && body.paired === true, message: body.error?.message };
}
