// The one way the screens reach the core: one method per command, the shell's facilities, the three events,
// the rule that turns a failure into the text a screen shows, and the zoom factor kept in local storage.

import { Bridge, defaultTransport, type EventName } from "./bridge";
import type {
  AdminUser,
  ContentCategory,
  ContentItem,
  CreateServerRequest,
  InstallServerRequest,
  Pair,
  PlayerLists,
  Progress,
  SearchHit,
  ServerKind,
  Settings,
  Snapshot,
  WorldInfo,
} from "./types";

export const UNKNOWN_FAILURE = "알 수 없는 문제가 생겼어요";

/** The text a screen shows for a failure: a text as it is, an error's own message, else a fixed sentence. */
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error && failure.message !== "") return failure.message;
  return UNKNOWN_FAILURE;
}

/** Edges of the window that the page's resize handles move. */
export type Edge = "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw";

type Register<T> = (callback: (payload: T) => void) => Promise<() => void>;

/**
 * Starts a subscription whose registration completes later and answers at once with the function that ends
 * it. Ending before the registration has completed removes the listener as soon as it exists, so a screen
 * that comes and goes quickly leaves nothing behind.
 */
export function subscribe<T>(register: Register<T>, callback: (payload: T) => void): () => void {
  let ended = false;
  let remove: (() => void) | null = null;
  register(callback).then(
    (removal) => {
      if (ended) removal();
      else remove = removal;
    },
    () => {
      // No connection, so no listener: nothing to remove.
    },
  );
  return () => {
    if (ended) return;
    ended = true;
    if (remove) {
      remove();
      remove = null;
    }
  };
}

function logFailure(failure: unknown): void {
  console.warn(errorText(failure));
}

