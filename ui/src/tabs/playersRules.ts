// The players tab's rules: which names the game takes, and the console commands that change the three lists.

/** A game name: 1 to 17 ASCII letters, digits, "_" or ".". */
export const playerNamePattern = /^[A-Za-z0-9_.]{1,17}$/;

/** Whether a typed name may be sent; surrounding blanks do not count. */
export function validPlayerName(text: string): boolean {
  return playerNamePattern.test(text.trim());
}

export interface PlayerListKind {
  key: "ops" | "whitelist" | "banned";
  title: string;
  addCommand: string;
  removeCommand: string;
}

export const playerListKinds: readonly PlayerListKind[] = [
  { key: "ops", title: "관리자", addCommand: "op", removeCommand: "deop" },
  { key: "whitelist", title: "화이트리스트", addCommand: "whitelist add", removeCommand: "whitelist remove" },
  { key: "banned", title: "밴", addCommand: "ban", removeCommand: "pardon" },
];

/** How long the game takes to write its list files after a command, before they are read again. */
export const REREAD_AFTER_MS = 700;
