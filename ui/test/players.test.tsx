import "./shell";
import { afterEach, describe, expect, it, vi } from "vitest";
import { notify } from "../src/notify";
import { PlayersTab } from "../src/tabs/Players";
import { validPlayerName } from "../src/tabs/playersRules";
import type { Snapshot } from "../src/types";
import { snapshot } from "./fixtures";
import { byText, click, mount, rerender, type } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();
afterEach(() => {
  vi.useRealTimers();
});

const running = (extra: Partial<Snapshot> = {}) => snapshot({ status: "running", startedAt: 1, ...extra });
const show = (snap: Snapshot) => mount(PlayersTab, { snap, notify });
const cards = (root: ParentNode) => Array.from(root.querySelectorAll<HTMLElement>(".player-list-card"));
const lists = { ops: ["alex"], whitelist: ["alex", "steve"], banned: [] };

describe("player names", () => {
  it.each([
    ["Steve_01", true],
    ["  Steve_01  ", true],
    ["a.b", true],
    ["x", true],
    ["abcdefghijklmnopq", true],
    ["abcdefghijklmnopqr", false],
    ["", false],
    ["   ", false],
    ["Ste ve", false],
    ["Ste-ve", false],
    ["스티브", false],
  ])("%j may be sent: %s", (name, valid) => {
    expect(validPlayerName(name)).toBe(valid);
  });
});

describe("players tab", () => {
  it("reads the lists on mount and on every status change, and locks every control while the server is off", async () => {
    const root = await show(snapshot());
    await shell.answer(shell.last("player_lists"), lists);
    expect(root.querySelector(".note")?.textContent).toBe("목록은 서버가 켜져 있을 때 바꿀 수 있어요.");
    expect(cards(root).map((c) => c.querySelector(".card-head")?.textContent)).toEqual([
      "관리자 1",
      "화이트리스트 2",
      "밴 0",
    ]);
    expect(root.querySelector(".card-head")?.textContent).toBe("접속 중 0");
    const controls = root.querySelectorAll<HTMLInputElement | HTMLButtonElement>(
      ".player-list-card input, .player-list-card button",
    );
    expect(controls.length).toBe(9);
    expect(Array.from(controls).every((c) => c.disabled)).toBe(true);

    await rerender(PlayersTab, { snap: running(), notify });
    expect(shell.calls("player_lists")).toHaveLength(2);
    // A failed read keeps what is on view.
    await shell.refuse(shell.last("player_lists"), "서버를 먼저 골라 주세요");
    expect(cards(root)[1]?.querySelectorAll(".player-list-row")).toHaveLength(2);
    expect(toasts).toEqual([]);
  });

  it("adds the trimmed name to the allow list and empties the input at once", async () => {
    const root = await show(running());
    const card = cards(root)[1] as HTMLElement;
    const input = card.querySelector("input");
    const add = card.querySelector<HTMLButtonElement>("button[type=submit]");
    await type(input, " Ste-ve ");
    expect(add?.disabled).toBe(true);
    await type(input, "  Steve_01 ");
    expect(add?.disabled).toBe(false);
    await click(add);
    expect(shell.last("send_command").args).toEqual({ command: "whitelist add Steve_01" });
    expect(input?.value).toBe("");
  });

  it("makes an online player an operator, reads the lists 700 ms later and shows the badge", async () => {
    vi.useFakeTimers();
    const root = await show(running({ players: ["alex", "bob"] }));
    await shell.answer(shell.last("player_lists"), lists);
    const row = (name: string) =>
      Array.from(root.querySelectorAll<HTMLElement>(".players-online-row")).find((r) =>
        r.querySelector(".players-online-name")?.textContent?.startsWith(name),
      ) as HTMLElement;
    expect(row("alex").querySelector(".badge")?.textContent).toBe("관리자");
    expect(byText(row("alex"), "button", "관리자 해제")).not.toBeNull();
    expect(row("bob").querySelector(".badge")).toBeNull();

    await click(byText(row("bob"), "button", "관리자"));
    await shell.answer(shell.last("send_command"));
    expect(shell.last("send_command").args).toEqual({ command: "op bob" });
    const reads = shell.calls("player_lists").length;
    await vi.advanceTimersByTimeAsync(699);
    expect(shell.calls("player_lists")).toHaveLength(reads);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.calls("player_lists")).toHaveLength(reads + 1);
    await shell.answer(shell.last("player_lists"), { ...lists, ops: ["alex", "bob"] });
    expect(row("bob").querySelector(".badge")?.textContent).toBe("관리자");

    await click(byText(row("bob"), "button", "밴"));
    await shell.refuse(shell.last("send_command"), "서버가 켜져 있을 때만 명령어를 보낼 수 있어요");
    expect(toasts.map((t) => [t.message, t.kind])).toEqual([
      ["서버가 켜져 있을 때만 명령어를 보낼 수 있어요", "error"],
    ]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.calls("player_lists")).toHaveLength(reads + 1);
  });
});
