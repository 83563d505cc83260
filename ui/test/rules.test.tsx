import "./shell";
import { describe, expect, it } from "vitest";
import { notify } from "../src/notify";
import {
  committedNumber,
  gameRuleTable,
  isInverted,
  ruleNames,
  switchOn,
  switchValue,
  usesNewRuleNames,
} from "../src/tabs/gameRules";
import { RulesTab } from "../src/tabs/Rules";
import type { ServerView, Snapshot } from "../src/types";
import { server, snapshot } from "./fixtures";
import { click, mount, rerender, type } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();

describe("rule names by game version", () => {
  it.each([
    ["1.21.10", false],
    ["1.21.11", true],
    ["1.21.11-pre1", true],
    ["1.21", false],
    ["1.22", true],
    ["26.1", true],
    ["0.30", false],
    ["1.20.6", false],
    ["", false],
    ["snapshot", false],
  ])("%j uses the new names: %s", (version, expected) => {
    expect(usesNewRuleNames(version)).toBe(expected);
  });

  it("asks 29 names under either naming, the fire rules by naming", () => {
    const old = ruleNames(false);
    const fresh = ruleNames(true);
    expect([old.length, fresh.length]).toEqual([29, 29]);
    expect(old).toContain("keepInventory");
    expect(old).toContain("doFireTick");
    expect(old).not.toContain("fire_spread_radius_around_player");
    expect(fresh).toContain("keep_inventory");
    expect(fresh).toContain("fire_spread_radius_around_player");
    expect(fresh).not.toContain("doFireTick");
    expect(gameRuleTable.map((g) => g.title)).toEqual(["플레이어", "월드", "몹"]);
  });
});

describe("the raids switch", () => {
  const raids = gameRuleTable.flatMap((g) => g.rules).find((r) => r.old === "disableRaids");
  it.each([
    // naming, answered value, switch shows on, value sent when turned off
    [false, "false", true, "true"],
    [false, "true", false, "true"],
    [true, "true", true, "false"],
    [true, "false", false, "false"],
  ])("new names %s, answered %j: on=%s, turning off sends %j", (newNames, answered, on, offValue) => {
    if (!raids) throw new Error("no raids rule");
    const inverted = isInverted(raids, newNames);
    expect(switchOn(answered, inverted)).toBe(on);
    expect(switchValue(false, inverted)).toBe(offValue);
  });
});

describe("committing a number", () => {
  it.each([
    // typed, answered, min, max, sent (null: nothing)
    ["150", "50", 0, 100, "100"],
    ["2.6", "3", 0, 1000, null],
    ["2.6", "1", 0, 1000, "3"],
    ["2.5", "1", 0, 1000, "3"],
    ["-1.5", "5", -1, 512, "-1"],
    ["-7", "5", -1, 512, "-1"],
    ["", "3", 0, 1000, null],
    ["  ", "3", 0, 1000, null],
    ["abc", "3", 0, 1000, null],
    ["Infinity", "3", 0, 1000, null],
    ["3", "3", 0, 1000, null],
    ["03", "3", 0, 1000, null],
    [undefined, "3", 0, 1000, null],
    ["1e2", "3", 0, 1000, "100"],
  ])("typed %j over %j in %i..%i sends %j", (typed, answered, min, max, sent) => {
    expect(committedNumber(typed, answered, min, max)).toBe(sent);
  });
});

const running = (extra: Partial<Snapshot> = {}) => snapshot({ status: "running", startedAt: 1, ...extra });
const show = (snap: Snapshot, srv: ServerView = server(1)) => mount(RulesTab, { snap, server: srv, notify });
const toggle = (root: ParentNode, label: string) =>
  root.querySelector<HTMLButtonElement>(`[role=switch][aria-label="${label}"]`);
