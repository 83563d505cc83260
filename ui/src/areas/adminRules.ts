// What the administration area derives from the relay's user records: how long ago an account was made, the
// word and tone of its status, and the addresses of its servers.
import type { Tone } from "../frame/frameState";
import type { AdminUser } from "../types";

/** How long ago, in Korean, from seconds since 1970; never less than a minute and never in the future. */
export function relativeTime(createdAt: number, nowSeconds: number): string {
  const t = Math.max(0, nowSeconds - createdAt);
  if (t < 3600) return `${Math.max(1, Math.round(t / 60))}분 전`;
  if (t < 86400) return `${Math.round(t / 3600)}시간 전`;
  return `${Math.round(t / 86400)}일 전`;
}

const statusLabels = new Map<string, { label: string; tone: Tone }>([
  ["pending", { label: "대기", tone: "warn" }],
  ["approved", { label: "승인", tone: "ok" }],
  ["rejected", { label: "거절", tone: "bad" }],
]);

/** A status the page does not know shows in the "bad" tone with no word. */
export function statusBadge(status: string): { label: string; tone: Tone } {
  return statusLabels.get(status) ?? { label: "", tone: "bad" };
}

export function pendingCount(users: readonly AdminUser[]): number {
  return users.filter((u) => u.status === "pending").length;
}

/** The user's server addresses: each slug under the relay's domain, joined by a comma. */
export function serverAddresses(slugs: readonly string[], domain: string): string {
  return slugs.map((slug) => `${slug}.${domain}`).join(", ");
}
