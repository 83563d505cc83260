import "./shell";
import { describe, expect, it } from "vitest";
import { notify } from "../src/notify";
import { WorldTab } from "../src/tabs/World";
import { backupReasonLabel, choicesWith, intervalChoices, keepChoices, mentionsBackup } from "../src/tabs/worldRules";
import type { ServerView, Snapshot, WorldInfo } from "../src/types";
import { server, snapshot } from "./fixtures";
import { byText, click, mount, rerender, type } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();

describe("world rules", () => {
  it.each([
    [intervalChoices, 0, [0, 1, 2, 3, 6, 12, 24]],
    [intervalChoices, 5, [0, 1, 2, 3, 5, 6, 12, 24]],
    [keepChoices, 7, [3, 5, 7, 10, 20, 30]],
    [keepChoices, 50, [3, 5, 10, 20, 30, 50]],
    [keepChoices, 5, [3, 5, 10, 20, 30]],
  ])("choices %j with the current %i", (choices, current, expected) => {
    expect(choicesWith(choices, current)).toEqual(expected);
  });

  it.each([
    ["auto", "자동"],
    ["before-restore", "복원 전 자동"],
    ["before-reset", "초기화 전 자동"],
    ["before-import", "가져오기 전 자동"],
    ["something-new", "자동"],
    [null, null],
  ])("a backup for %j carries the badge %j", (reason, label) => {
    expect(backupReasonLabel(reason)).toBe(label);
  });

  it.each([
    ["[Tarnwick] 자동 백업을 만들었어요", true],
    ["[Tarnwick] 서버가 꺼졌어요", false],
    ["<steve> 백업 언제 해?", false],
  ])("%j tells of a backup: %s", (line, yes) => {
    expect(mentionsBackup(line)).toBe(yes);
  });
});

const world = (extra: Partial<WorldInfo> = {}): WorldInfo => ({
  levelName: "world",
  exists: true,
  size: 5 * 1048576,
  seed: "12345",
  flat: false,
  backups: [
    { fileName: "backup-1700000200.zip", size: 2048, createdAt: 1700000200000, reason: null },
    { fileName: "backup-1700000100-auto.zip", size: 4096, createdAt: 1700000100000, reason: "auto" },
  ],
  ...extra,
});

const show = (snap: Snapshot = snapshot(), srv: ServerView = server(1)) =>
  mount(WorldTab, { snap, server: srv, notify });
const rows = (root: ParentNode) => Array.from(root.querySelectorAll<HTMLElement>(".backup"));
const button = (root: ParentNode, text: string) => byText(root, "button", text) as HTMLButtonElement;

