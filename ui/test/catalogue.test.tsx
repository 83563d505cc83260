import "./shell";
import { afterEach, describe, expect, it, vi } from "vitest";
import { notify } from "../src/notify";
import { ContentTab } from "../src/tabs/Content";
import { listedName, searchPlaceholder } from "../src/tabs/contentRules";
import { ResourcePackTab } from "../src/tabs/ResourcePack";
import type { SearchHit, ServerView, Snapshot } from "../src/types";
import { server, snapshot } from "./fixtures";
import { byText, click, mount, type } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();
afterEach(() => {
  vi.useRealTimers();
});

const hit = (id: string, title: string): SearchHit => ({
  id,
  title,
  description: `${title} 설명`,
  iconUrl: null,
  downloads: 15000,
  author: "someone",
});

describe("content rules", () => {
  it.each([
    ["EssentialsX-2.20.1.jar", "EssentialsX-2.20.1"],
    ["Shout.JAR", "Shout"],
    ["pack.Zip", "pack"],
    ["notes.jar.txt", "notes.jar.txt"],
    ["a.jar.jar", "a.jar"],
  ])("%j is listed as %j", (file, name) => {
    expect(listedName(file)).toBe(name);
  });

  it.each([
    ["addon", "paper", "1.21.4", "Paper 1.21.4 플러그인 검색"],
    ["addon", "fabric", "1.20.1", "Fabric 1.20.1 모드 검색"],
    ["datapack", "paper", "1.21.4", "1.21.4 데이터팩 검색"],
  ] as const)("the %s search of a %s %s server reads %j", (category, kind, version, text) => {
    expect(searchPlaceholder(category, server(1, { kind, version }))).toBe(text);
  });
});

const showContent = (snap: Snapshot = snapshot(), srv: ServerView = server(1)) =>
  mount(ContentTab, { category: "addon", snap, server: srv, notify });
const search = (root: ParentNode) => root.querySelector<HTMLInputElement>(".search input");

