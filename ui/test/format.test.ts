import { describe, expect, it } from "vitest";
import {
  avatarLetter,
  formatCount,
  formatGb,
  formatSize,
  iconLetters,
  isModLoader,
  kindInfo,
  logTone,
  memoryRange,
  nameHue,
  parseIcon,
} from "../src/format";
import { memoryFill } from "../src/widgets/MemorySlider";

describe("icon values", () => {
  it.each([
    ["flame:orange", { shape: "flame", color: "orange" }],
    ["tree:gray", { shape: "tree", color: "gray" }],
    ["zap:blue:extra", { shape: "zap", color: "blue" }],
    ["flame:black", null],
    ["dragon:red", null],
    ["flame", null],
    ["flame:", null],
    [":orange", null],
    ["", null],
    ["toString:constructor", null],
    ["flame:toString", null],
  ])("%j parses as %j", (value, expected) => {
    expect(parseIcon(value)).toEqual(expected);
  });

  it.each([
    ["  My Server ", "My"],
    ["A", "A"],
    ["내 서버", "내서"],
    ["😀😁x", "😀😁"],
    ["", ""],
  ])("letters of %j are %j", (name, letters) => {
    expect(iconLetters(name)).toBe(letters);
  });
});

describe("kinds", () => {
  it("falls back to Paper for unknown or missing kinds and knows the mod loaders", () => {
    expect(kindInfo("fabric").label).toBe("Fabric");
    expect(kindInfo("quilt").id).toBe("paper");
    expect(kindInfo(null).id).toBe("paper");
    expect(kindInfo("vanilla").addon).toBeNull();
    expect(["paper", "purpur", "vanilla", "fabric", "neoforge", "forge"].map(isModLoader)).toEqual([
      false,
      false,
      false,
      true,
      true,
      true,
    ]);
  });
});

describe("memory", () => {
  it.each([
    [16384, false, { min: 1024, max: 13312, recommended: 4096 }],
    [16384, true, { min: 1024, max: 13312, recommended: 6144 }],
    [4096, false, { min: 1024, max: 2048, recommended: 2048 }],
    [4096, true, { min: 1024, max: 2048, recommended: 2048 }],
    [65536, false, { min: 1024, max: 32768, recommended: 4096 }],
    [2000, false, { min: 1024, max: 2048, recommended: 2048 }],
    [8000, false, { min: 1024, max: 4608, recommended: 4096 }],
  ])("range of %i MB (mod loader %s)", (total, mods, range) => {
    expect(memoryRange(total, mods)).toEqual(range);
  });

  it.each([
    [4096, "4GB"],
    [4608, "4.5GB"],
    [1024, "1GB"],
    [1536, "1.5GB"],
  ])("%i MB reads %s", (mb, label) => {
    expect(formatGb(mb)).toBe(label);
  });

  it("stretches the slider to a value above its maximum and fills nothing on an empty range", () => {
    expect(memoryFill(8192, 1024, 6144)).toEqual({ top: 8192, fill: 100 });
    expect(memoryFill(1024, 1024, 1024)).toEqual({ top: 1024, fill: 0 });
    expect(memoryFill(3072, 1024, 5120).fill).toBe(50);
  });
});

describe("sizes and counts", () => {
  it.each([
    [0, "1KB"],
    [1536, "2KB"],
    [1048575, "1024KB"],
    [1048576, "1.0MB"],
    [5 * 1048576 + 524288, "5.5MB"],
    [1073741824, "1.0GB"],
  ])("formatSize(%i) is %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [0, "0"],
    [9999, "9,999"],
    [10000, "1.0만"],
    [15000, "1.5만"],
    [999999, "100.0만"],
    [1500000, "150만"],
    [99999999, "10000만"],
    [100000000, "1.0억"],
    [250000000, "2.5억"],
  ])("formatCount(%i) is %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});

describe("log tones", () => {
  it.each([
    ["[Tarnwick] 서버를 켜는 중…", "brand"],
    ["[Tarnwick] ERROR in launcher", "brand"],
    ["> say hi", "input"],
    ["[12:00:00 ERROR]: boom", "error"],
    ["[main/SEVERE] x", "error"],
    ["FATAL: out of memory", "error"],
    ["[12:00:00 WARN]: careful", "warn"],
    ["WARNING: old java", "warn"],
    ["player WARNED by admin, 2 ERRORS counted", "plain"],
    ["[12:00:00 INFO]: Done (3.1s)!", "plain"],
    [">no space", "plain"],
  ])("%j is %s", (line, tone) => {
    expect(logTone(line)).toBe(tone);
  });
});

describe("players", () => {
  it("gives a name the same hue every time, within 0..359", () => {
    expect(nameHue("Steve")).toBe(nameHue("Steve"));
    expect(nameHue("")).toBe(0);
    // a = 97: (0 * 31 + 97) % 360, then (97 * 31 + 98) % 360 for "ab".
    expect(nameHue("a")).toBe(97);
    expect(nameHue("ab")).toBe((97 * 31 + 98) % 360);
    for (const name of ["x", "Notch", "가나다라", "zzzzzzzzzzzzzzzzzzzz"]) {
      const hue = nameHue(name);
      expect(hue).toBeGreaterThanOrEqual(0);
      expect(hue).toBeLessThan(360);
    }
  });

  it.each([
    ["steve", "S"],
    ["_steve", "S"],
    ["._.alex", "A"],
    ["___", "?"],
    ["", "?"],
    ["9lives", "9"],
  ])("avatar of %j shows %s", (name, letter) => {
    expect(avatarLetter(name)).toBe(letter);
  });
});
