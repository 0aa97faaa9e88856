import { label } from '../lib/labels';

/** A select over record values, each shown by its Chinese word. */
export function EnumSelect<T extends string>({
  value,
  values,
  labels,
  onChange,
}: {
  value: T;
  values: readonly T[];
  labels: Record<string, string>;
  onChange: (value: T) => void;
}) {
  return (
    <select value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value as T)}>
      {values.map((item) => (
        <option key={item} value={item}>
          {label(labels, item)}
        </option>
      ))}
    </select>
  );
}
