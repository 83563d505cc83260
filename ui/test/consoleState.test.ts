import { describe, expect, it } from "vitest";
import { historyEntry, isFollowing, pushHistory, walkHistory } from "../src/tabs/consoleState";

describe("command history", () => {
  it("keeps a repeated command once, first", () => {
    let history: string[] = [];
    for (const command of ["list", "say hi", "list"]) history = pushHistory(history, command);
    expect(history).toEqual(["list", "say hi"]);
  });

  it("drops the oldest when the 51st different command arrives", () => {
    let history: string[] = [];
    for (let i = 1; i <= 51; i += 1) history = pushHistory(history, `cmd ${i}`);
    expect(history).toHaveLength(50);
    expect(history[0]).toBe("cmd 51");
    expect(history[49]).toBe("cmd 2");
  });

  // Three commands, newest first: c, b, a.
  const history = ["c", "b", "a"];
  it.each([
    ["Up, Up shows the second newest", ["up", "up"], 1, "b"],
    ["Up stops at the oldest", ["up", "up", "up", "up"], 2, "a"],
    ["Down from the hand-typed input stays there", ["down", "down", "down"], -1, ""],
    ["Up then Down returns to an empty input", ["up", "down"], -1, ""],
  ] as const)("%s", (_, keys, position, shown) => {
    let at = -1;
    for (const key of keys) at = walkHistory(at, key, history.length);
    expect(at).toBe(position);
    expect(historyEntry(history, at)).toBe(shown);
  });

  it("walks nowhere in an empty history", () => {
    expect(walkHistory(-1, "up", 0)).toBe(-1);
  });
});

describe("following the newest line", () => {
  it.each([
    [{ scrollHeight: 1000, scrollTop: 600, clientHeight: 400 }, true],
    [{ scrollHeight: 1000, scrollTop: 569, clientHeight: 400 }, true],
    [{ scrollHeight: 1000, scrollTop: 568, clientHeight: 400 }, false],
    [{ scrollHeight: 300, scrollTop: 0, clientHeight: 400 }, true],
  ])("%o follows: %s", (view, following) => {
    expect(isFollowing(view)).toBe(following);
  });
});
