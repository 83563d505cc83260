import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Frame } from "../src/frame/Frame";
import { TitleBar } from "../src/frame/TitleBar";
import type { Snapshot } from "../src/types";
import { logLines, server, snapshot } from "./fixtures";
import { byText, click, mount, rerender } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();
afterEach(() => {
  vi.useRealTimers();
});

const show = (snap: Snapshot, logs: string[] = []) => mount(Frame, { snapshot: snap, logs: logLines(logs) });
const railTiles = (root: ParentNode) => Array.from(root.querySelectorAll<HTMLButtonElement>(".rail-list .rail-item"));
const addTile = (root: ParentNode) => root.querySelector<HTMLButtonElement>(".rail-add");
const tabLabels = (root: ParentNode) => Array.from(root.querySelectorAll(".tab-line-item")).map((t) => t.textContent);
const dialogLabel = (root: ParentNode) => root.querySelector("[role=dialog]")?.getAttribute("aria-label") ?? null;

describe("rail", () => {
  it("offers to create a server when there is none", async () => {
    const root = await show(snapshot({ servers: [], selectedId: null }));
    expect(root.querySelector(".frame-empty-title")?.textContent).toBe("서버가 없어요");
    await click(byText(root, ".frame-empty button", "서버 만들기"));
    expect(dialogLabel(root)).toBe("서버 만들기");
    expect(shell.last("list_versions").args).toEqual({ kind: "paper" });
  });

  it("has no add tile once the account holds as many servers as it may", async () => {
    const root = await show(snapshot({ maxServers: 2 }));
    expect(addTile(root)).toBeNull();
    expect(railTiles(root)).toHaveLength(2);
  });

  it("locks the other tiles and the add tile while a server is on", async () => {
    const root = await show(snapshot({ status: "running", startedAt: Date.now() }));
    const [first, second] = railTiles(root);
    expect(first?.disabled).toBe(false);
    expect(first?.querySelector<HTMLElement>(".rail-dot")?.dataset.status).toBe("running");
    expect(second?.disabled).toBe(true);
    expect(second?.title).toBe("켜져 있는 서버를 끈 뒤에 바꿀 수 있어요");
    expect(addTile(root)?.disabled).toBe(true);
    expect(addTile(root)?.title).toBe("켜져 있는 서버를 끈 뒤에 만들 수 있어요");
  });

  it("selects another server, and shows a refusal as an error notice", async () => {
    const root = await show(snapshot());
    await click(railTiles(root)[0] ?? null);
    expect(shell.calls("select_server")).toHaveLength(0);
    await click(railTiles(root)[1] ?? null);
    const call = shell.last("select_server");
    expect(call.args).toEqual({ id: 2 });
    await shell.refuse(call, "켜져 있는 서버를 끈 뒤에 다른 서버로 바꿀 수 있어요");
    expect(toasts.map((t) => [t.message, t.kind])).toEqual([
      ["켜져 있는 서버를 끈 뒤에 다른 서버로 바꿀 수 있어요", "error"],
    ]);
  });

  it("draws a server made elsewhere with a dashed tile and offers to install it", async () => {
    const elsewhere = server(2, { installed: false, name: "다른 PC 서버" });
    const root = await show(snapshot({ servers: [server(1), elsewhere], selectedId: 2 }));
    expect(railTiles(root)[1]?.dataset.installed).toBe("false");
    expect(root.querySelector(".install-offer-title")?.textContent).toBe("이 PC에는 설치되지 않았어요");
    expect(root.querySelector(".tab-line")).toBeNull();
    expect(byText(root, "button", "켜기")).toBeNull();
    await click(byText(root, ".install-offer button", "설치"));
    expect(dialogLabel(root)).toBe("이 PC에 설치");
  });

  it("sends an admin who loses the right back to the server area", async () => {
    const admin = snapshot();
    if (admin.account) admin.account.isAdmin = true;
    const root = await show(admin);
    await click(root.querySelector("[aria-label=관리]"));
    expect(root.querySelector(".server-header")).toBeNull();
    expect(railTiles(root).some((t) => t.dataset.current === "true")).toBe(false);

    await rerender(Frame, { snapshot: snapshot(), logs: [] });
    expect(root.querySelector("[aria-label=관리]")).toBeNull();
    expect(root.querySelector(".server-name")?.textContent).toBe("서버 1");
  });
});

