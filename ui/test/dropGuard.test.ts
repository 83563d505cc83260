import { describe, expect, it } from "vitest";
import { guardDrops } from "../src/dropGuard";

describe("dropping a file on the window", () => {
  it("is refused while the guard holds, so the view never opens the file", () => {
    const lift = guardDrops(window);
    for (const type of ["dragover", "drop"]) {
      const event = new Event(type, { cancelable: true });
      window.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
    }
    lift();
    const after = new Event("drop", { cancelable: true });
    window.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
  });
});
