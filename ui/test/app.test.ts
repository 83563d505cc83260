// The root against the fake shell: which answers it takes at start, and what survives a gate.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { App } from "../src/App";
import type { Account, Snapshot } from "../src/types";
import { server, snapshot } from "./fixtures";
import { byText, click, key, mount } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

screenTestSetup();

const account = (status: string): Account => ({ id: 1, username: "steve", status, isAdmin: false, maxServers: 3 });
const loggedLines = (root: ParentNode) =>
  Array.from(root.querySelectorAll("[data-testid=logs] li")).map((li) => li.textContent);
const session = (root: ParentNode) => root.querySelector("[data-testid=session]")?.textContent;

/** Lets lines that arrived as events reach the views, which take them once per frame. */
const linesDrawn = () => act(() => new Promise((resolve) => setTimeout(resolve, 150)));

/** Mounts the root; its start-up requests are then out and unanswered. */
async function start() {
  const root = await mount(App, {});
  // Subscriptions are made on the bridge's next turn.
  await act(async () => {});
  return root;
}

describe("start-up answers", () => {
  it("applies both answers when nothing newer came first", async () => {
    const root = await start();
    await shell.answer(shell.last("get_snapshot"), snapshot({ session: "signedOut", account: null }));
    await shell.answer(shell.last("get_logs"), ["a", "b"]);
    expect(session(root)).toBe("signedOut");
    expect(loggedLines(root)).toEqual(["a", "b"]);
  });

  it("drops a snapshot answer that a state event overtook", async () => {
    const root = await start();
    const call = shell.last("get_snapshot");
    await shell.event("state", snapshot({ session: "offline", account: null }));
    await shell.answer(call, snapshot({ session: "loading", account: null }));
    expect(session(root)).toBe("offline");
  });

  it.each([
    ["a log line", async () => shell.event("log", "newer line"), ["newer line"]],
    [
      "a clearing (another server selected)",
      async () => {
        await shell.event("state", snapshot({ selectedId: 1 }));
        await shell.event("state", snapshot({ selectedId: 2, servers: [server(1), server(2)] }));
      },
      [],
    ],
  ])("drops a log answer when %s came first", async (_, meanwhile, expected) => {
    const root = await start();
    const call = shell.last("get_logs");
    await meanwhile();
    await shell.answer(call, ["old 1", "old 2"]);
    await linesDrawn();
    expect(loggedLines(root)).toEqual(expected);
  });
});

describe("log lines", () => {
  it("draws lines that arrive together in one step, in order, and drops those a clearing overtook", async () => {
    const root = await start();
    await shell.answer(shell.last("get_snapshot"), snapshot({ servers: [server(1), server(2)], selectedId: 1 }));
    for (const line of ["a", "b"]) await shell.event("log", line);
    // Selecting another server empties the view; "a" and "b" came before it, "c" after.
    await shell.event("state", snapshot({ servers: [server(1), server(2)], selectedId: 2 }));
    await shell.event("log", "c");
    await linesDrawn();
    expect(loggedLines(root)).toEqual(["c"]);
    for (let i = 0; i < 2500; i += 1) await shell.event("log", `line ${i}`);
    await linesDrawn();
    const lines = loggedLines(root);
    expect(lines).toHaveLength(2000);
    expect([lines[0], lines.at(-1)]).toEqual(["line 500", "line 2499"]);
  });
});

