// Every record value a person reads, in the words the exported reports use.
// A value missing here is shown as "未知状态", never as the raw key.

import type { MemoryActionType, MemoryType } from '../api/memory';
import type { Mode, RunStatus } from '../api/runs';

export const STATUS_LABELS: Record<RunStatus, string> = {
  queued: '排队中',
  running: '讨论中',
  awaiting_final_input: '等待你的确认',
  completed: '已完成',
  failed: '失败',
  stopped: '已达上限',
  cancelled: '已取消',
};

export const MODE_LABELS: Record<Mode, string> = {
  quick: '快速',
  standard: '标准',
  rigorous: '严谨',
};

export const BRIEF_STATUS_LABELS: Record<string, string> = {
  proceed: '可以推进',
  conditional: '满足条件后推进',
  no_decision: '暂不形成决定',
};

export const SUPPORT_LABELS: Record<string, string> = {
  unanimous: '一致支持',
  majority: '多数支持',
  contested: '存在明确反对',
};

export const BASIS_LABELS: Record<string, string> = {
  user_provided: '用户提供',
  model_inference: '模型推断',
  cited_unverified: '有引用，未核验',
  seat_disputed: '席位间有争议',
  outcome_supported: '后续结果支持',
  outcome_contradicted: '后续结果反驳',
};

export const ASSUMPTION_BASIS_LABELS: Record<string, string> = {
  user_input: '用户提供',
  model_inference: '模型推断',
  cited_unverified: '有引用，未核验',
  outcome_verified: '后续结果验证',
};

export const ACTION_STATUS_LABELS: Record<string, string> = {
  pending: '待办',
  in_progress: '进行中',
  done: '已完成',
  cancelled: '已取消',
};

export const SEVERITY_LABELS: Record<string, string> = {
  informational: '提示',
  important: '重要',
  blocking: '阻塞',
};

export const CONFIDENCE_LABELS: Record<string, string> = {
  unverified: '未经外部核验',
  source_grounded: '有资料依据，未独立核验',
  high: '高',
  medium: '中',
  low: '低',
};

export const OUTCOME_STATUS_LABELS: Record<string, string> = {
  pending: '待观察',
  successful: '成功',
  partial: '部分成功',
  unsuccessful: '未成功',
  unclear: '尚不清楚',
};

export const SEAT_OUTCOME_LABELS: Record<string, string> = {
  pending: '待定',
  supported: '被印证',
  mixed: '部分印证',
  contradicted: '被否定',
};

export const CASE_STATUS_LABELS: Record<string, string> = {
  DRAFT: '草稿',
  RISK_ASSESSMENT_REQUIRED: '待风险评估',
  MORE_INFORMATION_REQUIRED: '需要补充信息',
  EVIDENCE_REQUIRED: '需要证据',
  INDEPENDENT_ANALYSIS: '独立分析',
  CROSS_EXAMINATION: '交叉质询',
  PROFESSIONAL_ESCALATION_REQUIRED: '需要专业人员介入',
  READY_FOR_HUMAN_REVIEW: '待人工复核',
  APPROVAL_REQUIRED: '待批准',
  APPROVED: '已批准',
  REJECTED: '已驳回',
  ACTION_BLOCKED: '已阻止',
  COMPLETED: '已完成',
  CANCELLED: '已取消',
};

export const RISK_TIER_LABELS: Record<string, string> = {
  normal: '一般',
  elevated: '较高',
  high: '高',
  critical: '极高',
};

export const DOMAIN_LABELS: Record<string, string> = {
  medical: '医疗',
  legal: '法律',
  investment: '投资',
  compliance: '合规',
  production_incident: '生产事故',
  general_high_risk: '其他高风险',
};

export const VERIFICATION_LABELS: Record<string, string> = {
  unverified: '未核实',
  pending: '待核实',
  verified: '已核实',
  rejected: '已否定',
  conflicting: '证据冲突',
  expired: '已过期',
  legacy_default: '旧记录',
};

export const REVIEW_DECISION_LABELS: Record<string, string> = {
  approved: '同意',
  rejected: '不同意',
  escalation_required: '需要升级',
};

export const APPROVAL_STATUS_LABELS: Record<string, string> = {
  pending: '待决定',
  approved: '已批准',
  rejected: '已驳回',
  expired: '已过期',
  revoked: '已撤销',
};

