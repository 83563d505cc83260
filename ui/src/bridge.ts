// The page's end of the message stream to its host (the desktop window or the test host): calls with ids,
// their answers, and the core's events, all in one ordered stream, over whichever transport the page has.

export type EventName = "state" | "log" | "progress";

/** What a transport hands the host's messages to. */
export interface TransportLink {
  /** One host message, as its JSON text. */
  receive(text: string): void;
  /** The connection has ended; nothing more arrives. */
  closed(error: Error): void;
}

/** Carries page messages to the host. */
export interface Transport {
  /**
   * Sends one message text. Throwing, or answering a promise that rejects, means the host did not take the
   * message, and the call it carried fails.
   */
  send(text: string): PromiseLike<unknown> | undefined;
}

export type TransportFactory = (link: TransportLink) => Transport;

/** Shown when the connection to the host has gone; every call still waiting fails with it. */
export const CONNECTION_LOST = "앱과의 연결이 끊어졌어요";

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
  shell: boolean;
}

type Listener = { callback: (payload: unknown) => void };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(typeof value === "string" ? value : CONNECTION_LOST);
}

export class Bridge {
  readonly #connect: TransportFactory;
  #transport: Transport | null = null;
  #nextId = 1;
  readonly #pending = new Map<number, Pending>();
  readonly #listeners = new Map<string, Set<Listener>>();
  #closed: Error | null = null;

  /** The transport is made on first use, so that loading the module opens no connection. */
  constructor(connect: TransportFactory) {
    this.#connect = connect;
  }

  /** Calls a core command. A failure rejects with the core's message text. */
  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return this.#call({ cmd, args }, false);
  }

  /** Calls a facility of the shell. A failure rejects with an Error. */
  shell(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return this.#call({ shell: name, args }, true);
  }

  /**
   * Registers a listener for an event. Registration completes later (the connection is made first); the
   * promise then yields the function that removes the listener.
   */
  listen(event: EventName, callback: (payload: unknown) => void): Promise<() => void> {
    return Promise.resolve().then(() => {
      this.#link();
      let set = this.#listeners.get(event);
      if (!set) {
        set = new Set();
        this.#listeners.set(event, set);
      }
      const listener: Listener = { callback };
      set.add(listener);
      return () => {
        set.delete(listener);
      };
    });
  }

  #link(): Transport {
    if (!this.#transport) {
      this.#transport = this.#connect({
        receive: (text) => this.#receive(text),
        closed: (error) => this.#close(error),
      });
    }
    return this.#transport;
  }

  #call(message: Record<string, unknown>, shell: boolean): Promise<unknown> {
    return new Promise((resolve, reject) => {
      if (this.#closed) {
        reject(new Error(this.#closed.message));
        return;
      }
      const id = this.#nextId++;
      this.#pending.set(id, { resolve, reject, shell });
      const fail = (reason: unknown) => {
        if (this.#pending.delete(id)) reject(asError(reason));
      };
      try {
        const sent = this.#link().send(JSON.stringify({ id, ...message }));
        if (sent && typeof sent.then === "function") sent.then(undefined, fail);
      } catch (error) {
        fail(error);
      }
    });
  }

  #receive(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!isRecord(message)) return;

    if (typeof message.event === "string") {
      const set = this.#listeners.get(message.event);
      if (!set || set.size === 0) return;
      const payload = message.payload;
      // Answers settle their promises as microtasks; events go through the same queue so that the page sees
      // both in the order the host sent them, even when several messages arrive in one task.
      queueMicrotask(() => {
        for (const listener of [...set]) {
          if (!set.has(listener)) continue;
          try {
            listener.callback(payload);
          } catch (error) {
            reportError(error);
          }
        }
      });
      return;
    }

    if (typeof message.id !== "number") return;
    const pending = this.#pending.get(message.id);
    if (!pending) return;
    this.#pending.delete(message.id);
    if (message.ok === true) {
      pending.resolve(message.value ?? null);
    } else if (pending.shell) {
      pending.reject(new Error(typeof message.error === "string" ? message.error : String(message.error)));
    } else {
      pending.reject(message.error);
    }
  }

  #close(error: Error): void {
    if (this.#closed) return;
    this.#closed = error;
    const waiting = [...this.#pending.values()];
    this.#pending.clear();
    for (const pending of waiting) pending.reject(new Error(error.message));
  }
}

function reportError(error: unknown): void {
  if (typeof globalThis.reportError === "function") globalThis.reportError(error);
  else console.error(error);
}

interface MessageHandler {
  postMessage(text: string): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __tarnwick?: { receive(text: string): void };
  }
}

/** The desktop window: messages go out through the script message handler and come back through `receive`. */
export function webkitTransport(handler: MessageHandler, link: TransportLink): Transport {
  window.__tarnwick = Object.freeze({
    receive(text: string) {
      if (typeof text === "string") link.receive(text);
    },
  });
  return {
    send(text) {
      // The handler answers each post with a promise; the real answer arrives through `receive`, so only a
      // refusal of the post matters here.
      const posted = handler.postMessage(text);
      if (posted && typeof (posted as PromiseLike<unknown>).then === "function") {
        return posted as PromiseLike<unknown>;
      }
      return undefined;
    },
  };
}

/** The address of the test host's bridge socket: the page's own origin, with the token from the page address. */
export function bridgeUrl(location: Pick<Location, "protocol" | "host" | "search">): string {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const token = new URLSearchParams(location.search).get("token") ?? "";
  return `${scheme}//${location.host}/bridge?token=${encodeURIComponent(token)}`;
}

/** The test host: one WebSocket, one text frame per message. Messages sent before it opens wait for it. */
export function socketTransport(url: string, link: TransportLink, Socket: typeof WebSocket = WebSocket): Transport {
  const socket = new Socket(url);
  const waiting: string[] = [];
  let open = false;
  let closed = false;
  socket.addEventListener("open", () => {
    open = true;
    for (const text of waiting.splice(0)) socket.send(text);
  });
  socket.addEventListener("message", (event: MessageEvent) => {
    if (typeof event.data === "string") link.receive(event.data);
  });
  // An error is always followed by "close", which settles everything; handling it here keeps it from being
  // reported as unhandled.
  socket.addEventListener("error", () => {});
  socket.addEventListener("close", () => {
    closed = true;
    waiting.length = 0;
    link.closed(new Error(CONNECTION_LOST));
  });
  return {
    send(text) {
      if (closed) throw new Error(CONNECTION_LOST);
      if (open) socket.send(text);
      else waiting.push(text);
      return undefined;
    },
  };
}

/** The desktop window's handler when the page runs there, else the test host's socket. */
export function defaultTransport(link: TransportLink): Transport {
  const handler = window.webkit?.messageHandlers?.tarnwick;
  if (handler) return webkitTransport(handler, link);
  return socketTransport(bridgeUrl(window.location), link);
}