describe("header and tabs", () => {
  it("starts the server and keeps the button disabled until the core answers", async () => {
    const root = await show(snapshot());
    expect(root.querySelector(".state-word")?.textContent).toBe("꺼짐");
    const start = byText(root, "button", "켜기") as HTMLButtonElement;
    await click(start);
    expect(start.disabled).toBe(true);
    await shell.refuse(shell.last("start_server"), "서버가 이미 켜져 있어요");
    expect(start.disabled).toBe(false);
    expect(toasts.at(-1)).toMatchObject({ message: "서버가 이미 켜져 있어요", kind: "error" });
  });

  it.each([
    ["starting", "켜는 중", "취소", "stop_server"],
    ["running", "켜짐", "끄기", "stop_server"],
  ] as const)("while %s shows %s and %s", async (status, word, button, command) => {
    const root = await show(snapshot({ status, startedAt: status === "running" ? Date.now() : null }));
    expect(root.querySelector(".state-word")?.textContent).toBe(word);
    await click(byText(root, ".server-header button", button));
    expect(shell.calls(command)).toHaveLength(1);
  });

  it("shows only a spinner while stopping", async () => {
    const root = await show(snapshot({ status: "stopping" }));
    const buttons = root.querySelectorAll<HTMLButtonElement>(".server-header-state button");
    expect(buttons).toHaveLength(1);
    expect(buttons[0]?.disabled).toBe(true);
  });

  it("names the add-on tab after the kind and falls back to home without it", async () => {
    const fabric = snapshot({ servers: [server(1, { kind: "fabric" }), server(2, { kind: "vanilla" })] });
    const root = await show(fabric);
    expect(tabLabels(root)[4]).toBe("모드");
    await click(byText(root, ".tab-line-item", "모드"));
    expect(root.querySelector(".tab-line-item[aria-selected=true]")?.textContent).toBe("모드");

    await rerender(Frame, { snapshot: { ...fabric, selectedId: 2 }, logs: [] });
    expect(tabLabels(root)).not.toContain("플러그인");
    expect(tabLabels(root)).not.toContain("모드");
    expect(root.querySelector(".tab-line-item[aria-selected=true]")?.textContent).toBe("홈");
  });

  it("shows the last error while the server is off only", async () => {
    const failed = snapshot({ lastError: "서버가 예기치 않게 꺼졌어요" });
    const root = await show(failed);
    expect(root.querySelector("[data-testid=last-error]")?.textContent).toBe("서버가 예기치 않게 꺼졌어요");
    await rerender(Frame, { snapshot: { ...failed, status: "starting" }, logs: [] });
    expect(root.querySelector("[data-testid=last-error]")).toBeNull();
  });

  it("copies the address, and says so when the clipboard refuses", async () => {
    const root = await show(snapshot());
    const chip = root.querySelector(".address-chip");
    await click(chip);
    await shell.answer(shell.last("writeClipboard"));
    expect(shell.last("writeClipboard").args).toEqual({ text: "srv1.play.example" });
    expect(chip?.querySelector(".lucide-check")).not.toBeNull();
    await click(chip);
    await shell.refuse(shell.last("writeClipboard"), "no clipboard");
    expect(toasts.at(-1)).toMatchObject({ message: "복사하지 못했어요", kind: "error" });
  });
});

