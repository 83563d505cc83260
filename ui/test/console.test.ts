import { act } from "react";
import { describe, expect, it } from "vitest";
import { ConsoleTab } from "../src/tabs/Console";
import { logLines, snapshot } from "./fixtures";
import { click, key, mount, rerender, type } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();

const running = snapshot({ status: "running", startedAt: 1 });
const field = (root: ParentNode) => root.querySelector<HTMLInputElement>(".console-field");
const submit = async (root: ParentNode) => {
  const form = root.querySelector("form");
  await click(form?.querySelector("button[type=submit]") ?? null);
};

describe("console tab", () => {
  it("keeps the lines but takes no commands while the server is off", async () => {
    const root = await mount(ConsoleTab, {
      snap: snapshot(),
      logs: logLines(["[Tarnwick] 서버가 꺼졌어요", "> list"]),
    });
    expect(field(root)?.disabled).toBe(true);
    expect(field(root)?.placeholder).toBe("서버가 꺼져 있어요");
    const lines = Array.from(root.querySelectorAll<HTMLElement>(".log-line"));
    expect(lines.map((l) => [l.textContent, l.dataset.tone])).toEqual([
      ["[Tarnwick] 서버가 꺼졌어요", "brand"],
      ["> list", "input"],
    ]);
  });

  it("sends the trimmed command, empties the input and walks the history with Up and Down", async () => {
    const root = await mount(ConsoleTab, { snap: running, logs: [] });
    expect(field(root)?.placeholder).toBe("명령어");
    for (const command of ["  list ", "say hi", "time set day"]) {
      await type(field(root), command);
      await submit(root);
    }
    expect(shell.calls("send_command").map((c) => c.args)).toEqual([
      { command: "list" },
      { command: "say hi" },
      { command: "time set day" },
    ]);
    expect(field(root)?.value).toBe("");

    const input = field(root) as HTMLInputElement;
    await key(input, "ArrowUp");
    await key(input, "ArrowUp");
    expect(input.value).toBe("say hi");
    for (let i = 0; i < 3; i += 1) await key(input, "ArrowDown");
    expect(input.value).toBe("");
    await key(input, "ArrowUp");
    expect(input.value).toBe("time set day");
  });

  it("shows a refused command as an error notice", async () => {
    const root = await mount(ConsoleTab, { snap: running, logs: [] });
    await type(field(root), "say one\ntwo");
    await submit(root);
    await shell.refuse(shell.last("send_command"), "명령어는 한 줄로 입력해 주세요");
    expect(toasts.map((t) => [t.message, t.kind])).toEqual([["명령어는 한 줄로 입력해 주세요", "error"]]);
  });

  it("stops following when scrolled up and jumps back to the newest line on request", async () => {
    const all = logLines(Array.from({ length: 52 }, (_, i) => `line ${i}`));
    const root = await mount(ConsoleTab, { snap: running, logs: all.slice(0, 50) });
    const view = root.querySelector<HTMLElement>(".console-log") as HTMLElement;
    let height = 1000;
    Object.defineProperty(view, "scrollHeight", { configurable: true, get: () => height });
    Object.defineProperty(view, "clientHeight", { configurable: true, get: () => 400 });

    await rerender(ConsoleTab, { snap: running, logs: all.slice(0, 51) });
    expect(view.scrollTop).toBe(1000);
    expect(root.querySelector(".console-jump")).toBeNull();

    view.scrollTop = 500;
    await scroll(view);
    expect(root.querySelector(".console-jump")).not.toBeNull();
    height = 1100;
    await rerender(ConsoleTab, { snap: running, logs: all });
    expect(view.scrollTop).toBe(500);

    await click(root.querySelector(".console-jump"));
    expect(view.scrollTop).toBe(1100);
    expect(root.querySelector(".console-jump")).toBeNull();
  });
});

async function scroll(view: HTMLElement) {
  await act(async () => {
    view.dispatchEvent(new Event("scroll"));
  });
}
