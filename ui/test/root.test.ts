import { describe, expect, it } from "vitest";
import { canSend, checkMessage, nameSent, type SignInFields } from "../src/gates/signInRules";
import { appendLog, appendLogs, chooseScreen, clearsLogs, MAX_LOG_LINES, MAX_LOG_TEXT } from "../src/root";
import type { Account, Snapshot } from "../src/types";
import { snapshot as fixtureSnapshot } from "./fixtures";

function snapshot(over: Partial<Snapshot> = {}): Snapshot {
  return fixtureSnapshot({ domain: null, servers: [], selectedId: null, ...over });
}

const account = (status: string): Account => ({ id: 1, username: "steve", status, isAdmin: false, maxServers: 3 });
const installing = { version: "0.3.0", installing: true, percent: null };

describe("choosing the screen", () => {
  it.each([
    ["no snapshot", null, "none"],
    ["an update installing over the frame", snapshot({ update: installing }), "update"],
    ["an update installing over the sign-in form", snapshot({ session: "signedOut", update: installing }), "update"],
    ["no relay base", snapshot({ session: "unconfigured", account: null }), "unconfigured"],
    ["a stored token being checked", snapshot({ session: "loading", account: null }), "loading"],
    ["the relay unreachable", snapshot({ session: "offline", account: null }), "offline"],
    ["signed out", snapshot({ session: "signedOut", account: null }), "signin"],
    ["signed in without an account", snapshot({ account: null }), "signin"],
    ["waiting for approval", snapshot({ account: account("pending") }), "pending"],
    ["rejected", snapshot({ account: account("rejected") }), "rejected"],
    ["approved", snapshot({ account: account("approved") }), "frame"],
    ["a status the page does not know", snapshot({ account: account("suspended") }), "frame"],
  ])("%s", (_, given, screen) => {
    expect(chooseScreen(given)).toBe(screen);
  });
});

describe("the console view", () => {
  it.each([
    ["the first snapshot, even with a selection", null, snapshot({ selectedId: 7, status: "running" }), false],
    ["idle to starting", { status: "idle", selectedId: 7 }, snapshot({ selectedId: 7, status: "starting" }), true],
    [
      "running to stopping",
      { status: "running", selectedId: 7 },
      snapshot({ selectedId: 7, status: "stopping" }),
      false,
    ],
    ["stopping to idle", { status: "stopping", selectedId: 7 }, snapshot({ selectedId: 7, status: "idle" }), false],
    ["another selection while idle", { status: "idle", selectedId: 7 }, snapshot({ selectedId: 8 }), true],
    ["a selection after none", { status: "idle", selectedId: null }, snapshot({ selectedId: 8 }), true],
    ["the same selection, nothing else", { status: "idle", selectedId: 7 }, snapshot({ selectedId: 7 }), false],
  ] as const)("%s: empties %s", (_, seen, next, clears) => {
    expect(clearsLogs(seen, next)).toBe(clears);
  });

  it("keeps the newest 2000 lines", () => {
    const full = Array.from({ length: MAX_LOG_LINES }, (_, i) => `line ${i}`);
    const next = appendLog(full, "line 2000");
    expect(next).toHaveLength(MAX_LOG_LINES);
    expect(next[0]).toBe("line 1");
    expect(next[MAX_LOG_LINES - 1]).toBe("line 2000");
    expect(full).toHaveLength(MAX_LOG_LINES);
    expect(appendLog(["a"], "b")).toEqual(["a", "b"]);
    // A longer list (never built by the page, but cheap to guard) is cut to the limit as well.
    expect(appendLog([...full, "extra"], "last")).toHaveLength(MAX_LOG_LINES);
  });

  it("keeps the newest lines within the text budget when a server prints huge lines again and again", () => {
    const huge = (i: number) => `dump ${i} ${"x".repeat(1024 * 1024)}`;
    let view: string[] = [];
    const printed: string[] = [];
    for (let frame = 0; frame < 20; frame += 1) {
      const more = [huge(frame * 2), `tick ${frame}`, huge(frame * 2 + 1)];
      printed.push(...more);
      view = appendLogs(view, more);
      const held = view.reduce((sum, line) => sum + line.length, 0);
      expect(held).toBeLessThanOrEqual(MAX_LOG_TEXT);
      // The newest lines as printed, and no more dropped than the budget needs.
      expect(view).toEqual(printed.slice(printed.length - view.length));
      const older = printed[printed.length - view.length - 1];
      if (older !== undefined) expect(held + older.length).toBeGreaterThan(MAX_LOG_TEXT);
    }
    expect(view.length).toBeLessThan(printed.length);
    // A single line over the budget still shows, alone.
    const giant = "y".repeat(MAX_LOG_TEXT + 1);
    expect(appendLogs(view, [giant])).toEqual([giant]);
  });
});

describe("the sign-in form's checks", () => {
  const form = (over: Partial<SignInFields>): SignInFields => ({
    mode: "signup",
    username: "",
    password: "",
    confirm: "",
    ...over,
  });

  it("sends the name trimmed and lower-cased", () => {
    expect(nameSent("  Steve_01 ")).toBe("steve_01");
    expect(nameSent("   ")).toBe("");
  });

  it.each([
    ["an empty form", {}, null, false],
    ["a 2-character name", { username: "ab" }, "아이디는 영문 소문자, 숫자, 밑줄(_) 3~20자", false],
    ["a hyphen in the name", { username: "a-b-c" }, "아이디는 영문 소문자, 숫자, 밑줄(_) 3~20자", false],
    ["a Korean name", { username: "스티브" }, "아이디는 영문 소문자, 숫자, 밑줄(_) 3~20자", false],
    ["a 21-character name", { username: "a".repeat(21) }, "아이디는 영문 소문자, 숫자, 밑줄(_) 3~20자", false],
    ["a name of spaces", { username: "   ", password: "12345678", confirm: "12345678" }, null, false],
    ["a 7-character password", { username: "steve", password: "1234567" }, "비밀번호는 8자 이상", false],
    ["8 characters, no confirmation", { username: "steve", password: "12345678" }, null, false],
    [
      "a differing confirmation",
      { username: "steve", password: "12345678", confirm: "12345679" },
      "비밀번호가 서로 달라요",
      false,
    ],
    [
      "the name rule first",
      { username: "a", password: "1", confirm: "2" },
      "아이디는 영문 소문자, 숫자, 밑줄(_) 3~20자",
      false,
    ],
    ["all good", { username: " Steve_01 ", password: "12345678", confirm: "12345678" }, null, true],
    ["sign-in: any name and password", { mode: "login", username: "x", password: "1" }, null, true],
    ["sign-in: a name of spaces", { mode: "login", username: "  ", password: "secret" }, null, false],
    ["sign-in: no password", { mode: "login", username: "steve" }, null, false],
    ["sign-in: no checks", { mode: "login", username: "a-b", password: "1", confirm: "x" }, null, true],
  ] as const)("%s", (_, over, message, sendable) => {
    const fields = form(over as Partial<SignInFields>);
    expect(checkMessage(fields)).toBe(message);
    expect(canSend(fields)).toBe(sendable);
  });
});
