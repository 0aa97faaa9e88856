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

/** The stance line a seat states ("表态：…"), when its text has one. */
export function stanceLine(content: string): string | null {
  const match = /表态[:：]\s*([^\n]+)/.exec(content);
  return match ? match[1].trim() : null;
}
