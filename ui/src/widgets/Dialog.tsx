import { X } from "lucide-react";
import { type KeyboardEvent, type ReactNode, useEffect, useRef, useSyncExternalStore } from "react";
import "./dialog.css";

// How many dialogs are open. The parts of the page behind a dialog read it to make themselves inert, so that
// neither the keyboard nor the pointer reaches them while a dialog is up.
let openDialogs = 0;
const watchers = new Set<() => void>();

function changeOpen(by: number) {
  openDialogs += by;
  for (const watcher of [...watchers]) watcher();
}

function watchOpen(watcher: () => void) {
  watchers.add(watcher);
  return () => {
    watchers.delete(watcher);
  };
}

/** Whether a dialog is open: what lies behind it must then be inert. */
export function useDialogOpen(): boolean {
  return useSyncExternalStore(
    watchOpen,
    () => openDialogs > 0,
    () => false,
  );
}

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

/** The elements inside `root` that Tab visits, in document order. */
export function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((e) => !e.closest("[inert], [hidden]"));
}

/**
 * Where Tab (or Shift+Tab) moves from `current` among `items` when focus must stay inside: past the last item
 * it wraps to the first and before the first to the last; from outside the items it enters at the edge. Null
 * when there is nothing to focus.
 */
export function nextFocus<T>(items: readonly T[], current: T | null, backwards: boolean): T | null {
  if (items.length === 0) return null;
  const at = current === null ? -1 : items.indexOf(current);
  if (at < 0) return (backwards ? items[items.length - 1] : items[0]) ?? null;
  const next = (at + (backwards ? -1 : 1) + items.length) % items.length;
  return items[next] ?? null;
}

export interface DialogProps {
  /** The dialog's name for assistive technology. */
  label: string;
  /** The heading shown at the top. */
  title: string;
  /**
   * While busy the dialog cannot be closed (no close button; Escape and the backdrop do nothing), so the user
   * always sees how the work ends.
   */
  busy?: boolean;
  onClose: () => void;
  children: ReactNode;
}

/**
 * A modal dialog over the whole window: the backdrop, the box with its heading and close button, Escape, and the
 * focus kept inside for as long as it is open (Tab and Shift+Tab cycle through its controls). The page behind it
 * is inert meanwhile (see `useDialogOpen`). Focus returns to where it was when the dialog closes.
 */
export function Dialog({ label, title, busy = false, onClose, children }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const close = () => {
    if (!busyRef.current) onCloseRef.current();
  };

  useEffect(() => {
    changeOpen(1);
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const el = box.current;
    // A control that asked for focus on its own (autoFocus) keeps it; otherwise the first control gets it.
    if (el && !el.contains(document.activeElement)) (focusables(el)[0] ?? el).focus();
    return () => {
      changeOpen(-1);
      if (before?.isConnected) before.focus();
    };
  }, []);

  // Escape counts from anywhere in the window, as the dialog is the only thing the user can act on; Tab from
  // outside it (the focus fell to the document) comes back into it.
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      const el = box.current;
      if (!el?.isConnected || el.closest("[hidden]")) return;
      if (event.key === "Escape") {
        event.preventDefault();
        if (!busyRef.current) onCloseRef.current();
      } else if (event.key === "Tab" && !el.contains(document.activeElement)) {
        event.preventDefault();
        (focusables(el)[0] ?? el).focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // When the content changes under the focus (the form giving way to the progress view), the focus would fall
  // to the document; it stays in the dialog instead.
  // biome-ignore lint/correctness/useExhaustiveDependencies: a change of busy is what replaces the content
  useEffect(() => {
    const el = box.current;
    if (el && !el.contains(document.activeElement)) (focusables(el)[0] ?? el).focus();
  }, [busy]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Tab" || !box.current) return;
    event.preventDefault();
    const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    nextFocus(focusables(box.current), active, event.shiftKey)?.focus();
  };

  return (
    // A press on the backdrop is a pointer shortcut for the close button and Escape, which keyboards have.
    // biome-ignore lint/a11y/noStaticElementInteractions: see above
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target !== event.currentTarget) return;
        // The press does not take the focus out of the dialog.
        event.preventDefault();
        close();
      }}
    >
      <div
        ref={box}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-label={label}
        aria-busy={busy || undefined}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div className="dialog-head">
          <h2 className="dialog-title">{title}</h2>
          {!busy && (
            <button type="button" className="icon-button" aria-label="닫기" onClick={close}>
              <X size={16} aria-hidden="true" />
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}
