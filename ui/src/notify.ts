// Short notices (toasts) that any screen can raise. The root shows one at a time: a new notice replaces the one
// on view and starts its own timer.
import { errorText } from "./api";

export type ToastKind = "info" | "error";

export interface Toast {
  /** The time the notice was raised, in milliseconds; also tells two equal messages apart. */
  id: number;
  message: string;
  kind: ToastKind;
}

/** How long a notice stays on view: errors longer, so they can be read. */
export function toastDuration(kind: ToastKind): number {
  return kind === "error" ? 4500 : 2200;
}

type Listener = (toast: Toast) => void;

let listener: Listener | null = null;
let lastId = 0;

/** Shows a notice; "info" unless told otherwise. Without a root listening, the notice is dropped. */
export function notify(message: string, kind: ToastKind = "info"): void {
  // Two notices raised in the same millisecond still get distinct ids, so the second restarts the timer.
  const now = Date.now();
  lastId = now > lastId ? now : lastId + 1;
  listener?.({ id: lastId, message, kind });
}

/** Shows a failure as an "error" notice, in the words `errorText` gives it. */
export function notifyFailure(failure: unknown): void {
  notify(errorText(failure), "error");
}

/** Starts a request without waiting for it; its failure, if any, shows as an "error" notice. */
export function fire(request: Promise<unknown>): void {
  request.catch(notifyFailure);
}

/** The root registers here to receive notices; the answer ends the registration. */
export function listenToasts(next: Listener): () => void {
  listener = next;
  return () => {
    if (listener === next) listener = null;
  };
}
