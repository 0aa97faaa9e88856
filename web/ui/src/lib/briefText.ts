// Brief items are often a seat's whole turn: a stance line, Markdown list
// markers and emphasis. Shown in a list they read as plain lines.

const STANCE = /^\s*表态[:：]\s*/;
const MARKERS = /^\s*(?:#{1,6}\s+|[-*+•]\s+|\d+[.)、]\s+|>\s*)+/;
const EMPHASIS = /(\*\*|__|\*|_|`)(\S(?:.*?\S)?)\1/g;

export function plainLine(line: string): string {
  return line.replace(STANCE, '').replace(MARKERS, '').replace(EMPHASIS, '$2').trim();
}

/** The non-empty lines of an item, without stance prefixes or Markdown markers. */
export function plainLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map(plainLine)
    .filter((line) => line.length > 0 && !/^[-*_]{3,}$/.test(line));
}
