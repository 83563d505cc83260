import "./shell";
import { act } from "react";
import { describe, expect, it } from "vitest";
import { notify } from "../src/notify";
import { SettingsTab } from "../src/tabs/Settings";
import { propertyChanges, rawKeys, settledNumber } from "../src/tabs/settingsRules";
import type { Pair, Settings, Snapshot } from "../src/types";
import { server, snapshot } from "./fixtures";
import { byText, click, mount, rerender, type } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();

describe("number fields", () => {
  it.each([
    ["40", 3, 32, "32"],
    ["abc", 3, 32, "3"],
    ["", 0, 64, "0"],
    ["", 3, 32, "3"],
    ["7.5", 3, 32, "8"],
    ["7.49", 3, 32, "7"],
    ["-5", 0, 1440, "0"],
    ["1e3", 0, 1440, "1000"],
  ])("%j in %i..%i settles at %j", (text, min, max, settled) => {
    expect(settledNumber(text, min, max)).toBe(settled);
  });
});

describe("the save bar's changed pairs", () => {
  const saved = new Map<string, string>([
    ["pvp", "true"],
    ["motd", "A"],
    ["view-distance", "10"],
  ]);
  it.each([
    ["nothing changed", [], []],
    ["one value", [["view-distance", "12"]], [["view-distance", "12"]]],
    [
      "changed back",
      [
        ["pvp", "false"],
        ["pvp", "true"],
      ],
      [],
    ],
    [
      "two in the file's order",
      [
        ["view-distance", "12"],
        ["pvp", "false"],
      ],
      [
        ["pvp", "false"],
        ["view-distance", "12"],
      ],
    ],
  ] as Array<[string, Pair[], Pair[]]>)("%s", (_, edits, expected) => {
    const edited = new Map(saved);
    for (const [key, value] of edits) edited.set(key, value);
    expect(propertyChanges(saved, edited)).toEqual(expected);
  });

  it("lists raw keys sorted by code units, leaving out those other controls change", () => {
    const keys = new Map<string, string>(
      ["view-distance", "motd", "sync-chunk-writes", "Zeta", "enable-rcon", "level-seed"].map((k) => [k, ""]),
    );
    expect(rawKeys(keys)).toEqual(["Zeta", "enable-rcon", "sync-chunk-writes"]);
  });
});

const settings: Settings = {
  name: "친구들 서버",
  difficulty: "easy",
  gamemode: "survival",
  maxPlayers: 20,
  whitelist: false,
  memoryMb: 4096,
};
const properties: Pair[] = [
  ["motd", "친구들 서버"],
  ["pvp", "true"],
  ["view-distance", "10"],
  ["spawn-protection", "16"],
  ["sync-chunk-writes", "true"],
];

async function loaded(snap: Snapshot = snapshot()) {
  const root = await mount(SettingsTab, { snap, server: server(1), notify });
  await shell.answer(shell.last("get_settings"), settings);
  await shell.answer(shell.last("get_properties"), properties);
  return root;
}

const savebar = (root: ParentNode) => root.querySelector<HTMLElement>(".savebar");
const nameInput = (root: ParentNode) => root.querySelector<HTMLInputElement>('input[aria-label="이름"]');
const button = (root: ParentNode, text: string) => byText(root, "button", text) as HTMLButtonElement;

async function leave(input: HTMLInputElement | null) {
  await act(async () => {
    input?.focus();
    input?.blur();
  });
}