export const AUDIT_EVENT_LABELS: Record<string, string> = {
  high_risk_created: '创建高风险案件',
  risk_assessed: '完成风险评估',
  risk_overridden: '人工调整风险',
  required_facts_evaluated: '评估必需事实',
  required_facts_updated: '更新必需事实',
  evidence_added: '添加证据',
  evidence_verified: '核实证据',
  professional_review_submitted: '提交专业复核',
  review_prepared: '准备人工复核',
  approval_requested: '请求批准',
  approval_decided: '作出批准决定',
  approval_decision_denied: '拒绝批准决定',
  approval_revoked: '撤销批准',
  approval_expired: '批准过期',
  reviewer_authorization_denied: '复核人验证失败',
  status_transitioned: '状态变更',
  transition_denied: '拒绝状态变更',
  normal_route_denied: '拒绝普通操作',
  persistence_failure_blocked: '保存失败已阻止',
  high_risk_completed: '完成案件',
  high_risk_cancelled: '取消案件',
};

export const ACTOR_TYPE_LABELS: Record<string, string> = {
  user: '用户',
  reviewer: '复核人',
  system: '系统',
  model: '模型',
  tool: '工具',
};

export const REVIEWER_ROLE_LABELS: Record<string, string> = {
  physician: '医师',
  pharmacist: '药师',
  registered_nurse: '注册护士',
  clinical_specialist: '临床专科医师',
  lawyer: '律师',
  attorney: '代理律师',
  legal_counsel: '法律顾问',
  compliance_counsel: '合规法律顾问',
  risk_officer: '风险官',
  licensed_adviser: '持牌顾问',
  portfolio_manager: '投资组合经理',
  investment_adviser: '投资顾问',
  internal_auditor: '内部审计师',
  compliance_officer: '合规官',
  security_officer: '安全官',
  incident_commander: '事故指挥官',
  site_reliability_engineer: '站点可靠性工程师',
  domain_professional: '领域专业人员',
};

/** The professional roles that may review each risk domain. */
export const DOMAIN_REVIEW_ROLES: Record<string, string[]> = {
  medical: ['physician', 'pharmacist', 'registered_nurse', 'clinical_specialist'],
  legal: ['lawyer', 'attorney', 'legal_counsel', 'compliance_counsel'],
  investment: ['risk_officer', 'licensed_adviser', 'portfolio_manager', 'investment_adviser'],
  compliance: ['risk_officer', 'internal_auditor', 'compliance_counsel', 'compliance_officer'],
  production_incident: ['security_officer', 'incident_commander', 'site_reliability_engineer'],
  general_high_risk: ['domain_professional', 'risk_officer'],
};

export const EVIDENCE_SOURCE_LABELS: Record<string, string> = {
  manual: '人工记录',
  document: '文档',
  tool: '工具',
};

export const CHECKPOINT_LABELS: Record<string, string> = {
  before_deliberation: '讨论开始前',
  after_seat_1: '第 1 席发言后',
  after_seat_2: '第 2 席发言后',
  after_seat_3: '第 3 席发言后',
  after_seat_4: '第 4 席发言后',
  before_synthesis: '生成最终答案前',
};

export const COMPARED_FIELD_LABELS: Record<string, string> = {
  status: '决策状态',
  recommendation: '建议',
  support: '席位支持',
  unresolved: '未决问题',
  actions: '下一步行动',
  assumptions: '前提假设',
};

export const EFFORT_LABELS: Record<string, string> = {
  low: '低',
  medium: '中',
  high: '高',
  xhigh: '很高',
  max: '最高',
  ultra: '极限',
};

/** The Chinese word for a record value; an unknown value is not shown raw. */
export function label(table: Record<string, string>, value: string | null | undefined): string {
  if (value === null || value === undefined || value === '') return '—';
  return table[value] ?? '未知状态';
}

export function statusLabel(status: string): string {
  return label(STATUS_LABELS, status);
}

// Decision memory.
export const MEMORY_TYPE_LABELS: Record<MemoryType, string> = {
  decision: '历史决策',
  superseded_decision: '已被取代的决策',
  assumption: '待验证假设',
  risk: '已知风险',
  unresolved_question: '未决问题',
  action: '后续行动',
  outcome: '先前结果',
};

export const PROPOSAL_STATUS_LABELS: Record<'pending' | 'approved' | 'rejected', string> = {
  pending: '待审核',
  approved: '已批准',
  rejected: '已拒绝',
};

export const MEMORY_ACTION_LABELS: Record<MemoryActionType, string> = {
  approved: '已批准',
  rejected: '已拒绝',
  disabled: '已停用',
  enabled: '已启用',
  deleted: '已删除',
};

export const MEMORY_VERIFICATION_LABELS: Record<string, string> = {
  unverified: '未经结果验证',
  supported_by_outcome: '结果印证',
  contradicted_by_outcome: '结果否定',
};