const numberInput = (root: ParentNode, label: string) =>
  root.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`);

async function blur(input: HTMLInputElement | null) {
  const { act } = await import("react");
  await act(async () => {
    input?.focus();
    input?.blur();
  });
}

describe("rules tab", () => {
  it("asks nothing while the server is off, then the old names once it runs", async () => {
    const root = await show(snapshot());
    expect(root.textContent).toBe("서버를 켜면 게임 규칙을 바꿀 수 있어요.");
    await rerender(RulesTab, { snap: snapshot({ status: "stopping" }), server: server(1), notify });
    expect(root.querySelector(".spin")).not.toBeNull();
    expect(shell.calls("gamerules")).toHaveLength(0);

    await rerender(RulesTab, { snap: running(), server: server(1), notify });
    const ask = shell.last("gamerules");
    expect(ask.args.names).toEqual(ruleNames(false));
    await shell.answer(ask, [
      ["keepInventory", "true"],
      ["randomTickSpeed", "3"],
    ]);
    expect(Array.from(root.querySelectorAll(".list-head")).map((h) => h.textContent)).toEqual(["플레이어", "월드"]);
    expect(toggle(root, "죽어도 아이템 유지")?.getAttribute("aria-checked")).toBe("true");
    expect(numberInput(root, "작물 성장 속도")?.value).toBe("3");
  });

  it("drops an answer that comes after the server stopped and started again", async () => {
    const root = await show(running());
    const stale = shell.last("gamerules");
    await rerender(RulesTab, { snap: snapshot(), server: server(1), notify });
    await rerender(RulesTab, { snap: running(), server: server(1), notify });
    const fresh = shell.last("gamerules");
    expect(fresh.id).not.toBe(stale.id);
    await shell.answer(fresh, [["pvp", "false"]]);
    await shell.answer(stale, [["pvp", "true"]]);
    expect(toggle(root, "PvP")?.getAttribute("aria-checked")).toBe("false");
  });

  it("asks again with the new names when the version changes", async () => {
    await show(running(), server(1, { version: "1.21.10" }));
    await rerender(RulesTab, { snap: running(), server: server(1, { version: "1.21.11" }), notify });
    expect(shell.last("gamerules").args.names).toEqual(ruleNames(true));
  });

  it("shows a failed read as a notice and says no rule could be read", async () => {
    const root = await show(running());
    await shell.refuse(shell.last("gamerules"), "서버가 켜져 있을 때만 할 수 있어요");
    expect(root.textContent).toBe("서버에서 게임 규칙을 읽지 못했어요.");
    expect(toasts.map((t) => [t.message, t.kind])).toEqual([["서버가 켜져 있을 때만 할 수 있어요", "error"]]);
  });

  it("changes one switch at a time and keeps the old value on a refusal", async () => {
    const root = await show(running());
    await shell.answer(shell.last("gamerules"), [
      ["pvp", "true"],
      ["fallDamage", "true"],
      ["disableRaids", "false"],
    ]);
    await click(toggle(root, "PvP"));
    expect(shell.last("set_gamerule").args).toEqual({ name: "pvp", value: "false" });
    await click(toggle(root, "낙하 피해"));
    expect(shell.calls("set_gamerule")).toHaveLength(1);
    await shell.refuse(shell.last("set_gamerule"), "서버가 이 규칙을 바꾸지 못했어요");
    expect(toggle(root, "PvP")?.getAttribute("aria-checked")).toBe("true");
    expect(toasts.at(-1)?.message).toBe("서버가 이 규칙을 바꾸지 못했어요");

    await click(toggle(root, "습격"));
    const raids = shell.last("set_gamerule");
    expect(raids.args).toEqual({ name: "disableRaids", value: "true" });
    await shell.answer(raids, "true");
    expect(toggle(root, "습격")?.getAttribute("aria-checked")).toBe("false");
  });

  it("commits a typed number on leaving the input, clamped, and restores the answer when nothing changes", async () => {
    const root = await show(running());
    await shell.answer(shell.last("gamerules"), [
      ["playersSleepingPercentage", "100"],
      ["randomTickSpeed", "3"],
    ]);
    const sleep = numberInput(root, "밤을 넘기는 데 필요한 수면 인원 (%)");
    await type(sleep, "");
    await blur(sleep);
    expect(shell.calls("set_gamerule")).toHaveLength(0);
    expect(sleep?.value).toBe("100");

    const speed = numberInput(root, "작물 성장 속도");
    await type(speed, "5000");
    await blur(speed);
    const sent = shell.last("set_gamerule");
    expect(sent.args).toEqual({ name: "randomTickSpeed", value: "1000" });
    expect(speed?.disabled).toBe(true);
    await shell.answer(sent, "1000");
    expect(speed?.disabled).toBe(false);
    expect(speed?.value).toBe("1000");
  });

  it("keeps each rule's input closed while its own change is on its way, whatever order the answers come in", async () => {
    const root = await show(running());
    await shell.answer(shell.last("gamerules"), [
      ["playersSleepingPercentage", "100"],
      ["randomTickSpeed", "3"],
    ]);
    const sleep = numberInput(root, "밤을 넘기는 데 필요한 수면 인원 (%)");
    const speed = numberInput(root, "작물 성장 속도");
    await type(sleep, "50");
    await blur(sleep);
    await type(speed, "10");
    await blur(speed);
    const [sleepChange, speedChange] = shell.calls("set_gamerule");
    expect([sleepChange?.args, speedChange?.args]).toEqual([
      { name: "playersSleepingPercentage", value: "50" },
      { name: "randomTickSpeed", value: "10" },
    ]);
    expect([sleep?.disabled, speed?.disabled]).toEqual([true, true]);

    await shell.answer(speedChange as never, "10");
    expect([sleep?.disabled, speed?.disabled]).toEqual([true, false]);
    await shell.answer(sleepChange as never, "50");
    expect(sleep?.disabled).toBe(false);
    expect([sleep?.value, speed?.value]).toEqual(["50", "10"]);

    // Typed after the answer: committed as usual.
    await type(sleep, "60");
    await blur(sleep);
    expect(shell.last("set_gamerule").args).toEqual({ name: "playersSleepingPercentage", value: "60" });
  });
});
