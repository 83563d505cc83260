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

/**
 * A console line with a number of its own, given when it arrives and never reused: the views key their
 * elements by it, so that dropping the oldest line removes one element instead of shifting every text.
 */
export interface LogLine {
  key: number;
  text: string;
}

/**
 * The console view's text budget, in UTF-16 code units (a byte of ASCII text each), as the core keeps for the
 * page: a mod that dumps lines of a MiB on every tick would otherwise fill the view's 2000 lines with gigabytes.
 */
export const MAX_LOG_TEXT = 32 * 1024 * 1024;

function textLength(entry: string | LogLine): number {
  return typeof entry === "string" ? entry.length : entry.text.length;
}

/** Adds a line, dropping the oldest so that the view keeps within its line limit and text budget. */
export function appendLog<T extends string | LogLine>(lines: readonly T[], line: T): T[] {
  return appendLogs(lines, [line]);
}

/**
 * Adds lines in order, dropping the oldest so that the view holds at most `MAX_LOG_LINES` lines and
 * `MAX_LOG_TEXT` of text between them; the newest line always stays, whatever its size.
 */
export function appendLogs<T extends string | LogLine>(lines: readonly T[], more: readonly T[]): T[] {
  const total = lines.length + more.length;
  const at = (i: number): T => (i < lines.length ? lines[i] : more[i - lines.length]) as T;
  let start = total;
  let text = 0;
  while (start > 0 && total - start < MAX_LOG_LINES) {
    const size = textLength(at(start - 1));
    if (start < total && text + size > MAX_LOG_TEXT) break;
    text += size;
    start -= 1;
  }
  if (start >= lines.length) return more.slice(start - lines.length);
  return [...lines.slice(start), ...more];
}

/** How long arriving lines may wait to be drawn together when the page draws no frames (a hidden window). */
export const LOG_FLUSH_MS = 100;
