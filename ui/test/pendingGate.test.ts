import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PENDING_CHECK_MS, PendingGate } from "../src/gates/PendingGate";
import { snapshot } from "./fixtures";
import { byText, click, mount } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

screenTestSetup();
afterEach(() => {
  vi.useRealTimers();
});

const pending = () => {
  const snap = snapshot();
  if (snap.account) snap.account.status = "pending";
  return snap;
};
const tick = () => act(async () => vi.advanceTimersByTime(PENDING_CHECK_MS));

describe("pending gate", () => {
  it("sends no new check while one is out, from the timer or the button", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const root = await mount(PendingGate, { snapshot: pending() });
    await tick();
    expect(shell.calls("refresh_account")).toHaveLength(1);
    await tick();
    await tick();
    await click(byText(root, "button", "지금 확인"));
    expect(shell.calls("refresh_account")).toHaveLength(1);

    await shell.answer(shell.last("refresh_account"));
    await tick();
    expect(shell.calls("refresh_account")).toHaveLength(2);
    // A refusal ends the check as well.
    await shell.refuse(shell.last("refresh_account"), "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요");
    await tick();
    expect(shell.calls("refresh_account")).toHaveLength(3);
  });
});
