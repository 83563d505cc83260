// The world tab's words and choices: backup badges and times, the automatic-backup choices, and which log
// lines mean that a backup was written.

const reasonLabels = new Map<string, string>([
  ["auto", "자동"],
  ["before-restore", "복원 전 자동"],
  ["before-reset", "초기화 전 자동"],
  ["before-import", "가져오기 전 자동"],
]);

/** The badge of a backup: its reason's word, "자동" for a reason the page does not know, none without one. */
export function backupReasonLabel(reason: string | null): string | null {
  if (reason === null) return null;
  return reasonLabels.get(reason) ?? "자동";
}

export const intervalChoices: readonly number[] = [0, 1, 2, 3, 6, 12, 24];
export const keepChoices: readonly number[] = [3, 5, 10, 20, 30];

/** The offered choices plus the current value, each once, in ascending order: a value set elsewhere shows as itself. */
export function choicesWith(choices: readonly number[], current: number): number[] {
  return [...new Set([...choices, current])].sort((a, b) => a - b);
}

export function intervalLabel(hours: number): string {
  return hours === 0 ? "안 함" : `${hours}시간마다`;
}

export function keepLabel(count: number): string {
  return `${count}개`;
}

/** A backup's time in Korean local time: the month's name, the day, and the hour and minute in two digits. */
export function backupTime(createdAtMs: number): string {
  return new Date(createdAtMs).toLocaleString("ko-KR", {
    month: "long",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

/** A launcher line about a backup: an automatic or on-stop backup may have added one to the list. */
export function mentionsBackup(line: string): boolean {
  return line.startsWith("[Tarnwick]") && line.includes("백업");
}
