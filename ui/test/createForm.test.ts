import { describe, expect, it } from "vitest";
import {
  canSend,
  filterSlugInput,
  memorySent,
  percentText,
  slugOf,
  slugValid,
  stageStates,
} from "../src/create/createForm";

describe("address field filter", () => {
  it.each([
    ["My-Server_1", "my-server1"],
    ["  spaced out  ", "spacedout"],
    ["한글-server", "-server"],
    ["a.b/c\\d", "abcd"],
    ["x".repeat(25), "x".repeat(20)],
    ["ABC-def-123", "abc-def-123"],
  ])("%j keeps %j", (typed, kept) => {
    expect(filterSlugInput(typed)).toBe(kept);
  });
});

describe("slug rule", () => {
  it.each([
    ["abc", true],
    ["my-server1", true],
    ["a".repeat(20), true],
    ["0-0", true],
    ["ab", false],
    ["a".repeat(21), false],
    ["-abc", false],
    ["abc-", false],
    ["ab_c", false],
    ["", false],
  ])("%j valid: %s", (slug, valid) => {
    expect(slugValid(slug)).toBe(valid);
  });

  it("sends the typed address trimmed and lower-cased", () => {
    expect(slugOf("  My-Server ")).toBe("my-server");
  });
});

describe("memory sent", () => {
  it.each([
    [null, 4096, 4096],
    [null, 6144, 6144],
    [8192, 4096, 8192],
    [1024, 6144, 1024],
  ])("choice %s with recommendation %s sends %s", (choice, recommended, sent) => {
    expect(memorySent(choice, recommended)).toBe(sent);
  });
});

describe("can send", () => {
  const ready = { mode: "new" as const, version: "1.21.4", accepted: true, name: "My world", slugText: "myworld" };
  it.each([
    ["everything given", ready, true],
    ["no version", { ...ready, version: "" }, false],
    ["licence not accepted", { ...ready, accepted: false }, false],
    ["blank name", { ...ready, name: "   " }, false],
    ["short address", { ...ready, slugText: "ab" }, false],
    ["install mode needs no name or address", { ...ready, mode: "install" as const, name: "", slugText: "" }, true],
    ["install mode still needs the licence", { ...ready, mode: "install" as const, accepted: false }, false],
  ])("%s", (_, state, expected) => {
    expect(canSend(state)).toBe(expected);
  });
});

describe("install stages", () => {
  it.each([
    ["prepare", ["current", "todo", "todo", "todo"]],
    ["java", ["done", "current", "todo", "todo"]],
    ["download", ["done", "done", "current", "todo"]],
    ["install", ["done", "done", "done", "current"]],
    ["unpack", ["todo", "todo", "todo", "todo"]],
  ])("stage %s", (stage, states) => {
    expect(stageStates(stage)).toEqual(states);
  });

  it.each([
    [0.5, "50%"],
    [0, "0%"],
    [0.996, "100%"],
    [null, null],
  ])("percent %s reads %s", (percent, text) => {
    expect(percentText(percent)).toBe(text);
  });
});
