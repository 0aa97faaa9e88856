// The four seats' colours pair with an initial, so they stay apart without colour.

export const SEAT_STYLE: Record<string, { initial: string; className: string }> = {
  analyst: { initial: '析', className: 'seat-analyst' },
  challenger: { initial: '诘', className: 'seat-challenger' },
  builder: { initial: '构', className: 'seat-builder' },
  observer: { initial: '观', className: 'seat-observer' },
};

export function seatStyle(id: string) {
  return SEAT_STYLE[id] ?? { initial: '席', className: 'seat-other' };
}

/**
 * Splits a seat's text into its stance ("表态：…", which seats open with after
 * the first turn) and the rest, so the stance can stand out without repeating.
 */
export function splitStance(content: string): { stance: string | null; body: string } {
  const match = /^\s*表态[:：]\s*([^\n]+)\n?/.exec(content);
  if (!match) return { stance: null, body: content };
  const rest = content.slice(match[0].length).trim();
  return { stance: match[1].trim(), body: rest };
}
