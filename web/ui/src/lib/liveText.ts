import type { TurnDelta } from '../api/runs';

/** The text a speaking seat has written so far, as its deltas built it. */
export interface LiveText {
  speaker: string;
  attempt: number;
  text: string;
  /** Characters (code points) of `text`, the offset the next piece continues at. */
  characters: number;
  /** When the first piece of this try arrived (ms since the epoch). */
  firstAt: number;
}

const characters = (text: string) => Array.from(text).length;

/**
 * Adds a piece to the text. A piece at offset 0 starts the try afresh (a
 * new seat, a new try, or the catch-up after a reconnect); one that does not
 * continue the text exactly is dropped, and the stored turn settles it.
 */
export function applyDelta(current: LiveText | null, delta: TurnDelta, now: number): LiveText | null {
  const same = current !== null && current.speaker === delta.speaker_id && current.attempt === delta.attempt;
  if (delta.offset === 0) {
    return {
      speaker: delta.speaker_id,
      attempt: delta.attempt,
      text: delta.text,
      characters: characters(delta.text),
      firstAt: same ? current.firstAt : now,
    };
  }
  if (!same || delta.offset !== current.characters) return current;
  return { ...current, text: current.text + delta.text, characters: current.characters + characters(delta.text) };
}
