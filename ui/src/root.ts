// The root's rules, kept apart from the component so they can be checked without a page: which screen fills
// the window, when the console view empties, and how a log line joins the view.
import type { ServerStatus, Snapshot } from "./types";

/** The console view holds at most as many lines as the core keeps. */
export const MAX_LOG_LINES = 2000;

export type Screen =
  "none" | "update" | "unconfigured" | "loading" | "offline" | "signin" | "pending" | "rejected" | "frame";

/** The screen for a snapshot; the first rule that matches wins. */
export function chooseScreen(snapshot: Snapshot | null): Screen {
  if (!snapshot) return "none";
  if (snapshot.update?.installing) return "update";
  switch (snapshot.session) {
    case "unconfigured":
      return "unconfigured";
    case "loading":
      return "loading";
    case "offline":
      return "offline";
    case "signedOut":
      return "signin";
    default:
      break;
  }
  if (!snapshot.account) return "signin";
  if (snapshot.account.status === "pending") return "pending";
  if (snapshot.account.status === "rejected") return "rejected";
  return "frame";
}

/** What the root remembers of the last snapshot it handled. */
export interface Seen {
  status: ServerStatus;
  selectedId: number | null;
}

/**
 * Whether a snapshot empties the console view: a server starting from idle, or another selection. The first
 * snapshot never does: the log lines fetched at start may already have arrived, and they belong to the state
 * that snapshot shows (the running server's console after a reload, say).
 */
export function clearsLogs(seen: Seen | null, next: Snapshot): boolean {
  if (!seen) return false;
  return (seen.status === "idle" && next.status === "starting") || next.selectedId !== seen.selectedId;
}

/** Adds a line, dropping the oldest so that the view never holds more than the limit. */
export function appendLog<T>(lines: readonly T[], line: T): T[] {
  const next = lines.length >= MAX_LOG_LINES ? lines.slice(lines.length - (MAX_LOG_LINES - 1)) : lines.slice();
  next.push(line);
  return next;
}
