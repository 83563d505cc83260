import { afterEach, describe, expect, it, vi } from "vitest";
import { type Api, applyZoom, errorText, initZoom, readZoom, subscribe, UNKNOWN_FAILURE, ZOOM_KEY } from "../src/api";
import { fakeHost, outcome, settle } from "./host";

describe("commands", () => {
  // Every command with the exact argument keys the core decodes. A method without arguments sends {}.
  const request = { name: "집", slug: "my-home", icon: "flame:orange", kind: "paper", version: "1.21.4" } as const;
  const cases: [string, (api: Api) => Promise<unknown>, string, Record<string, unknown>][] = [
    ["getSnapshot", (a) => a.getSnapshot(), "get_snapshot", {}],
    ["getLogs", (a) => a.getLogs(), "get_logs", {}],
    ["signup", (a) => a.signup("kim", "pw"), "signup", { username: "kim", password: "pw" }],
    ["login", (a) => a.login("kim", "pw"), "login", { username: "kim", password: "pw" }],
    ["logout", (a) => a.logout(), "logout", {}],
    ["refreshAccount", (a) => a.refreshAccount(), "refresh_account", {}],
    [
      "changePassword",
      (a) => a.changePassword("old", "new"),
      "change_password",
      { current: "old", newPassword: "new" },
    ],
    ["openDataFolder", (a) => a.openDataFolder(), "open_data_folder", {}],
    ["checkUpdate", (a) => a.checkUpdate(), "check_update", {}],
    ["installUpdate", (a) => a.installUpdate(), "install_update", {}],
    ["listVersions", (a) => a.listVersions("fabric"), "list_versions", { kind: "fabric" }],
    [
      "createServer",
      (a) => a.createServer({ ...request, memoryMb: 4096, eula: true }),
      "create_server",
      { ...request, memoryMb: 4096, eula: true },
    ],
    [
      "installServer",
      (a) => a.installServer({ id: 7, kind: "forge", version: "1.20.1", memoryMb: 6144, eula: true }),
      "install_server",
      { id: 7, kind: "forge", version: "1.20.1", memoryMb: 6144, eula: true },
    ],
    ["deleteServer", (a) => a.deleteServer(7), "delete_server", { id: 7 }],
    ["selectServer", (a) => a.selectServer(7), "select_server", { id: 7 }],
    ["setServerIcon", (a) => a.setServerIcon(7, "gem:blue"), "set_server_icon", { id: 7, icon: "gem:blue" }],
    ["startServer", (a) => a.startServer(), "start_server", {}],
    ["stopServer", (a) => a.stopServer(), "stop_server", {}],
    ["sendCommand", (a) => a.sendCommand("say 안녕"), "send_command", { command: "say 안녕" }],
    ["getSettings", (a) => a.getSettings(), "get_settings", {}],
    [
      "saveSettings",
      (a) =>
        a.saveSettings({
          name: "집",
          difficulty: "hard",
          gamemode: "creative",
          maxPlayers: 10,
          whitelist: true,
          memoryMb: 2048,
        }),
      "save_settings",
      {
        settings: {
          name: "집",
          difficulty: "hard",
          gamemode: "creative",
          maxPlayers: 10,
          whitelist: true,
          memoryMb: 2048,
        },
      },
    ],
    ["getProperties", (a) => a.getProperties(), "get_properties", {}],
    ["setProperties", (a) => a.setProperties([["pvp", "false"]]), "set_properties", { changes: [["pvp", "false"]] }],
    ["searchContent", (a) => a.searchContent("addon", "map"), "search_content", { category: "addon", query: "map" }],
    [
      "installContent",
      (a) => a.installContent("datapack", "AbCd"),
      "install_content",
      { category: "datapack", projectId: "AbCd" },
    ],
    [
      "addContentFile",
      (a) => a.addContentFile("addon", "/tmp/x.jar"),
      "add_content_file",
      { category: "addon", path: "/tmp/x.jar" },
    ],
    ["listContent", (a) => a.listContent("addon"), "list_content", { category: "addon" }],
    [
      "removeContent",
      (a) => a.removeContent("addon", "x.jar"),
      "remove_content",
      { category: "addon", fileName: "x.jar" },
    ],
    [
      "applyResourcePack",
      (a) => a.applyResourcePack("AbCd", "Faithful"),
      "apply_resource_pack",
      { projectId: "AbCd", title: "Faithful" },
    ],
    [
      "setResourcePackUrl",
      (a) => a.setResourcePackUrl("https://x.test/p.zip"),
      "set_resource_pack_url",
      { url: "https://x.test/p.zip" },
    ],
    ["clearResourcePack", (a) => a.clearResourcePack(), "clear_resource_pack", {}],
    ["worldInfo", (a) => a.worldInfo(), "world_info", {}],
    ["worldBackup", (a) => a.worldBackup(), "world_backup", {}],
    ["worldRestore", (a) => a.worldRestore("backup-1.zip"), "world_restore", { fileName: "backup-1.zip" }],
    [
      "worldDeleteBackup",
      (a) => a.worldDeleteBackup("backup-1.zip"),
      "world_delete_backup",
      { fileName: "backup-1.zip" },
    ],
    ["worldReset", (a) => a.worldReset("", true), "world_reset", { seed: "", flat: true }],
    ["worldImport", (a) => a.worldImport("/tmp/map.zip"), "world_import", { path: "/tmp/map.zip" }],
    ["playerLists", (a) => a.playerLists(), "player_lists", {}],
    ["gamerules", (a) => a.gamerules(["keepInventory"]), "gamerules", { names: ["keepInventory"] }],
    [
      "setGamerule",
      (a) => a.setGamerule("keepInventory", "true"),
      "set_gamerule",
      { name: "keepInventory", value: "true" },
    ],
    ["setAutoBackup", (a) => a.setAutoBackup(true, 6, 5), "set_auto_backup", { onStop: true, hours: 6, keep: 5 }],
    ["setServerImage", (a) => a.setServerImage("/tmp/a.png"), "set_server_image", { path: "/tmp/a.png" }],
    ["clearServerImage", (a) => a.clearServerImage(), "clear_server_image", {}],
    ["openServerFolder", (a) => a.openServerFolder(), "open_server_folder", {}],
    ["adminUsers", (a) => a.adminUsers(), "admin_users", {}],
    ["adminSetStatus", (a) => a.adminSetStatus(3, "approved"), "admin_set_status", { id: 3, status: "approved" }],
    ["adminSetPassword", (a) => a.adminSetPassword(3, "secret1"), "admin_set_password", { id: 3, password: "secret1" }],
  ];

  it.each(cases)("%s sends %s with exactly its keys", async (_method, call, cmd, args) => {
    const host = fakeHost();
    const result = outcome(call(host.api));
    await settle();
    const message = host.last();
    expect(message).toEqual({ id: message.id, cmd, args });
    expect(Object.keys(message)).toEqual(["id", "cmd", "args"]);
    host.answer(message.id, null);
    await settle();
    expect(result.state).toBe("resolved");
  });

  it("has one method for each of the 47 commands and no other command method", () => {
    const others = ["appVersion", "pickPath", "openExternal", "minimize", "toggleMaximize", "close", "startDrag"];
    others.push("startResize", "writeClipboard", "onState", "onLog", "onProgress");
    const methods = Object.keys(fakeHost().api).filter((name) => !others.includes(name));
    expect(methods.sort()).toEqual(cases.map((c) => c[0]).sort());
    expect(new Set(cases.map((c) => c[2])).size).toBe(47);
  });

  it("createServer sends only the request's seven fields, numbers and booleans as such", async () => {
    const host = fakeHost();
    const withExtra = { ...request, memoryMb: 4096, eula: true, agreed: "yes", id: 3 };
    outcome(host.api.createServer(withExtra));
    const { args } = host.last();
    expect(Object.keys(args).sort()).toEqual(["eula", "icon", "kind", "memoryMb", "name", "slug", "version"]);
    expect(typeof args.memoryMb).toBe("number");
    expect(typeof args.eula).toBe("boolean");
  });

  it("resolves with the answered value and rejects a core failure with its plain text", async () => {
    const host = fakeHost();
    const versions = outcome(host.api.listVersions("paper"));
    const start = outcome(host.api.startServer());
    const [first, second] = host.sent;
    host.answer(first?.id ?? 0, ["1.21.4", "1.21.3"]);
    host.refuse(second?.id ?? 0, "서버를 먼저 골라 주세요");
    await settle();
    expect(versions).toEqual({ state: "resolved", value: ["1.21.4", "1.21.3"] });
    expect(start).toEqual({ state: "rejected", value: "서버를 먼저 골라 주세요" });
    expect(errorText(start.value)).toBe("서버를 먼저 골라 주세요");
  });
});

