// Plain rules and formatters that several screens share: kinds, icon values, memory, sizes, counts, log tones
// and player avatars.
import type { ServerKind } from "./types";

// Kinds

export interface KindInfo {
  id: ServerKind;
  label: string;
  /** The word for the kind's add-ons ("플러그인" or "모드"), or null when it takes none. */
  addon: string | null;
}

/** The kinds in the order the kind selector lists them. */
export const serverKinds: readonly KindInfo[] = [
  { id: "paper", label: "Paper", addon: "플러그인" },
  { id: "purpur", label: "Purpur", addon: "플러그인" },
  { id: "vanilla", label: "바닐라", addon: null },
  { id: "fabric", label: "Fabric", addon: "모드" },
  { id: "neoforge", label: "NeoForge", addon: "모드" },
  { id: "forge", label: "Forge", addon: "모드" },
];

/** The entry of a kind; Paper's for an unknown or missing kind. */
export function kindInfo(kind: string | null | undefined): KindInfo {
  return serverKinds.find((entry) => entry.id === kind) ?? (serverKinds[0] as KindInfo);
}

export function isModLoader(kind: string | null | undefined): boolean {
  return kindInfo(kind).addon === "모드";
}

// Icon values: "shape:colour", or anything else for the name's letters.

export const iconShapes = [
  "flame",
  "sword",
  "pickaxe",
  "castle",
  "tree",
  "mountain",
  "gem",
  "skull",
  "crown",
  "rocket",
  "ghost",
  "fish",
  "leaf",
  "star",
  "heart",
  "zap",
] as const;
export type IconShape = (typeof iconShapes)[number];

export const iconColors = {
  orange: "#ff6a2b",
  red: "#ef5a5a",
  pink: "#e866a8",
  purple: "#9b72f2",
  blue: "#4f8ff7",
  teal: "#2fb8a6",
  green: "#45c26b",
  yellow: "#e3b341",
  gray: "#8a8a94",
} as const;
export type IconColor = keyof typeof iconColors;
export const iconColorKeys = Object.keys(iconColors) as IconColor[];

export interface IconValue {
  shape: IconShape;
  color: IconColor;
}

/** A valid icon value's shape and colour; null when the value stands for letters. */
export function parseIcon(value: string | null | undefined): IconValue | null {
  if (!value) return null;
  const parts = value.split(":");
  if (parts.length < 2) return null;
  const [shape, color] = parts as [string, string];
  if (!(iconShapes as readonly string[]).includes(shape)) return null;
  if (!Object.hasOwn(iconColors, color)) return null;
  return { shape: shape as IconShape, color: color as IconColor };
}

/** A server's letters: its name without any white space, cut to the first two characters. */
export function iconLetters(name: string): string {
  return Array.from(name.replace(/\s+/gu, "")).slice(0, 2).join("");
}

// Memory, in megabytes

export interface MemoryRange {
  min: number;
  max: number;
  recommended: number;
}

export function memoryRange(totalMemoryMb: number, modLoader: boolean): MemoryRange {
  const max = Math.min(32768, Math.max(2048, Math.floor((totalMemoryMb - 3072) / 512) * 512));
  return { min: 1024, max, recommended: Math.min(max, modLoader ? 6144 : 4096) };
}

/** A megabyte value in gigabytes: 4096 is "4GB", 4608 is "4.5GB". */
export function formatGb(megabytes: number): string {
  const gb = megabytes / 1024;
  return `${Number.isInteger(gb) ? String(gb) : gb.toFixed(1)}GB`;
}

// Sizes and counts

export function formatSize(bytes: number): string {
  if (bytes >= 1073741824) return `${(bytes / 1073741824).toFixed(1)}GB`;
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)}MB`;
  return `${Math.max(1, Math.round(bytes / 1024))}KB`;
}

const grouping = new Intl.NumberFormat("ko-KR");

/** A download count in Korean units: 9,999, 1.5만, 150만, 1.0억. */
export function formatCount(n: number): string {
  if (n >= 100_000_000) return `${(n / 100_000_000).toFixed(1)}억`;
  if (n >= 10_000) return `${(n / 10_000).toFixed(n >= 1_000_000 ? 0 : 1)}만`;
  return grouping.format(n);
}

// Logs

export type LogTone = "brand" | "input" | "error" | "warn" | "plain";

export function logTone(line: string): LogTone {
  if (line.startsWith("[Tarnwick]")) return "brand";
  if (line.startsWith("> ")) return "input";
  if (/\b(?:ERROR|SEVERE|FATAL)\b/.test(line)) return "error";
  if (/\b(?:WARN|WARNING)\b/.test(line)) return "warn";
  return "plain";
}

// Players

/** A hue from 0 to 359 that is the same for the same name on every run. */
export function nameHue(name: string): number {
  let hue = 0;
  for (const ch of name) hue = (hue * 31 + ch.charCodeAt(0)) % 360;
  return hue;
}

/** The avatar's letter: the name's first character after leading dots and underscores, upper-cased. */
export function avatarLetter(name: string): string {
  const first = Array.from(name.replace(/^[._]+/u, ""))[0];
  return first === undefined ? "?" : first.toUpperCase();
}
