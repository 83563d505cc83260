// Mounts a screen into the document for a test and drives it the way a user would.
import { act, createElement, type FunctionComponent } from "react";
import { createRoot, type Root } from "react-dom/client";

let mounted: { root: Root; host: HTMLElement } | null = null;

export async function mount<P extends object>(component: FunctionComponent<P>, props: P): Promise<HTMLElement> {
  unmount();
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => root.render(createElement(component, props)));
  mounted = { root, host };
  return host;
}

/** Renders the mounted screen again with new properties, as its parent would after a new snapshot. */
export async function rerender<P extends object>(component: FunctionComponent<P>, props: P): Promise<void> {
  if (!mounted) throw new Error("nothing mounted");
  const { root } = mounted;
  await act(async () => root.render(createElement(component, props)));
}

export function unmount() {
  if (!mounted) return;
  const { root, host } = mounted;
  act(() => root.unmount());
  host.remove();
  mounted = null;
}

export async function click(element: Element | null) {
  if (!element) throw new Error("nothing to click");
  await act(async () => {
    element.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    (element as HTMLElement).click();
  });
}

/** Sets an input's value as typing or pasting would, so React sees the change. */
export async function type(element: Element | null, value: string) {
  if (!(element instanceof HTMLInputElement || element instanceof HTMLSelectElement)) {
    throw new Error("not an input or select");
  }
  const proto = element instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLSelectElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  await act(async () => {
    setter?.call(element, value);
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

export async function key(target: EventTarget, name: string) {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
  });
}

/** The element with a text, among those a selector picks. */
export function byText(root: ParentNode, selector: string, text: string): HTMLElement | null {
  return Array.from(root.querySelectorAll<HTMLElement>(selector)).find((el) => el.textContent?.trim() === text) ?? null;
}