describe("content tab", () => {
  it("searches at once on opening, then once 350 ms after the last of three fast keystrokes, keeping only the latest answer", async () => {
    vi.useFakeTimers();
    const root = await showContent();
    const first = shell.last("search_content");
    expect(first.args).toEqual({ category: "addon", query: "" });
    expect(root.querySelector(".empty .spin")).not.toBeNull();
    await shell.answer(first, [hit("a", "EssentialsX")]);

    for (const text of ["w", "wo", "wor"]) {
      await type(search(root), text);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(shell.calls("search_content")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(250);
    expect(shell.calls("search_content")).toHaveLength(2);
    const worSearch = shell.last("search_content");
    expect(worSearch.args).toEqual({ category: "addon", query: "wor" });
    // Old hits stay while a new search runs.
    expect(root.querySelector(".plugin-title")?.textContent).toBe("EssentialsX");

    await type(search(root), "worl");
    await vi.advanceTimersByTimeAsync(350);
    const worlSearch = shell.last("search_content");
    await shell.answer(worlSearch, [hit("w", "WorldEdit")]);
    await shell.answer(worSearch, [hit("x", "Stale")]);
    expect(Array.from(root.querySelectorAll(".plugin-title")).map((t) => t.textContent)).toEqual(["WorldEdit"]);
  });

  it("shows a failed search in place of no results; the next change clears it", async () => {
    const root = await showContent();
    await shell.refuse(shell.last("search_content"), "인터넷 연결을 확인해 주세요");
    expect(root.querySelector(".empty")?.textContent).toBe("인터넷 연결을 확인해 주세요");
    await type(search(root), "x");
    expect(root.querySelector(".empty")?.textContent).toBe("결과 없음");
  });

  it("installs two hits at once, each with its own spinner, and marks each done", async () => {
    const root = await showContent();
    await shell.answer(shell.last("search_content"), [hit("a", "Alpha"), hit("b", "Beta")]);
    const install = (title: string) => root.querySelector<HTMLButtonElement>(`[aria-label="${title} 설치"]`);
    await click(install("Alpha"));
    await click(install("Beta"));
    const [alpha, beta] = shell.calls("install_content");
    expect([alpha?.args, beta?.args]).toEqual([
      { category: "addon", projectId: "a" },
      { category: "addon", projectId: "b" },
    ]);
    expect(root.querySelectorAll(".plugin .spin")).toHaveLength(2);
    await shell.answer(beta as never, "Beta.jar");
    expect(install("Beta")?.disabled).toBe(true);
    expect(install("Beta")?.title).toBe("설치됨");
    expect(install("Alpha")?.querySelector(".spin")).not.toBeNull();
    await shell.refuse(alpha as never, "내려받은 파일이 손상됐어요. 다시 시도해 주세요");
    expect(install("Alpha")?.disabled).toBe(false);
    expect(toasts.map((t) => t.message)).toEqual(["Beta 설치됐어요", "내려받은 파일이 손상됐어요. 다시 시도해 주세요"]);
    expect(shell.calls("list_content")).toHaveLength(2);
  });

  it("adds a picked file and shows it among the installed; removal waits for the server to be off", async () => {
    const root = await showContent(snapshot({ status: "running", startedAt: 1 }));
    await click(byText(root, "button", "파일 추가"));
    expect(shell.last("pickPath").args).toEqual({ kind: "jar" });
    await shell.answer(shell.last("pickPath"), "/home/me/Shout.JAR");
    expect(shell.last("add_content_file").args).toEqual({ category: "addon", path: "/home/me/Shout.JAR" });
    await shell.answer(shell.last("add_content_file"), "Shout.JAR");
    await shell.answer(shell.last("list_content"), [{ fileName: "Shout.JAR", size: 2048 }]);
    expect(toasts.at(-1)?.message).toBe("Shout.JAR 추가됐어요");
    expect(search(root)?.disabled).toBe(true);
    expect(root.querySelector(".list-name")?.textContent).toBe("Shout");
    expect(root.querySelector<HTMLButtonElement>('[aria-label="Shout.JAR 삭제"]')?.disabled).toBe(true);
    expect(root.querySelectorAll(".note")).toHaveLength(1);
  });
});

describe("resource pack tab", () => {
  const show = (snap: Snapshot, srv: ServerView) => mount(ResourcePackTab, { snap, server: srv, notify });
  const hint = (root: ParentNode) => root.querySelector(".field")?.querySelector(".field-hint")?.textContent ?? null;

  it("tells a pack from the catalogue from one set by address, and none", async () => {
    const titled = server(1, { resourcePack: "Faithful" });
    const root = await show(snapshot(), titled);
    expect(shell.last("search_content").args).toEqual({ category: "resourcepack", query: "" });
    await shell.answer(shell.last("get_properties"), [["resource-pack", "https://cdn.example/f.zip"]]);
    expect(root.querySelector(".plain-value")?.textContent).toBe("Faithful");
    expect(hint(root)).toBeNull();
    await shell.answer(shell.last("search_content"), [hit("f", "Faithful"), hit("g", "Other")]);
    const applyButtons = Array.from(root.querySelectorAll<HTMLButtonElement>(".plugin button"));
    expect(applyButtons.map((b) => [b.textContent, b.disabled])).toEqual([
      ["적용됨", true],
      ["적용", false],
    ]);

    await click(byText(root, "button", "해제"));
    await shell.answer(shell.last("clear_resource_pack"));
    expect(toasts.at(-1)?.message).toBe("리소스팩을 해제했어요.");
    await shell.answer(shell.last("get_properties"), [["resource-pack", ""]]);
    expect(root.querySelector(".plain-value")?.textContent).toBe("없음");
    expect(hint(root)).toBe("들어오는 사람에게 받을지 물어보고 자동으로 적용돼요.");
  });

  it("sends a trimmed address, empties the input after the answer, and adds the restart hint while running", async () => {
    const root = await show(snapshot({ status: "running", startedAt: 1 }), server(1));
    await shell.answer(shell.last("get_properties"), [["resource-pack", "https://x.example/p.zip"]]);
    expect(root.querySelector(".plain-value")?.textContent).toBe("직접 넣은 주소");
    expect(hint(root)).toBe("https://x.example/p.zip");
    const input = root.querySelector<HTMLInputElement>('input[aria-label="리소스팩 주소"]');
    const apply = byText(root, ".pw-form button", "적용") as HTMLButtonElement;
    await type(input, "   ");
    expect(apply.disabled).toBe(true);
    await type(input, "  https://y.example/q.zip ");
    await click(apply);
    expect(shell.last("set_resource_pack_url").args).toEqual({ url: "https://y.example/q.zip" });
    expect(input?.value).toBe("  https://y.example/q.zip ");
    await shell.answer(shell.last("set_resource_pack_url"));
    expect(input?.value).toBe("");
    expect(toasts.at(-1)?.message).toBe("리소스팩을 적용했어요. 서버를 다시 켜면 적용돼요");
  });

  it("keeps the required switch as the user set it when a read sent before the change comes late", async () => {
    const root = await show(snapshot(), server(1));
    const mounting = shell.last("get_properties");
    const required = () => root.querySelector('[role=switch][aria-label="리소스팩 필수"]');
    await click(required());
    expect(shell.last("set_properties").args).toEqual({ changes: [["require-resource-pack", "true"]] });
    await shell.answer(shell.last("set_properties"));
    await shell.answer(mounting, [
      ["resource-pack", "https://x.example/p.zip"],
      ["require-resource-pack", "false"],
    ]);
    expect(required()?.getAttribute("aria-checked")).toBe("true");
    expect(root.querySelector(".plain-value")?.textContent).toBe("직접 넣은 주소");
  });
});
