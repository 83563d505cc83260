import { describe, expect, it } from "vitest";
import {
  elapsedSeconds,
  memoryText,
  railTile,
  serverTabs,
  showAddTile,
  shownTab,
  tunnelBadge,
  tunnelWarning,
  uptimeText,
} from "../src/frame/frameState";
import type { ServerView } from "../src/types";
import { server, snapshot } from "./fixtures";

describe("uptime", () => {
  it.each([
    [0, "0초"],
    [59, "59초"],
    [61, "1분 1초"],
    [3599, "59분 59초"],
    [3660, "1시간 1분"],
    [90061, "25시간 1분"],
  ])("%s s reads %s", (seconds, text) => {
    expect(uptimeText(seconds)).toBe(text);
  });

  it("never counts below zero for a start in the future", () => {
    expect(elapsedSeconds(1_000, 5_000)).toBe(0);
    expect(elapsedSeconds(62_999, 1_000)).toBe(61);
  });
});

describe("tabs", () => {
  const labels = (kind: ServerView["kind"]) => serverTabs(kind).map((t) => t.label);
  it.each([
    ["paper", ["홈", "플레이어", "월드", "규칙", "플러그인", "데이터팩", "리소스팩", "설정", "콘솔"]],
    ["fabric", ["홈", "플레이어", "월드", "규칙", "모드", "데이터팩", "리소스팩", "설정", "콘솔"]],
    ["vanilla", ["홈", "플레이어", "월드", "규칙", "데이터팩", "리소스팩", "설정", "콘솔"]],
    [null, ["홈", "플레이어", "월드", "규칙", "플러그인", "데이터팩", "리소스팩", "설정", "콘솔"]],
  ] as const)("a %s server", (kind, expected) => {
    expect(labels(kind)).toEqual(expected);
  });

  it("falls back to home when the server has no such tab", () => {
    expect(shownTab("plugins", "vanilla")).toBe("home");
    expect(shownTab("plugins", "forge")).toBe("plugins");
    expect(shownTab("console", "vanilla")).toBe("console");
  });
});

describe("rail tiles", () => {
  it("locks every other tile while a server is on", () => {
    const snap = snapshot({ status: "running" });
    const [first, second] = snap.servers as [ServerView, ServerView];
    expect(railTile(snap, first, "server")).toEqual({
      status: "running",
      current: true,
      disabled: false,
      title: "서버 1",
    });
    expect(railTile(snap, second, "server")).toEqual({
      status: "idle",
      current: false,
      disabled: true,
      title: "켜져 있는 서버를 끈 뒤에 바꿀 수 있어요",
    });
  });

  it("shows no tile as current outside the server area", () => {
    const snap = snapshot();
    expect(railTile(snap, snap.servers[0] as ServerView, "app").current).toBe(false);
  });

  it.each([
    [2, 3, true],
    [3, 3, false],
    [0, 0, false],
  ])("%s servers of %s: add tile %s", (count, max, shown) => {
    const snap = snapshot({ servers: Array.from({ length: count }, (_, i) => server(i + 1)), maxServers: max });
    expect(showAddTile(snap)).toBe(shown);
  });
});

describe("address card", () => {
  it.each([
    ["connected", "ok", "공개됨"],
    ["connecting", "plain", "여는 중"],
    ["error", "warn", "닫힘"],
    ["off", "warn", "닫힘"],
  ] as const)("tunnel %s shows %s %s", (status, tone, text) => {
    expect(tunnelBadge({ status, address: null, message: null })).toEqual({ tone, text });
  });

  it.each([
    [null, "192.168.0.7", "주소를 열지 못했어요 지금은 같은 공유기에서 192.168.0.7 로만 들어올 수 있어요."],
    ["중계 서버에 연결하지 못했어요", null, "중계 서버에 연결하지 못했어요"],
    [null, null, "주소를 열지 못했어요"],
  ])("message %s with LAN %s", (message, lan, text) => {
    expect(tunnelWarning({ status: "error", address: null, message }, lan)).toBe(text);
  });

  it.each([
    [4096, "4GB"],
    [4608, "4.5GB"],
    [null, "0GB"],
  ])("memory %s reads %s", (mb, text) => {
    expect(memoryText(mb)).toBe(text);
  });
});
