import { useEffect, useState } from 'preact/hooks';
import { getPreferences, type Currency } from '../api/preferences';

/** The currency costs are shown in; the default until the preferences answer. */
export function usePreferredCurrency(): Currency {
  const [currency, setCurrency] = useState<Currency>('CNY');
  useEffect(() => {
    getPreferences()
      .then((preferences) => setCurrency(preferences.currency))
      .catch(() => undefined); // costs then read in the default currency
  }, []);
  return currency;
}
