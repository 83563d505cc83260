// A fake desktop shell for screen tests: it stands where the window's script message handler stands, so the
// page's real `api` and bridge carry every call, and the test answers calls and sends events as the core would.
// Import this before anything that imports the page's modules.
import { act } from "react";

export interface Call {
  id: number;
  cmd?: string;
  shell?: string;
  args: Record<string, unknown>;
}

const sent: Call[] = [];

window.webkit = {
  messageHandlers: {
    tarnwick: {
      postMessage(text: string) {
        sent.push(JSON.parse(text) as Call);
        return undefined;
      },
    },
  },
};

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** Hands one host message to the page and lets React finish what it started, promise callbacks included. */
async function deliver(message: unknown) {
  const receive = window.__tarnwick?.receive;
  if (!receive) throw new Error("the page has not connected yet");
  await act(async () => receive(JSON.stringify(message)));
}

export const shell = {
  sent,
  /** The calls of one command or shell facility, oldest first. */
  calls(name: string): Call[] {
    return sent.filter((c) => c.cmd === name || c.shell === name);
  },
  /** The newest call of a command or facility. */
  last(name: string): Call {
    const call = this.calls(name).at(-1);
    if (!call) throw new Error(`no call of ${name}`);
    return call;
  },
  answer(call: Call, value: unknown = null) {
    return deliver({ id: call.id, ok: true, value });
  },
  refuse(call: Call, error: string) {
    return deliver({ id: call.id, ok: false, error });
  },
  event(event: "state" | "log" | "progress", payload: unknown) {
    return deliver({ event, payload });
  },
  reset() {
    sent.length = 0;
  },
};