describe("world tab", () => {
  it("shows nothing until the world is known, then the world and its backups", async () => {
    const root = await show();
    expect(root.innerHTML).toBe("");
    await shell.answer(shell.last("world_info"), world());
    expect(root.querySelector(".field-hint")?.textContent).toBe("5.0MB, 시드 12345");
    expect(root.querySelector(".list-head")?.textContent).toBe("백업 2");
    expect(rows(root)[1]?.querySelector(".badge")?.textContent).toBe("자동");
    expect(rows(root)[0]?.querySelector(".badge")).toBeNull();
  });

  it("backs up while running but locks the world-changing operations", async () => {
    const root = await show(snapshot({ status: "running", startedAt: 1 }));
    await shell.answer(shell.last("world_info"), world());
    expect(root.querySelector(".note")?.textContent).toBe("월드를 바꾸는 작업은 서버를 끈 뒤에 할 수 있어요.");
    expect(button(root, "백업").disabled).toBe(false);
    for (const text of ["zip 파일", "초기화", "복원"]) expect(button(root, text).disabled).toBe(true);
    expect(root.querySelector<HTMLButtonElement>('[aria-label="백업 삭제"]')?.disabled).toBe(false);

    await rerender(WorldTab, { snap: snapshot({ status: "stopping" }), server: server(1), notify });
    expect(button(root, "백업").disabled).toBe(true);
  });

  it("asks for the restore in its row, moves the question to another row, and forgets it after any operation", async () => {
    const root = await show();
    await shell.answer(shell.last("world_info"), world());
    await click(button(rows(root)[0] as HTMLElement, "복원"));
    expect(button(rows(root)[0] as HTMLElement, "이 백업으로 되돌리기")).not.toBeNull();
    await click(button(rows(root)[1] as HTMLElement, "복원"));
    expect(button(rows(root)[0] as HTMLElement, "이 백업으로 되돌리기")).toBeNull();
    await click(button(rows(root)[1] as HTMLElement, "이 백업으로 되돌리기"));
    expect(shell.last("world_restore").args).toEqual({ fileName: "backup-1700000100-auto.zip" });
    expect(button(root, "백업").disabled).toBe(true);
    await shell.refuse(shell.last("world_restore"), "백업 파일이 없어요");
    expect(toasts.map((t) => [t.message, t.kind])).toEqual([["백업 파일이 없어요", "error"]]);
    expect(root.querySelector(".button-danger")).toBeNull();
    expect(shell.calls("world_info")).toHaveLength(2);
  });

  it("shows an interval set elsewhere as itself and sends all three automatic-backup values", async () => {
    const srv = server(1, { autoBackupHours: 5, autoBackupKeep: 7, autoBackupOnStop: true });
    const root = await show(snapshot(), srv);
    await shell.answer(shell.last("world_info"), world());
    const interval = root.querySelector<HTMLSelectElement>('select[aria-label="켜져 있는 동안 자동 백업"]');
    expect(interval?.selectedOptions[0]?.textContent).toBe("5시간마다");
    const keep = root.querySelector<HTMLSelectElement>('select[aria-label="자동 백업 보관"]');
    expect(Array.from(keep?.options ?? []).map((o) => o.textContent)).toEqual([
      "3개",
      "5개",
      "7개",
      "10개",
      "20개",
      "30개",
    ]);
    await click(root.querySelector('[role=switch][aria-label="끌 때 자동 백업"]'));
    expect(shell.last("set_auto_backup").args).toEqual({ onStop: false, hours: 5, keep: 7 });
  });

  it("builds each quick automatic-backup change on the last one sent, and follows the server once all are answered", async () => {
    const srv = server(1, { autoBackupOnStop: false, autoBackupHours: 0, autoBackupKeep: 10 });
    const root = await show(snapshot(), srv);
    await shell.answer(shell.last("world_info"), world());
    const interval = () => root.querySelector<HTMLSelectElement>('select[aria-label="켜져 있는 동안 자동 백업"]');
    const keep = () => root.querySelector<HTMLSelectElement>('select[aria-label="자동 백업 보관"]');
    const onStop = () => root.querySelector('[role=switch][aria-label="끌 때 자동 백업"]');
    await type(interval(), "6");
    await type(keep(), "20");
    await click(onStop());
    const [first, second, third] = shell.calls("set_auto_backup");
    expect([first?.args, second?.args, third?.args]).toEqual([
      { onStop: false, hours: 6, keep: 10 },
      { onStop: false, hours: 6, keep: 20 },
      { onStop: true, hours: 6, keep: 20 },
    ]);
    expect([interval()?.value, keep()?.value, onStop()?.getAttribute("aria-checked")]).toEqual(["6", "20", "true"]);

    // Answered out of order, one refused: the controls show the last values sent until every answer is in.
    await shell.answer(third as never);
    await shell.refuse(first as never, "백업 간격은 24시간까지 정할 수 있어요");
    expect(keep()?.value).toBe("20");
    // The core sends the stored values in a state before its answer.
    const stored = server(1, { autoBackupOnStop: true, autoBackupHours: 6, autoBackupKeep: 20 });
    await rerender(WorldTab, { snap: snapshot(), server: stored, notify });
    await shell.answer(second as never);
    expect(toasts.map((t) => t.message)).toEqual(["백업 간격은 24시간까지 정할 수 있어요"]);
    expect([interval()?.value, keep()?.value, onStop()?.getAttribute("aria-checked")]).toEqual(["6", "20", "true"]);
    // With nothing on its way, the controls follow the server's values.
    await rerender(WorldTab, { snap: snapshot(), server: { ...stored, autoBackupHours: 12 }, notify });
    expect(interval()?.value).toBe("12");
  });

  it("imports nothing when the dialog is cancelled, and reads the world again on a backup line", async () => {
    const root = await show();
    await shell.answer(shell.last("world_info"), world());
    await click(button(root, "zip 파일"));
    expect(shell.last("pickPath").args).toEqual({ kind: "zip" });
    await shell.answer(shell.last("pickPath"), null);
    expect(shell.calls("world_import")).toHaveLength(0);
    expect(toasts).toEqual([]);

    await shell.event("log", "[Tarnwick] 서버가 꺼졌어요");
    expect(shell.calls("world_info")).toHaveLength(1);
    await shell.event("log", "[Tarnwick] 자동 백업을 만들었어요");
    expect(shell.calls("world_info")).toHaveLength(2);
  });

  it("resets with the seed and the flat switch, keeping both when the form is closed and opened", async () => {
    const root = await show();
    await shell.answer(shell.last("world_info"), world());
    await click(button(root, "초기화"));
    await type(root.querySelector('input[aria-label="시드"]'), "-42");
    await click(root.querySelector('[role=switch][aria-label="평지 월드"]'));
    await click(button(root, "취소"));
    await click(button(root, "초기화"));
    expect(root.querySelector<HTMLInputElement>('input[aria-label="시드"]')?.value).toBe("-42");
    await click(root.querySelector(".subform .button-danger"));
    expect(shell.last("world_reset").args).toEqual({ seed: "-42", flat: true });
    await shell.answer(shell.last("world_reset"));
    expect(toasts.at(-1)?.message).toBe("초기화했어요. 서버를 켜면 새 월드가 만들어져요");
    expect(root.querySelector(".subform")).toBeNull();
  });
});
