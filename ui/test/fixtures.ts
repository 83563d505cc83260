// Snapshots and servers as the core sends them, for the frame's tests.
import type { LogLine } from "../src/root";
import type { ServerView, Snapshot } from "../src/types";

export function server(id: number, extra: Partial<ServerView> = {}): ServerView {
  return {
    id,
    slug: `srv${id}`,
    name: `서버 ${id}`,
    icon: "",
    address: `srv${id}.play.example`,
    installed: true,
    kind: "paper",
    version: "1.21.4",
    build: null,
    javaMajor: 21,
    memoryMb: 4096,
    resourcePack: null,
    image: null,
    autoBackupOnStop: false,
    autoBackupHours: 0,
    autoBackupKeep: 10,
    ...extra,
  };
}

export function snapshot(extra: Partial<Snapshot> = {}): Snapshot {
  return {
    session: "signedIn",
    account: { id: 1, username: "steve", status: "approved", isAdmin: false, maxServers: 3 },
    domain: "play.example",
    servers: [server(1), server(2)],
    selectedId: 1,
    maxServers: 3,
    status: "idle",
    players: [],
    startedAt: null,
    lastError: null,
    tunnel: { status: "off", address: null, message: null },
    lanAddress: null,
    totalMemoryMb: 16384,
    update: { version: null, installing: false, percent: null },
    ...extra,
  };
}

/** Console lines as the root numbers them: the first gets `first`, each next one the number after. */
export function logLines(texts: readonly string[], first = 1): LogLine[] {
  return texts.map((text, i) => ({ key: first + i, text }));
}
