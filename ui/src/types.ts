// Records that travel between the page and the core, as the core writes them.

export type SessionState = "unconfigured" | "signedOut" | "loading" | "offline" | "signedIn";
export type ServerStatus = "idle" | "starting" | "running" | "stopping";
export type TunnelStatus = "off" | "connecting" | "connected" | "error";
export type ServerKind = "paper" | "purpur" | "vanilla" | "fabric" | "forge" | "neoforge";

export interface Account {
  id: number;
  username: string;
  status: string;
  isAdmin: boolean;
  maxServers: number;
}

export interface ServerView {
  id: number;
  slug: string;
  name: string;
  icon: string;
  address: string;
  installed: boolean;
  kind: ServerKind | null;
  version: string | null;
  build: number | null;
  javaMajor: number | null;
  memoryMb: number | null;
  resourcePack: string | null;
  image: string | null;
  autoBackupOnStop: boolean;
  autoBackupHours: number;
  autoBackupKeep: number;
}

export interface TunnelView {
  status: TunnelStatus;
  address: string | null;
  message: string | null;
}

export interface UpdateView {
  version: string | null;
  installing: boolean;
  percent: number | null;
}

export interface Snapshot {
  session: SessionState;
  account: Account | null;
  domain: string | null;
  servers: ServerView[];
  selectedId: number | null;
  maxServers: number;
  status: ServerStatus;
  players: string[];
  startedAt: number | null;
  lastError: string | null;
  tunnel: TunnelView;
  lanAddress: string | null;
  totalMemoryMb: number;
  update: UpdateView;
}

export interface Progress {
  stage: "prepare" | "java" | "download" | "install";
  percent: number | null;
}

export interface CreateServerRequest {
  name: string;
  slug: string;
  icon: string;
  kind: ServerKind;
  version: string;
  memoryMb: number;
  eula: boolean;
}

export interface InstallServerRequest {
  id: number;
  kind: ServerKind;
  version: string;
  memoryMb: number;
  eula: boolean;
}

export interface Settings {
  name: string;
  difficulty: "peaceful" | "easy" | "normal" | "hard";
  gamemode: "survival" | "creative" | "adventure" | "spectator";
  maxPlayers: number;
  whitelist: boolean;
  memoryMb: number;
}

/** A key and its value, as `server.properties` and the game rules are exchanged. */
export type Pair = [string, string];

export type ContentCategory = "addon" | "datapack" | "resourcepack";

export interface SearchHit {
  id: string;
  title: string;
  description: string;
  iconUrl: string | null;
  downloads: number;
  author: string;
}

export interface ContentItem {
  fileName: string;
  size: number;
}

export interface BackupEntry {
  fileName: string;
  size: number;
  createdAt: number;
  reason: string | null;
}

export interface WorldInfo {
  levelName: string;
  exists: boolean;
  size: number;
  seed: string;
  flat: boolean;
  backups: BackupEntry[];
}

export interface PlayerLists {
  ops: string[];
  whitelist: string[];
  banned: string[];
}

export interface AdminUser {
  id: number;
  username: string;
  status: string;
  isAdmin: boolean;
  createdAt: number;
  servers: string[];
}
