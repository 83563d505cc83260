import { afterEach, beforeEach } from "vitest";
import { listenToasts, type Toast } from "../src/notify";
import { unmount } from "./screen";
import { shell } from "./shell";

// Each test starts with a fresh shell and no notices, and ends with the screen unmounted. The returned list
// holds the notices shown during the current test.
export function screenTestSetup(): Toast[] {
  const toasts: Toast[] = [];
  let endToasts = () => {};
  beforeEach(() => {
    shell.reset();
    toasts.length = 0;
    endToasts = listenToasts((t) => toasts.push(t));
  });
  afterEach(() => {
    unmount();
    endToasts();
  });
  return toasts;
}
