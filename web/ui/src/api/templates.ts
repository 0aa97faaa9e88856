// Deliberation templates and output contracts offered when a run is created.

import { get } from './http';

export interface DeliberationTemplate {
  id: string;
  name: string;
  description: string;
  prompt_hint: string;
  default_output_contract: string;
  requires_high_risk: boolean;
}

export interface OutputContract {
  id: string;
  name: string;
  description: string;
  input_checks: string[];
  prompt_hint: string;
  required_disclaimer: string | null;
  requires_high_risk: boolean;
}

export const listTemplates = () => get<DeliberationTemplate[]>('/api/templates');
export const listOutputContracts = () => get<OutputContract[]>('/api/output-contracts');
