// What the main frame derives from the snapshot: the tabs a server has, the words for its status, the rail's
// tiles, the uptime and the address card's notes.
import { formatGb, kindInfo } from "../format";
import type { ServerKind, ServerStatus, ServerView, Snapshot, TunnelView } from "../types";

export type Area = "server" | "admin" | "app";
export type TabId =
  "home" | "players" | "world" | "rules" | "plugins" | "datapacks" | "resourcepack" | "settings" | "console";

export type Dialog = { kind: "new" } | { kind: "install"; server: ServerView };

export const statusWords: Record<ServerStatus, string> = {
  idle: "꺼짐",
  starting: "켜는 중",
  running: "켜짐",
  stopping: "끄는 중",
};

export function serverTabs(kind: ServerKind | null): Array<{ id: TabId; label: string }> {
  const word = kindInfo(kind).addon;
  return [
    { id: "home", label: "홈" },
    { id: "players", label: "플레이어" },
    { id: "world", label: "월드" },
    { id: "rules", label: "규칙" },
    ...(word === null ? [] : [{ id: "plugins" as const, label: word }]),
    { id: "datapacks", label: "데이터팩" },
    { id: "resourcepack", label: "리소스팩" },
    { id: "settings", label: "설정" },
    { id: "console", label: "콘솔" },
  ];
}

/** The tab shown: the chosen one when the server has it, else home. */
export function shownTab(chosen: TabId, kind: ServerKind | null): TabId {
  return serverTabs(kind).some((t) => t.id === chosen) ? chosen : "home";
}

export function selectedServer(snap: Snapshot): ServerView | null {
  return snap.servers.find((s) => s.id === snap.selectedId) ?? null;
}

export interface RailTile {
  status: ServerStatus;
  current: boolean;
  disabled: boolean;
  title: string;
}

/** A server tile: the live status belongs to the selected server only; the others read idle. */
export function railTile(snap: Snapshot, server: ServerView, area: Area): RailTile {
  const selected = server.id === snap.selectedId;
  const disabled = snap.status !== "idle" && !selected;
  return {
    status: selected ? snap.status : "idle",
    current: selected && area === "server",
    disabled,
    title: disabled ? "켜져 있는 서버를 끈 뒤에 바꿀 수 있어요" : server.name,
  };
}

export function showAddTile(snap: Snapshot): boolean {
  return snap.servers.length < snap.maxServers;
}

/** Whole seconds since the start, never below zero. */
export function elapsedSeconds(now: number, startedAt: number): number {
  return Math.max(0, Math.floor((now - startedAt) / 1000));
}

export function uptimeText(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h > 0) return `${h}시간 ${m}분`;
  if (m > 0) return `${m}분 ${seconds % 60}초`;
  return `${seconds}초`;
}

/** The server's memory in gigabytes; a missing value reads 0GB. */
export function memoryText(memoryMb: number | null): string {
  return formatGb(memoryMb ?? 0);
}

export type Tone = "ok" | "warn" | "bad" | "plain";

export function tunnelBadge(tunnel: TunnelView): { tone: Tone; text: string } {
  if (tunnel.status === "connected") return { tone: "ok", text: "공개됨" };
  if (tunnel.status === "error" || tunnel.status === "off") return { tone: "warn", text: "닫힘" };
  return { tone: "plain", text: "여는 중" };
}

/** The warning under the address while the server runs but the tunnel is closed. */
export function tunnelWarning(tunnel: TunnelView, lanAddress: string | null): string {
  const head = tunnel.message || "주소를 열지 못했어요";
  return lanAddress ? `${head} 지금은 같은 공유기에서 ${lanAddress} 로만 들어올 수 있어요.` : head;
}

/** The home tab's log card shows only the newest lines. */
export const HOME_LOG_LINES = 200;
