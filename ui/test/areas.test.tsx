import "./shell";
import { describe, expect, it } from "vitest";
import { ZOOM_KEY } from "../src/api";
import { AdminView } from "../src/areas/AdminView";
import { AppSettings } from "../src/areas/AppSettings";
import { relativeTime, serverAddresses } from "../src/areas/adminRules";
import { notify } from "../src/notify";
import type { AdminUser } from "../src/types";
import { snapshot } from "./fixtures";
import { byText, click, mount, type } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();

describe("relative times", () => {
  const now = 1_800_000_000;
  it.each([
    [30, "1분 전"],
    [0, "1분 전"],
    [-500, "1분 전"],
    [90, "2분 전"],
    [3599, "60분 전"],
    [3600, "1시간 전"],
    [90 * 60, "2시간 전"],
    [86399, "24시간 전"],
    [36 * 3600, "2일 전"],
    [400 * 86400, "400일 전"],
  ])("%i seconds ago reads %j", (ago, text) => {
    expect(relativeTime(now - ago, now)).toBe(text);
  });

  it("joins a user's addresses under the relay's domain", () => {
    expect(serverAddresses(["a", "b"], "relay.test")).toBe("a.relay.test, b.relay.test");
  });
});

const user = (id: number, username: string, status: string, extra: Partial<AdminUser> = {}): AdminUser => ({
  id,
  username,
  status,
  isAdmin: false,
  createdAt: Math.floor(Date.now() / 1000) - 120,
  servers: [],
  ...extra,
});

const users = [
  user(1, "root", "approved", { isAdmin: true }),
  user(2, "newbie", "pending"),
  user(3, "steve", "approved", { servers: ["friends", "lobby"] }),
  user(4, "griefer", "rejected"),
  user(5, "odd", "archived"),
];

const row = (root: ParentNode, name: string) =>
  root.querySelector<HTMLElement>(`[data-testid="user-${name}"]`) as HTMLElement;
const buttons = (el: HTMLElement) =>
  Array.from(el.querySelectorAll(".admin-user-actions button")).map(
    (b) => b.textContent || b.getAttribute("aria-label"),
  );

describe("administration", () => {
  it("lists the users with their actions by status, and none on the administrator's own row", async () => {
    const root = await mount(AdminView, { selfId: 1, domain: "relay.test", notify });
    expect(root.querySelector(".empty .spin")).not.toBeNull();
    await shell.answer(shell.last("admin_users"), users);
    expect(root.querySelector(".area-header .badge")?.textContent).toBe("승인 대기 1");
    expect(row(root, "root").querySelector(".admin-user-actions")).toBeNull();
    expect(Array.from(row(root, "root").querySelectorAll(".badge")).map((b) => b.textContent)).toEqual([
      "관리자",
      "승인",
    ]);
    expect(buttons(row(root, "newbie"))).toEqual(["승인", "거절", "newbie 비밀번호 초기화"]);
    expect(buttons(row(root, "steve"))).toEqual(["정지", "steve 비밀번호 초기화"]);
    expect(buttons(row(root, "griefer"))).toEqual(["승인", "griefer 비밀번호 초기화"]);
    expect(row(root, "odd").querySelector<HTMLElement>(".badge")?.dataset.tone).toBe("bad");
    expect(row(root, "steve").querySelector(".list-meta")?.textContent).toBe(
      "2분 전friends.relay.test, lobby.relay.test",
    );
  });

  it("sets a status and loads the list again; a refusal shows as a notice", async () => {
    const root = await mount(AdminView, { selfId: 1, domain: "relay.test", notify });
    await shell.answer(shell.last("admin_users"), users);
    await click(byText(row(root, "newbie"), "button", "승인"));
    expect(shell.last("admin_set_status").args).toEqual({ id: 2, status: "approved" });
    expect(row(root, "newbie").querySelector(".spin")).not.toBeNull();
    await shell.answer(shell.last("admin_set_status"));
    expect(shell.calls("admin_users")).toHaveLength(2);
    await shell.answer(
      shell.last("admin_users"),
      users.map((u) => (u.id === 2 ? { ...u, status: "approved" } : u)),
    );
    expect(root.querySelector(".area-header .badge")).toBeNull();

    await click(byText(row(root, "steve"), "button", "정지"));
    await shell.refuse(shell.last("admin_set_status"), "관리자만 할 수 있어요");
    expect(toasts.map((t) => [t.message, t.kind])).toEqual([["관리자만 할 수 있어요", "error"]]);
    expect(buttons(row(root, "steve"))).toContain("정지");
  });

  it("marks each user whose change is on its way, and keeps the latest list when loads cross", async () => {
    const root = await mount(AdminView, { selfId: 1, domain: "relay.test", notify });
    await shell.answer(shell.last("admin_users"), users);
    await click(byText(row(root, "newbie"), "button", "승인"));
    await click(byText(row(root, "griefer"), "button", "승인"));
    const [newbie, griefer] = shell.calls("admin_set_status");
    await shell.answer(newbie as never);
    expect(row(root, "newbie").querySelector(".spin")).toBeNull();
    expect(row(root, "griefer").querySelector(".spin")).not.toBeNull();
    expect(row(root, "griefer").querySelector(".admin-user-actions")).toBeNull();
    await shell.answer(griefer as never);
    expect(row(root, "griefer").querySelector(".spin")).toBeNull();

    // The reloads after the two changes, answered newest first; the older one's failure comes last.
    const [afterNewbie, afterGriefer] = shell.calls("admin_users").slice(1);
    const approved = users.map((u) => (u.id === 2 || u.id === 4 ? { ...u, status: "approved" } : u));
    await shell.answer(afterGriefer as never, approved);
    await shell.refuse(afterNewbie as never, "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요");
    expect(buttons(row(root, "griefer"))).toEqual(["정지", "griefer 비밀번호 초기화"]);
    expect(root.querySelectorAll(".admin-user")).toHaveLength(5);
  });

  it("keeps one password form open at a time and sends 8 characters or more", async () => {
    const root = await mount(AdminView, { selfId: 1, domain: "relay.test", notify });
    await shell.answer(shell.last("admin_users"), users);
    await click(root.querySelector('[aria-label="newbie 비밀번호 초기화"]'));
    await type(root.querySelector(".admin-password input"), "secret1");
    const change = () => byText(root, ".admin-password button", "변경") as HTMLButtonElement;
    expect(change().disabled).toBe(true);
    await click(root.querySelector('[aria-label="steve 비밀번호 초기화"]'));
    expect(root.querySelectorAll(".admin-password")).toHaveLength(1);
    expect(row(root, "steve").querySelector<HTMLInputElement>(".admin-password input")?.value).toBe("");

    await type(root.querySelector(".admin-password input"), "secret12");
    await click(change());
    expect(shell.last("admin_set_password").args).toEqual({ id: 3, password: "secret12" });
    await shell.answer(shell.last("admin_set_password"));
    expect(toasts.at(-1)?.message).toBe("steve의 비밀번호를 바꿨어요. 새 비밀번호를 직접 알려 주세요");
    expect(root.querySelector(".admin-password")).toBeNull();
  });

  it("replaces the list by a failed load's text and tries again on refresh", async () => {
    const root = await mount(AdminView, { selfId: 1, domain: "", notify });
    await shell.refuse(shell.last("admin_users"), "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요");
    expect(root.querySelector(".area-content")?.textContent).toBe(
      "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요",
    );
    await click(root.querySelector('[aria-label="새로 고침"]'));
    await shell.answer(shell.last("admin_users"), users);
    expect(root.querySelectorAll(".admin-user")).toHaveLength(5);
  });
});