describe("the frame under a gate", () => {
  const approved = snapshot({ servers: [server(1)], selectedId: 1 });
  const tab = (root: ParentNode) => root.querySelector(".tab-line-item[aria-selected=true]")?.textContent;

  async function frameWithDialog() {
    const root = await start();
    await shell.answer(shell.last("get_snapshot"), approved);
    await click(byText(root, ".tab-line-item", "콘솔"));
    await click(root.querySelector(".rail-add"));
    expect(root.querySelector("[role=dialog]")).not.toBeNull();
    return root;
  }

  it.each([
    ["the account is rejected", { account: account("rejected") }, "승인되지 않은 계정이에요"],
    ["an update installs", { update: { version: "0.3.0", installing: true, percent: null } }, "업데이트 중"],
  ] as [string, Partial<Snapshot>, string][])(
    "keeps the tab and the dialog while %s and the session stays signed in",
    async (_, gate, title) => {
      const root = await frameWithDialog();
      await shell.event("state", { ...approved, ...gate });
      expect(root.querySelector(".gate-title")?.textContent).toBe(title);
      const frame = root.querySelector<HTMLElement>("[data-testid=frame]");
      expect(frame?.hidden).toBe(true);
      expect(frame?.hasAttribute("inert")).toBe(true);
      // The gate's own controls and the title bar are not held behind the hidden dialog.
      expect(root.querySelector("[data-testid=titlebar]")?.hasAttribute("inert")).toBe(false);

      await shell.event("state", approved);
      expect(root.querySelector(".gate")).toBeNull();
      expect(tab(root)).toBe("콘솔");
      expect(root.querySelector("[role=dialog]")?.getAttribute("aria-label")).toBe("서버 만들기");
    },
  );

  it("resets the tab and closes the dialog once the session leaves the signed-in state", async () => {
    const root = await frameWithDialog();
    await shell.event("state", snapshot({ session: "signedOut", account: null, servers: [], selectedId: null }));
    await shell.event("state", approved);
    expect(tab(root)).toBe("홈");
    expect(root.querySelector("[role=dialog]")).toBeNull();
  });
});

describe("the dialog is modal", () => {
  async function openDialog() {
    const root = await start();
    await shell.answer(shell.last("get_snapshot"), snapshot({ servers: [server(1)], selectedId: 1 }));
    await click(root.querySelector(".rail-add"));
    const dialog = root.querySelector<HTMLElement>("[role=dialog]") as HTMLElement;
    return { root, dialog };
  }

  const tabFrom = async (from: HTMLElement, backwards = false) => {
    await act(async () => {
      from.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: backwards, bubbles: true }));
    });
    return document.activeElement;
  };

  it("keeps the focus inside: Tab and Shift+Tab wrap around its controls", async () => {
    const { dialog } = await openDialog();
    // The name field asks for the focus when the dialog opens.
    expect(document.activeElement?.className).toBe("input");
    const controls = Array.from(dialog.querySelectorAll<HTMLElement>("button:not([disabled]), input, select"));
    const first = controls[0] as HTMLElement;
    const last = controls.at(-1) as HTMLElement;
    expect(first.getAttribute("aria-label")).toBe("닫기");
    last.focus();
    expect(await tabFrom(last)).toBe(first);
    expect(await tabFrom(first, true)).toBe(last);
    // A press beside the dialog let the focus fall to the document: the next Tab brings it back in.
    last.blur();
    await key(document.body, "Tab");
    expect(document.activeElement).toBe(first);
  });

  it("makes the rail, the server's screen and the title bar inert, also while it works, until it closes", async () => {
    const { root, dialog } = await openDialog();
    const behind = () =>
      [".rail", ".frame-main", "[data-testid=titlebar]"].map((s) => root.querySelector(s)?.hasAttribute("inert"));
    expect(behind()).toEqual([true, true, true]);

    await shell.answer(shell.last("list_versions"), ["1.21.4"]);
    const input = dialog.querySelector<HTMLInputElement>("input.input") as HTMLInputElement;
    const slug = dialog.querySelector<HTMLInputElement>("#create-slug") as HTMLInputElement;
    for (const [field, value] of [
      [input, "친구들"],
      [slug, "friends"],
    ] as const) {
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(field, value);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    }
    await click(dialog.querySelector(".eula-box"));
    await click(byText(dialog, "button", "만들기"));
    expect(dialog.querySelector("[data-testid=stages]")).not.toBeNull();
    // The progress view has no control of its own: the focus rests on the dialog, and Tab stays there.
    expect(document.activeElement).toBe(dialog);
    expect(await tabFrom(dialog)).toBe(dialog);
    await key(window, "Escape");
    expect(behind()).toEqual([true, true, true]);

    await shell.answer(shell.last("create_server"), null);
    expect(root.querySelector("[role=dialog]")).toBeNull();
    expect(behind()).toEqual([false, false, false]);
  });
});