describe("settings tab", () => {
  it("shows the save bar only while something differs from what was read", async () => {
    const root = await loaded();
    expect(savebar(root)?.dataset.shown).toBe("false");
    await type(nameInput(root), "새 이름");
    expect(savebar(root)?.dataset.shown).toBe("true");
    await type(nameInput(root), "친구들 서버");
    expect(savebar(root)?.dataset.shown).toBe("false");
    await type(nameInput(root), "   ");
    expect(button(root, "저장").disabled).toBe(true);
  });

  it("saves the trimmed record, then only the changed properties", async () => {
    const root = await loaded(snapshot({ status: "running", startedAt: 1 }));
    await type(nameInput(root), "  새 이름 ");
    const view = root.querySelector<HTMLInputElement>('input[aria-label="시야 거리"]');
    await type(view, "40");
    await leave(view);
    expect(view?.value).toBe("32");
    await click(root.querySelector('[role=switch][aria-label="PvP"]'));
    await click(button(root, "저장"));
    expect(shell.last("save_settings").args).toEqual({ settings: { ...settings, name: "새 이름" } });
    expect(shell.calls("set_properties")).toHaveLength(0);
    await shell.answer(shell.last("save_settings"));
    expect(shell.last("set_properties").args).toEqual({
      changes: [
        ["pvp", "false"],
        ["view-distance", "32"],
      ],
    });
    await shell.answer(shell.last("set_properties"));
    expect(toasts.map((t) => t.message)).toEqual(["저장됐어요. 서버를 다시 켜면 적용돼요"]);
    expect(savebar(root)?.dataset.shown).toBe("false");
  });

  it("keeps the edits when the properties are refused", async () => {
    const root = await loaded();
    const raw = root.querySelector<HTMLInputElement>(".raw-row input");
    await type(raw, "x".repeat(501));
    await click(button(root, "저장"));
    await shell.answer(shell.last("save_settings"));
    await shell.refuse(shell.last("set_properties"), "sync-chunk-writes 값이 너무 길거나 줄바꿈이 들어 있어요");
    expect(toasts.map((t) => [t.message, t.kind])).toEqual([
      ["sync-chunk-writes 값이 너무 길거나 줄바꿈이 들어 있어요", "error"],
    ]);
    expect(savebar(root)?.dataset.shown).toBe("true");
    await click(button(root, "되돌리기"));
    expect(raw?.value).toBe("true");
    expect(savebar(root)?.dataset.shown).toBe("false");
  });

  it("counts only what was sent as saved: edits made while the save is on its way stay edits", async () => {
    const root = await loaded();
    const view = () => root.querySelector<HTMLInputElement>('input[aria-label="시야 거리"]');
    await type(nameInput(root), "보낸 이름 ");
    await type(view(), "12");
    await click(button(root, "저장"));
    // Typed while the save is on its way.
    await type(nameInput(root), "나중 이름");
    await click(byText(root, "[role=radio]", "어려움"));
    await type(view(), "14");
    await shell.answer(shell.last("save_settings"));
    expect(shell.last("set_properties").args).toEqual({ changes: [["view-distance", "12"]] });
    await shell.answer(shell.last("set_properties"));
    expect(toasts.map((t) => t.message)).toEqual(["저장됐어요"]);
    expect([nameInput(root)?.value, view()?.value]).toEqual(["나중 이름", "14"]);
    expect(byText(root, "[role=radio]", "어려움")?.getAttribute("aria-checked")).toBe("true");
    expect(savebar(root)?.dataset.shown).toBe("true");
    // What was sent is now the saved state.
    await click(button(root, "되돌리기"));
    expect([nameInput(root)?.value, view()?.value]).toEqual(["보낸 이름", "12"]);
    expect(byText(root, "[role=radio]", "쉬움")?.getAttribute("aria-checked")).toBe("true");
    expect(savebar(root)?.dataset.shown).toBe("false");
  });

  it("drops a load sent before a save, and loads again once the save is over", async () => {
    const root = await loaded();
    await type(nameInput(root), "새 이름");
    // The server starts: a load is on its way when the user saves.
    await rerender(SettingsTab, { snap: snapshot({ status: "starting" }), server: server(1), notify });
    const before = shell.last("get_settings");
    await click(button(root, "저장"));
    await shell.answer(before, settings);
    await shell.answer(shell.last("get_properties"), properties);
    expect(nameInput(root)?.value).toBe("새 이름");
    await shell.answer(shell.last("save_settings"));
    expect(savebar(root)?.dataset.shown).toBe("false");
    const after = shell.last("get_settings");
    expect(after.id).not.toBe(before.id);
    await shell.answer(after, { ...settings, name: "새 이름" });
    expect(nameInput(root)?.value).toBe("새 이름");
    expect(savebar(root)?.dataset.shown).toBe("false");
  });

  it("keeps the player limit between 1 and 200", async () => {
    const root = await mount(SettingsTab, { snap: snapshot(), server: server(1), notify });
    await shell.answer(shell.last("get_settings"), { ...settings, maxPlayers: 1 });
    const less = root.querySelector<HTMLButtonElement>('[aria-label="줄이기"]');
    const more = root.querySelector<HTMLButtonElement>('[aria-label="늘리기"]');
    expect(less?.disabled).toBe(true);
    await click(more);
    expect(root.querySelector(".stepper-value")?.textContent).toBe("2");
    expect(root.querySelector(".note")?.textContent).toBe("서버를 한 번 켰다 끄면 세부 설정이 여기에 나타나요.");
    expect(root.querySelector(".raw")).toBeNull();
  });

  it("lets a later successful load clear a load failure", async () => {
    const root = await mount(SettingsTab, { snap: snapshot(), server: server(1), notify });
    await shell.refuse(shell.last("get_settings"), "서버를 먼저 골라 주세요");
    expect(root.textContent).toBe("서버를 먼저 골라 주세요");
    await rerender(SettingsTab, { snap: snapshot({ status: "starting" }), server: server(1), notify });
    await shell.answer(shell.last("get_settings"), settings);
    expect(nameInput(root)?.value).toBe("친구들 서버");
  });

  it("deletes only after confirmation; a refusal closes the confirmation", async () => {
    const root = await loaded();
    await click(button(root, "삭제"));
    expect(shell.calls("delete_server")).toHaveLength(0);
    await click(button(root, "취소"));
    await click(button(root, "삭제"));
    await click(root.querySelector(".confirm .button-danger"));
    expect(shell.last("delete_server").args).toEqual({ id: 1 });
    await shell.refuse(shell.last("delete_server"), "켜져 있는 서버를 끈 뒤에 삭제해 주세요");
    expect(root.querySelector(".confirm")).toBeNull();
    expect(toasts.at(-1)?.message).toBe("켜져 있는 서버를 끈 뒤에 삭제해 주세요");
  });
});