describe("application settings", () => {
  const account = snapshot().account;
  const show = () => mount(AppSettings, { account, notify });
  const open = async (root: HTMLElement) => click(byText(root, "button", "변경"));
  const inputs = (root: HTMLElement) => Array.from(root.querySelectorAll<HTMLInputElement>(".pw-form input"));
  const send = (root: HTMLElement) => byText(root, ".pw-form button", "변경") as HTMLButtonElement;

  it("shows the shell's version and the account", async () => {
    const root = await show();
    await shell.answer(shell.last("appVersion"), "0.2.0");
    expect(root.querySelector(".plain-value")?.textContent).toBe("0.2.0");
    expect(root.querySelector(".field-hint")?.textContent).toBe("steve");
  });

  it("enables the change at 8 characters, keeps the text over a cancel and empties it after a change", async () => {
    const root = await show();
    await open(root);
    const [current, next] = inputs(root);
    await type(current ?? null, "old-pass");
    await type(next ?? null, "1234567");
    expect(send(root).disabled).toBe(true);
    await type(next ?? null, "12345678");
    expect(send(root).disabled).toBe(false);

    await click(byText(root, ".pw-form button", "취소"));
    await open(root);
    expect(inputs(root).map((i) => i.value)).toEqual(["old-pass", "12345678"]);

    await click(send(root));
    expect(shell.last("change_password").args).toEqual({ current: "old-pass", newPassword: "12345678" });
    await shell.refuse(shell.last("change_password"), "아이디 또는 비밀번호가 맞지 않아요");
    expect(inputs(root).map((i) => i.value)).toEqual(["old-pass", "12345678"]);
    await click(send(root));
    await shell.answer(shell.last("change_password"));
    expect(toasts.map((t) => t.message)).toEqual(["아이디 또는 비밀번호가 맞지 않아요", "비밀번호를 바꿨어요"]);
    await open(root);
    expect(inputs(root).map((i) => i.value)).toEqual(["", ""]);
  });

  it("applies and stores a chosen screen size at once", async () => {
    localStorage.removeItem(ZOOM_KEY);
    const root = await show();
    const segment = byText(root, "[role=radio]", "125%");
    await click(segment);
    expect(localStorage.getItem(ZOOM_KEY)).toBe("1.25");
    expect(document.documentElement.style.getPropertyValue("--zoom")).toBe("1.25");
    expect(segment?.getAttribute("aria-checked")).toBe("true");
  });

  it("tells whether an update is out", async () => {
    const root = await show();
    const check = byText(root, "button", "업데이트 확인") as HTMLButtonElement;
    await click(check);
    expect(check.disabled).toBe(true);
    await shell.answer(shell.last("check_update"), "0.3.0");
    expect(check.disabled).toBe(false);
    await click(check);
    await shell.answer(shell.last("check_update"), null);
    expect(toasts.map((t) => t.message)).toEqual([
      "0.3.0 버전이 나왔어요. 위쪽의 업데이트를 눌러 주세요",
      "최신 버전이에요",
    ]);
  });
});
