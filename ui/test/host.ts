// A scripted host behind a recording transport: the transport is the seam between the bridge and the world.
import { createApi } from "../src/api";
import { Bridge, type TransportLink } from "../src/bridge";

export type Sent = { id: number; cmd?: string; shell?: string; args: Record<string, unknown> };

export function fakeHost() {
  const sent: Sent[] = [];
  let link: TransportLink | null = null;
  const bridge = new Bridge((l) => {
    link = l;
    return {
      send(text) {
        sent.push(JSON.parse(text) as Sent);
        return undefined;
      },
    };
  });
  const deliver = (message: unknown) => {
    if (!link) throw new Error("nothing has been sent yet");
    link.receive(typeof message === "string" ? message : JSON.stringify(message));
  };
  return {
    bridge,
    api: createApi(bridge),
    sent,
    last: () => sent[sent.length - 1] as Sent,
    deliver,
    answer: (id: number, value: unknown) => deliver({ id, ok: true, value }),
    refuse: (id: number, error: unknown) => deliver({ id, ok: false, error }),
    event: (event: string, payload: unknown) => deliver({ event, payload }),
    close: (message = "gone") => link?.closed(new Error(message)),
  };
}

/** Lets every queued microtask and timer callback run. */
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** How a promise ended, without letting a rejection go unhandled. */
export function outcome<T>(promise: Promise<T>) {
  const result: { state: "pending" | "resolved" | "rejected"; value?: unknown } = { state: "pending" };
  promise.then(
    (value) => {
      result.state = "resolved";
      result.value = value;
    },
    (reason) => {
      result.state = "rejected";
      result.value = reason;
    },
  );
  return result;
}