describe("shell facilities", () => {
  it.each([
    ["folder", { kind: "folder" }],
    ["image", { kind: "image" }],
    ["zip", { kind: "zip" }],
    ["jar", { kind: "jar" }],
  ])("pickPath(%s) asks the shell with that kind", async (kind, args) => {
    const host = fakeHost();
    const picked = outcome(host.api.pickPath(kind));
    const message = host.last();
    expect(message).toEqual({ id: message.id, shell: "pickPath", args });
    host.answer(message.id, null);
    await settle();
    expect(picked).toEqual({ state: "resolved", value: null });
  });

  it.each<[string, (api: Api) => unknown, string, Record<string, unknown>]>([
    ["appVersion", (a) => a.appVersion(), "appVersion", {}],
    ["openExternal", (a) => a.openExternal("https://example.test/"), "openExternal", { url: "https://example.test/" }],
    ["minimize", (a) => a.minimize(), "minimize", {}],
    ["toggleMaximize", (a) => a.toggleMaximize(), "toggleMaximize", {}],
    ["close", (a) => a.close(), "close", {}],
    ["startDrag", (a) => a.startDrag(), "startDrag", {}],
    ["startResize", (a) => a.startResize("se"), "startResize", { edge: "se" }],
    ["writeClipboard", (a) => a.writeClipboard("play.example.test"), "writeClipboard", { text: "play.example.test" }],
  ])("%s sends the facility %s", (_method, call, shell, args) => {
    const host = fakeHost();
    const result = call(host.api);
    if (result instanceof Promise) outcome(result);
    const message = host.last();
    expect(message).toEqual({ id: message.id, shell, args });
  });

  it("rejects a shell failure with an Error carrying the host's text", async () => {
    const host = fakeHost();
    const opened = outcome(host.api.openExternal("file:///etc/passwd"));
    host.refuse(host.last().id, "http, https 주소만 열 수 있어요");
    await settle();
    expect(opened.state).toBe("rejected");
    expect(opened.value).toBeInstanceOf(Error);
    expect(errorText(opened.value)).toBe("http, https 주소만 열 수 있어요");
  });

  it("does not leave a refused window operation unhandled", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const host = fakeHost();
    host.api.minimize();
    host.refuse(host.last().id, "창을 찾지 못했어요");
    await settle();
    expect(warn).toHaveBeenCalledWith("창을 찾지 못했어요");
    warn.mockRestore();
  });
});

