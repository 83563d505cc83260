// The settings tab's choices and rules: the options of the settings record, the `server.properties` keys shown
// with controls, the keys left out of the raw list, and what the save bar writes.
import type { Pair, Settings } from "../types";

export const difficultyOptions: ReadonlyArray<{ value: Settings["difficulty"]; label: string }> = [
  { value: "peaceful", label: "평화로움" },
  { value: "easy", label: "쉬움" },
  { value: "normal", label: "보통" },
  { value: "hard", label: "어려움" },
];

export const gameModeOptions: ReadonlyArray<{ value: Settings["gamemode"]; label: string }> = [
  { value: "survival", label: "서바이벌" },
  { value: "creative", label: "크리에이티브" },
  { value: "adventure", label: "모험" },
  { value: "spectator", label: "관전" },
];

export interface PropertyField {
  key: string;
  label: string;
  type: "switch" | "number";
  min?: number;
  max?: number;
  hint?: string;
}

export const propertyFields: readonly PropertyField[] = [
  { key: "pvp", label: "PvP", type: "switch" },
  {
    key: "spawn-protection",
    label: "스폰 보호 범위",
    type: "number",
    min: 0,
    max: 64,
    hint: "스폰 지점 근처에서 관리자만 건축할 수 있는 범위예요. 0이면 누구나 건축할 수 있어요.",
  },
  { key: "allow-flight", label: "비행 허용", type: "switch", hint: "날다가 서버에서 튕기면 켜세요." },
  { key: "enable-command-block", label: "커맨드 블록", type: "switch" },
  { key: "hardcore", label: "하드코어", type: "switch", hint: "월드를 새로 만들 때 적용돼요." },
  { key: "allow-nether", label: "네더", type: "switch" },
  { key: "spawn-monsters", label: "몬스터 스폰", type: "switch" },
  { key: "spawn-animals", label: "동물 스폰", type: "switch" },
  { key: "spawn-npcs", label: "주민 스폰", type: "switch" },
  { key: "force-gamemode", label: "게임 모드 강제", type: "switch", hint: "들어올 때마다 기본 게임 모드로 되돌려요." },
  { key: "view-distance", label: "시야 거리", type: "number", min: 3, max: 32 },
  { key: "simulation-distance", label: "시뮬레이션 거리", type: "number", min: 3, max: 32 },
  {
    key: "player-idle-timeout",
    label: "잠수 추방 (분)",
    type: "number",
    min: 0,
    max: 1440,
    hint: "0이면 추방하지 않아요.",
  },
  {
    key: "online-mode",
    label: "정품 인증",
    type: "switch",
    hint: "끄면 정품이 아닌 계정도 들어올 수 있지만, 남의 닉네임을 도용해도 막을 수 없어요.",
  },
];

/** Keys the raw list leaves out: other controls (here and in other tabs) change them. */
export const hiddenPropertyKeys: ReadonlySet<string> = new Set([
  "motd",
  "difficulty",
  "gamemode",
  "max-players",
  "white-list",
  "level-seed",
  "level-type",
  "resource-pack",
  "resource-pack-sha1",
  "resource-pack-id",
  "require-resource-pack",
  ...propertyFields.map((field) => field.key),
]);

/** The edited pairs whose value differs from the saved one, in the file's order. */
export function propertyChanges(saved: ReadonlyMap<string, string>, edited: ReadonlyMap<string, string>): Pair[] {
  const changes: Pair[] = [];
  for (const [key, value] of edited) {
    if (saved.get(key) !== value) changes.push([key, value]);
  }
  return changes;
}

export function settingsDiffer(a: Settings, b: Settings): boolean {
  return (
    a.name !== b.name ||
    a.difficulty !== b.difficulty ||
    a.gamemode !== b.gamemode ||
    a.maxPlayers !== b.maxPlayers ||
    a.whitelist !== b.whitelist ||
    a.memoryMb !== b.memoryMb
  );
}

/**
 * The edited record once the save of `sent` (stored as `record`, its name trimmed) has succeeded: edits made
 * while the save was on its way stay edits; a name left as it was sent takes its trimmed form.
 */
export function editedAfterSave(current: Settings, sent: Settings, record: Settings): Settings {
  return current.name === sent.name ? { ...current, name: record.name } : current;
}

/** The keys shown as raw text, sorted by their UTF-16 code units. */
export function rawKeys(saved: ReadonlyMap<string, string>): string[] {
  return [...saved.keys()].filter((key) => !hiddenPropertyKeys.has(key)).sort();
}

/**
 * What a number field holds once the input is left: the nearest whole number, halves upwards, within the
 * field's range; a text that is no number gives the minimum (an empty text counts as 0).
 */
export function settledNumber(text: string, min: number, max: number): string {
  const number = Number(text);
  if (!Number.isFinite(number)) return String(min);
  return String(Math.min(max, Math.max(min, Math.floor(number + 0.5))));
}

export const MIN_PLAYERS = 1;
export const MAX_PLAYERS = 200;
