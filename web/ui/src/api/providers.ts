// Provider profiles, their keys and models, CC Switch detection and the seat assignments.

import { get, post, put, request } from './http';

export type ProviderType = 'ccswitch_local' | 'openai_official' | 'openai_compatible' | 'mock';
export type ProtocolMode = 'auto' | 'responses' | 'chat_completions';
export const REASONING_EFFORTS = ['low', 'medium', 'high', 'xhigh', 'max', 'ultra'] as const;
export type ReasoningEffort = (typeof REASONING_EFFORTS)[number];

/** The catalog's own profiles: the back end refuses to delete them. */
export const BUILTIN_PROVIDER_IDS = ['ccswitch', 'deepseek', 'zhipu', 'kimi', 'siliconflow', 'openai', 'custom', 'mock'];

export interface ProviderProfile {
  id: string;
  display_name: string;
  provider_type: ProviderType;
  protocol_mode: ProtocolMode;
  base_url: string;
  default_model: string;
  available_models: string[];
  reasoning_effort: ReasoningEffort;
  timeout_seconds: number;
  max_retries: number;
  enabled: boolean;
  local_only: boolean;
  is_active: boolean;
  description: string;
  docs_url: string;
  key_url: string;
  requires_api_key: boolean;
  supports_api_key: boolean;
  last_error: string | null;
  last_health_check: string | null;
  model_source: string;
  api_key_env: string | null;
  has_api_key: boolean;
  credential_source: 'environment' | 'system' | 'none';
}

export interface ProviderFields {
  display_name?: string;
  protocol_mode?: ProtocolMode;
  base_url?: string;
  api_key_env?: string | null;
  api_key?: string;
  default_model?: string;
  reasoning_effort?: ReasoningEffort;
  timeout_seconds?: number;
  max_retries?: number;
  enabled?: boolean;
}

export interface ProviderTestResult {
  status: string;
  protocol?: string;
  model?: string;
  response?: string;
  error?: string;
  http_status?: number;
}

export interface ModelCatalogResult {
  models: string[];
  source: string;
  fetched: number;
  default_model: string;
  error?: string;
}

export interface CcSwitchDetection extends ProviderTestResult {
  base_url: string;
  loopback: boolean;
  available: boolean;
  models: string[];
  model_source: string;
  default_model: string;
}

export interface AgentModelAssignment {
  role: string;
  provider_id: string;
  model: string;
  protocol: ProtocolMode;
  reasoning_effort: ReasoningEffort;
  max_output_tokens: number;
  temperature: number;
  timeout_seconds: number;
}

export interface AgentAssignmentsConfig {
  schema_version: number;
  seats: AgentModelAssignment[];
  finalizer: AgentModelAssignment;
}

const providerPath = (id: string) => `/api/providers/${encodeURIComponent(id)}`;

export const listProviders = () => get<ProviderProfile[]>('/api/providers');
export const createProvider = (body: ProviderFields & { provider_type: ProviderType; display_name: string }) =>
  post<ProviderProfile>('/api/providers', body);
export const updateProvider = (id: string, body: ProviderFields) => request<ProviderProfile>('PATCH', providerPath(id), { body });
export const deleteProvider = (id: string) => request<void>('DELETE', providerPath(id));
export const removeCredential = (id: string) => request<ProviderProfile>('DELETE', `${providerPath(id)}/credential`);
export const activateProvider = (id: string) => post<ProviderProfile>(`${providerPath(id)}/activate`);
export const testProvider = (id: string) => post<ProviderTestResult>(`${providerPath(id)}/test`);
export const fetchModels = (id: string) => get<ModelCatalogResult>(`${providerPath(id)}/models`);
export const detectCcSwitch = () => post<CcSwitchDetection>('/api/providers/ccswitch/detect');
export const getAssignments = () => get<AgentAssignmentsConfig>('/api/agent-assignments');
export const saveAssignments = (config: AgentAssignmentsConfig) => put<AgentAssignmentsConfig>('/api/agent-assignments', config);