describe("events", () => {
  it("calls the callback with the payload alone, and no more once ended", async () => {
    const host = fakeHost();
    const lines: string[] = [];
    const end = host.api.onLog((line) => lines.push(line));
    await settle();
    host.event("log", "[Tarnwick] 자바를 확인하는 중…");
    host.event("state", { session: "signedIn" });
    await settle();
    end();
    host.event("log", "after");
    await settle();
    expect(lines).toEqual(["[Tarnwick] 자바를 확인하는 중…"]);
  });

  it("leaves no listener when ended before its registration completes", async () => {
    const host = fakeHost();
    const seen: unknown[] = [];
    const end = host.api.onState((s) => seen.push(s));
    end();
    outcome(host.api.getSnapshot()); // opens the link so that events can arrive
    await settle();
    host.event("state", { session: "signedIn" });
    await settle();
    expect(seen).toEqual([]);
  });

  it("subscribe removes a late registration as soon as it completes, and ending twice is harmless", async () => {
    let complete: (removal: () => void) => void = () => {};
    const register = () => new Promise<() => void>((resolve) => (complete = resolve));
    const removal = vi.fn();
    const end = subscribe(register, () => {});
    end();
    end();
    expect(removal).not.toHaveBeenCalled();
    complete(removal);
    await settle();
    expect(removal).toHaveBeenCalledTimes(1);
  });

  it("subscribe keeps a completed registration until ended", async () => {
    const removal = vi.fn();
    const end = subscribe(
      () => Promise.resolve(removal),
      () => {},
    );
    await settle();
    expect(removal).not.toHaveBeenCalled();
    end();
    end();
    expect(removal).toHaveBeenCalledTimes(1);
  });
});