describe("home tab", () => {
  it("ticks the uptime each second while the server runs", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(1_000_000);
    const snap = snapshot({ status: "running", startedAt: 1_000_000 - 59_000, players: ["alex", "_steve"] });
    const root = await show(snap);
    const uptime = root.querySelector("[data-testid=uptime]");
    expect(uptime?.textContent).toBe("59초");
    await act(async () => vi.advanceTimersByTime(2000));
    expect(uptime?.textContent).toBe("1분 1초");
    expect(root.querySelector("[data-testid=online]")?.textContent).toBe("2명");
    expect(Array.from(root.querySelectorAll(".home-player-name")).map((n) => n.textContent)).toEqual([
      "alex",
      "_steve",
    ]);
  });

  it("shows dashes while the server is off", async () => {
    const root = await show(snapshot());
    expect(root.querySelector("[data-testid=uptime]")?.textContent).toBe("—");
    expect(root.querySelector("[data-testid=online]")?.textContent).toBe("—");
    expect(root.querySelector(".home-log-none")?.textContent).toBe("없음");
  });

  it("explains a closed address with the LAN address", async () => {
    const snap = snapshot({
      status: "running",
      startedAt: Date.now(),
      tunnel: { status: "error", address: null, message: null },
      lanAddress: "192.168.0.7",
    });
    const root = await show(snap);
    expect(root.querySelector("[data-testid=tunnel-badge]")?.textContent).toBe("닫힘");
    expect(root.querySelector("[data-testid=tunnel-warning]")?.textContent).toBe(
      "주소를 열지 못했어요 지금은 같은 공유기에서 192.168.0.7 로만 들어올 수 있어요.",
    );
  });

  it("shows the newest 200 lines of a full log, as text", async () => {
    const logs = Array.from({ length: 2000 }, (_, i) => `<b>line ${i}</b>`);
    const root = await show(snapshot(), logs);
    const lines = root.querySelectorAll("[data-testid=home-log] .log-line");
    expect(lines).toHaveLength(200);
    expect(lines[0]?.textContent).toBe("<b>line 1800</b>");
    expect(root.querySelector("[data-testid=home-log] b")).toBeNull();
  });

  it("keeps each line's element when the oldest line gives way to a new one", async () => {
    const all = logLines(Array.from({ length: 2001 }, (_, i) => `line ${i}`));
    await show(snapshot());
    const root = document.querySelector("[data-testid=home-log]") as HTMLElement;
    await rerender(Frame, { snapshot: snapshot(), logs: all.slice(0, 2000) });
    const before = Array.from(root.querySelectorAll(".log-line"));
    const changes = await countMutations(root, () =>
      rerender(Frame, { snapshot: snapshot(), logs: all.slice(1, 2001) }),
    );
    const after = Array.from(root.querySelectorAll(".log-line"));
    // The element that showed "line 1801" still shows it (a selection on it stays on it); one in, one out.
    expect(after[0]).toBe(before[1]);
    expect(after[0]?.textContent).toBe("line 1801");
    expect(after.at(-1)?.textContent).toBe("line 2000");
    expect(changes).toEqual({ added: 1, removed: 1, text: 0 });
  });
});

/** The elements added and removed and the texts changed under `root` while `work` runs. */
async function countMutations(root: Node, work: () => Promise<void>) {
  const counts = { added: 0, removed: 0, text: 0 };
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      counts.added += r.addedNodes.length;
      counts.removed += r.removedNodes.length;
      if (r.type === "characterData") counts.text += 1;
    }
  });
  observer.observe(root, { childList: true, subtree: true, characterData: true });
  await work();
  for (const r of observer.takeRecords()) {
    counts.added += r.addedNodes.length;
    counts.removed += r.removedNodes.length;
    if (r.type === "characterData") counts.text += 1;
  }
  observer.disconnect();
  return counts;
}

describe("title bar", () => {
  const withUpdate = (status: Snapshot["status"]) =>
    snapshot({ status, update: { version: "0.3.0", installing: false, percent: null } });

  it("installs the update only while the server is off", async () => {
    const root = await mount(TitleBar, { snapshot: withUpdate("running") });
    const update = byText(root, "button", "업데이트");
    expect(update?.title).toBe("0.3.0 버전으로 업데이트");
    await click(update);
    expect(shell.calls("install_update")).toHaveLength(0);
    expect(toasts.at(-1)).toMatchObject({ message: "서버를 끈 뒤에 업데이트할 수 있어요", kind: "info" });

    await rerender(TitleBar, { snapshot: withUpdate("idle") });
    await click(byText(root, "button", "업데이트"));
    expect(shell.calls("install_update")).toHaveLength(1);
  });

  it("hides the update button without a version or while one installs", async () => {
    const root = await mount(TitleBar, { snapshot: snapshot() });
    expect(byText(root, "button", "업데이트")).toBeNull();
    await rerender(TitleBar, {
      snapshot: snapshot({ update: { version: "0.3.0", installing: true, percent: 0.2 } }),
    });
    expect(byText(root, "button", "업데이트")).toBeNull();
  });

  it("works the window through the shell", async () => {
    const root = await mount(TitleBar, { snapshot: null });
    for (const label of ["최소화", "최대화", "닫기"]) await click(root.querySelector(`[aria-label=${label}]`));
    expect(shell.sent.map((c) => c.shell)).toEqual(["minimize", "toggleMaximize", "close"]);
  });
});
