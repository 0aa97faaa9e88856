// The four seats' colours pair with an initial, so they stay apart without colour.

/** The four seats in speaking order, with their names and roles. */
export const SEATS = [
  { id: 'analyst', name: '析理', role: '拆解者' },
  { id: 'challenger', name: '诘问', role: '挑战者' },
  { id: 'builder', name: '构策', role: '方案师' },
  { id: 'observer', name: '观澜', role: '观察者' },
];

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