describe("errorText", () => {
  it.each<[string, unknown, string]>([
    ["a text unchanged", "서버를 먼저 골라 주세요", "서버를 먼저 골라 주세요"],
    ["an error's message", new Error("연결이 끊어졌어요"), "연결이 끊어졌어요"],
    ["an error subclass's message", new TypeError("bad"), "bad"],
    ["null", null, UNKNOWN_FAILURE],
    ["undefined", undefined, UNKNOWN_FAILURE],
    ["a number", 42, UNKNOWN_FAILURE],
    ["a plain object", { message: "not an error" }, UNKNOWN_FAILURE],
    ["an error without a message", new Error(""), UNKNOWN_FAILURE],
  ])("shows %s", (_case, failure, shown) => {
    expect(errorText(failure)).toBe(shown);
  });
});

describe("zoom", () => {
  afterEach(() => {
    localStorage.clear();
    document.documentElement.style.removeProperty("--zoom");
  });

  it.each<[string | null, number, string]>([
    [null, 1, "1"],
    ["1", 1, "1"],
    ["1.1", 1.1, "1.1"],
    ["1.10", 1.1, "1.1"],
    ["1.25", 1.25, "1.25"],
    ["1.5", 1.5, "1.5"],
    ["2", 1, "1"],
    ["1.2", 1, "1"],
    ["0", 1, "1"],
    ["", 1, "1"],
    ["big", 1, "1"],
  ])("stored %s reads as %s and is written back as %s at start", (stored, factor, written) => {
    if (stored !== null) localStorage.setItem(ZOOM_KEY, stored);
    expect(readZoom()).toBe(factor);
    expect(initZoom()).toBe(factor);
    expect(localStorage.getItem(ZOOM_KEY)).toBe(written);
    expect(document.documentElement.style.getPropertyValue("--zoom")).toBe(written);
  });

  it("applies a chosen factor, and 1 for one that is not offered", () => {
    expect(applyZoom(1.25)).toBe(1.25);
    expect(localStorage.getItem(ZOOM_KEY)).toBe("1.25");
    expect(applyZoom(3)).toBe(1);
    expect(document.documentElement.style.getPropertyValue("--zoom")).toBe("1");
  });

  it("still zooms when storage refuses reads and writes", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(readZoom(broken)).toBe(1);
    expect(applyZoom(1.5, document.documentElement, broken)).toBe(1.5);
    expect(document.documentElement.style.getPropertyValue("--zoom")).toBe("1.5");
  });
});
