// The user's preferences kept by the back end: live seat output, model
// prices and their currency.

import { get, put } from './index-paths';

export type Currency = 'CNY' | 'USD';

export interface ModelPrice {
  provider_id: string;
  model: string;
  input_per_million: number;
  output_per_million: number;
}

export interface Preferences {
  live_seat_output: boolean;
  model_prices: ModelPrice[];
  currency: Currency;
}

export const MAX_MODEL_PRICES = 200;

export const getPreferences = () => get<Preferences>('/api/preferences');
export const savePreferences = (preferences: Preferences) => put<Preferences>('/api/preferences', preferences);
