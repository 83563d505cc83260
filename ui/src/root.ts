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

/** Adds a line, dropping the oldest so that the view never holds more than the limit. */
export function appendLog<T>(lines: readonly T[], line: T): T[] {
  return appendLogs(lines, [line]);
}

/** Adds lines in order, dropping the oldest so that the view never holds more than the limit. */
export function appendLogs<T>(lines: readonly T[], more: readonly T[]): T[] {
  if (more.length >= MAX_LOG_LINES) return more.slice(more.length - MAX_LOG_LINES);
  const keep = Math.max(0, lines.length + more.length - MAX_LOG_LINES);
  return [...lines.slice(keep), ...more];
}

/** How long arriving lines may wait to be drawn together when the page draws no frames (a hidden window). */
export const LOG_FLUSH_MS = 100;