export function createApi(bridge: Bridge) {
  const cmd = <T>(name: string, args?: Record<string, unknown>) => bridge.invoke(name, args) as Promise<T>;
  const shell = <T>(name: string, args?: Record<string, unknown>) => bridge.shell(name, args) as Promise<T>;
  // Window operations are fire-and-forget: the page does not wait for them.
  const windowOp = (name: string, args?: Record<string, unknown>) => {
    shell<null>(name, args).catch(logFailure);
  };
  const on =
    <T>(event: EventName) =>
    (callback: (payload: T) => void) =>
      subscribe<T>((cb) => bridge.listen(event, cb as (payload: unknown) => void), callback);

  return {
    getSnapshot: () => cmd<Snapshot>("get_snapshot"),
    getLogs: () => cmd<string[]>("get_logs"),
    signup: (username: string, password: string) => cmd<null>("signup", { username, password }),
    login: (username: string, password: string) => cmd<null>("login", { username, password }),
    logout: () => cmd<null>("logout"),
    refreshAccount: () => cmd<null>("refresh_account"),
    changePassword: (current: string, newPassword: string) => cmd<null>("change_password", { current, newPassword }),
    openDataFolder: () => cmd<null>("open_data_folder"),
    checkUpdate: () => cmd<string | null>("check_update"),
    installUpdate: () => cmd<null>("install_update"),
    listVersions: (kind: ServerKind) => cmd<string[]>("list_versions", { kind }),
    createServer: (request: CreateServerRequest) =>
      cmd<null>("create_server", {
        name: request.name,
        slug: request.slug,
        icon: request.icon,
        kind: request.kind,
        version: request.version,
        memoryMb: request.memoryMb,
        eula: request.eula,
      }),
    installServer: (request: InstallServerRequest) =>
      cmd<null>("install_server", {
        id: request.id,
        kind: request.kind,
        version: request.version,
        memoryMb: request.memoryMb,
        eula: request.eula,
      }),
    deleteServer: (id: number) => cmd<null>("delete_server", { id }),
    selectServer: (id: number) => cmd<null>("select_server", { id }),
    setServerIcon: (id: number, icon: string) => cmd<null>("set_server_icon", { id, icon }),
    startServer: () => cmd<null>("start_server"),
    stopServer: () => cmd<null>("stop_server"),
    sendCommand: (command: string) => cmd<null>("send_command", { command }),
    getSettings: () => cmd<Settings>("get_settings"),
    saveSettings: (settings: Settings) => cmd<null>("save_settings", { settings }),
    getProperties: () => cmd<Pair[]>("get_properties"),
    setProperties: (changes: Pair[]) => cmd<null>("set_properties", { changes }),
    searchContent: (category: ContentCategory, query: string) =>
      cmd<SearchHit[]>("search_content", { category, query }),
    installContent: (category: ContentCategory, projectId: string) =>
      cmd<string>("install_content", { category, projectId }),
    addContentFile: (category: ContentCategory, path: string) => cmd<string>("add_content_file", { category, path }),
    listContent: (category: ContentCategory) => cmd<ContentItem[]>("list_content", { category }),
    removeContent: (category: ContentCategory, fileName: string) => cmd<null>("remove_content", { category, fileName }),
    applyResourcePack: (projectId: string, title: string) => cmd<null>("apply_resource_pack", { projectId, title }),
    setResourcePackUrl: (url: string) => cmd<null>("set_resource_pack_url", { url }),
    clearResourcePack: () => cmd<null>("clear_resource_pack"),
    worldInfo: () => cmd<WorldInfo>("world_info"),
    worldBackup: () => cmd<null>("world_backup"),
    worldRestore: (fileName: string) => cmd<null>("world_restore", { fileName }),
    worldDeleteBackup: (fileName: string) => cmd<null>("world_delete_backup", { fileName }),
    worldReset: (seed: string, flat: boolean) => cmd<null>("world_reset", { seed, flat }),
    worldImport: (path: string) => cmd<null>("world_import", { path }),
    playerLists: () => cmd<PlayerLists>("player_lists"),
    gamerules: (names: string[]) => cmd<Pair[]>("gamerules", { names }),
    setGamerule: (name: string, value: string) => cmd<string>("set_gamerule", { name, value }),
    setAutoBackup: (onStop: boolean, hours: number, keep: number) =>
      cmd<null>("set_auto_backup", { onStop, hours, keep }),
    setServerImage: (path: string) => cmd<null>("set_server_image", { path }),
    clearServerImage: () => cmd<null>("clear_server_image"),
    openServerFolder: () => cmd<null>("open_server_folder"),
    adminUsers: () => cmd<AdminUser[]>("admin_users"),
    adminSetStatus: (id: number, status: string) => cmd<null>("admin_set_status", { id, status }),
    adminSetPassword: (id: number, password: string) => cmd<null>("admin_set_password", { id, password }),

    appVersion: () => shell<string>("appVersion"),
    /** "folder", "image", or a file extension such as "jar" or "zip"; null when the user cancels. */
    pickPath: (kind: string) => shell<string | null>("pickPath", { kind }),
    openExternal: (url: string) => shell<null>("openExternal", { url }),
    minimize: () => windowOp("minimize"),
    toggleMaximize: () => windowOp("toggleMaximize"),
    close: () => windowOp("close"),
    /** Sent on mouse down in the title bar: the window follows the pointer from there. */
    startDrag: () => windowOp("startDrag"),
    startResize: (edge: Edge) => windowOp("startResize", { edge }),
    writeClipboard: (text: string) => shell<null>("writeClipboard", { text }),

    onState: on<Snapshot>("state"),
    onLog: on<string>("log"),
    onProgress: on<Progress>("progress"),
  };
}

export type Api = ReturnType<typeof createApi>;

export const api: Api = createApi(new Bridge(defaultTransport));

// Zoom: the one setting the page keeps itself, in the web view's local storage.

export const ZOOM_KEY = "tarnwick.scale";
export const zoomFactors: readonly number[] = [1, 1.1, 1.25, 1.5];

type ZoomStorage = Pick<Storage, "getItem" | "setItem">;

function localStore(): ZoomStorage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The stored factor when it is exactly one of the allowed ones, else 1. */
export function readZoom(storage: ZoomStorage | null = localStore()): number {
  let text: string | null = null;
  try {
    text = storage?.getItem(ZOOM_KEY) ?? null;
  } catch {
    return 1;
  }
  if (text === null) return 1;
  const factor = Number(text);
  return zoomFactors.includes(factor) ? factor : 1;
}

/** Sets `--zoom` on the root element and stores the factor; a factor that is not allowed becomes 1. */
export function applyZoom(
  factor: number,
  root: HTMLElement = document.documentElement,
  storage: ZoomStorage | null = localStore(),
): number {
  const applied = zoomFactors.includes(factor) ? factor : 1;
  const text = String(applied);
  root.style.setProperty("--zoom", text);
  try {
    storage?.setItem(ZOOM_KEY, text);
  } catch {
    // Storage refused (full or disabled): the factor still applies for this run.
  }
  return applied;
}

/** At start: read the stored factor and apply it, which also writes back a cleaned value. */
export function initZoom(): number {
  return applyZoom(readZoom());
}
