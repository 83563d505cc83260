// The console tab's command history and its rule for following the newest line.

export const HISTORY_LIMIT = 50;

/** Puts a command first, dropping an equal older entry, and keeps the newest 50. */
export function pushHistory(history: readonly string[], command: string): string[] {
  return [command, ...history.filter((entry) => entry !== command)].slice(0, HISTORY_LIMIT);
}

/**
 * Moves the position in the history: "up" towards older entries, "down" back towards the hand-typed input (-1).
 * The position never goes below -1 or past the oldest entry.
 */
export function walkHistory(position: number, direction: "up" | "down", length: number): number {
  const next = direction === "up" ? position + 1 : position - 1;
  return Math.max(-1, Math.min(length - 1, next));
}

/** The input's text at a history position: the entry, or empty at -1. */
export function historyEntry(history: readonly string[], position: number): string {
  return position < 0 ? "" : (history[position] ?? "");
}

/** How close to the end the view must be for it to keep following new lines. */
export const FOLLOW_SLACK_PX = 32;

export function isFollowing(view: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return view.scrollHeight - view.scrollTop - view.clientHeight < FOLLOW_SLACK_PX;
}
