// The rules of the create and install dialog that do not depend on the screen: the address name as typed,
// the memory that is sent, when the form may be sent, and how the install's stages read from a progress record.
import type { Progress } from "../types";

export const SLUG_MAX = 20;

/** What the address field keeps of a typed or pasted text: lower case, only a–z, 0–9 and "-", at most 20. */
export function filterSlugInput(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9-]/g, "")
    .slice(0, SLUG_MAX);
}

/** The slug sent for an address as typed. */
export function slugOf(text: string): string {
  return text.trim().toLowerCase();
}

/** 3 to 20 of a–z, 0–9 and "-", beginning and ending with a letter or digit. */
export function slugValid(slug: string): boolean {
  return /^[a-z0-9][a-z0-9-]{1,18}[a-z0-9]$/.test(slug);
}

/** The memory sent: what the user chose on the slider, else the recommendation for the kind. */
export function memorySent(choice: number | null, recommended: number): number {
  return choice ?? recommended;
}

export interface SendState {
  mode: "new" | "install";
  version: string;
  accepted: boolean;
  name: string;
  slugText: string;
}

export function canSend(state: SendState): boolean {
  if (state.version === "" || !state.accepted) return false;
  if (state.mode === "install") return true;
  return state.name.trim() !== "" && slugValid(slugOf(state.slugText));
}

export type StageId = Progress["stage"];
export type StageState = "done" | "current" | "todo";

export const installStages: ReadonlyArray<{ id: StageId; label: string }> = [
  { id: "prepare", label: "버전 확인" },
  { id: "java", label: "자바 준비" },
  { id: "download", label: "서버 파일 내려받기" },
  { id: "install", label: "설치" },
];

/** Each stage's state for the stage named by a record; a stage outside the four leaves all of them to do. */
export function stageStates(stage: string): StageState[] {
  const current = installStages.findIndex((s) => s.id === stage);
  return installStages.map((_, i) => {
    if (current < 0 || i > current) return "todo";
    return i === current ? "current" : "done";
  });
}

/** A fraction shown as a whole percentage, or null when the record carries none. */
export function percentText(percent: number | null): string | null {
  if (percent === null || !Number.isFinite(percent)) return null;
  return `${Math.round(Math.min(1, Math.max(0, percent)) * 100)}%`;
}

/** The public page of the game's end-user licence agreement. */
export const EULA_URL = "https://www.minecraft.net/eula";
