import { afterEach, describe, expect, it } from "vitest";
import { createApi } from "../src/api";
import { Bridge, CONNECTION_LOST, defaultTransport } from "../src/bridge";
import { fakeHost, outcome, settle } from "./host";

describe("routing", () => {
  it("hands answers and events to the page in the order the host sent them", async () => {
    const host = fakeHost();
    const order: string[] = [];
    host.api.onState(() => order.push("state"));
    host.api.onLog((line) => order.push(`log ${line}`));
    await settle();
    host.api.getSnapshot().then(() => order.push("snapshot"));
    host.api.getLogs().then(() => order.push("logs"));
    const [snapshot, logs] = host.sent;
    // All in one task, as when several frames are read at once.
    host.event("log", "a");
    host.answer(snapshot?.id ?? 0, {});
    host.event("state", {});
    host.answer(logs?.id ?? 0, []);
    host.event("log", "b");
    await settle();
    expect(order).toEqual(["log a", "snapshot", "state", "logs", "log b"]);
  });

  it("numbers calls with distinct positive ids and matches answers by id, not by order", async () => {
    const host = fakeHost();
    const first = outcome(host.api.checkUpdate());
    const second = outcome(host.api.appVersion());
    const [a, b] = host.sent;
    expect(a?.id).toBeGreaterThan(0);
    expect(b?.id).not.toBe(a?.id);
    host.answer(b?.id ?? 0, "0.2.0");
    host.answer(a?.id ?? 0, "0.3.0");
    await settle();
    expect(first.value).toBe("0.3.0");
    expect(second.value).toBe("0.2.0");
  });
});

describe("every call settles exactly once", () => {
  it("ignores unknown ids, repeated answers and messages that are not JSON objects", async () => {
    const host = fakeHost();
    const call = outcome(host.api.getSettings());
    const { id } = host.last();
    host.answer(id + 100, "stray");
    for (const junk of ["not json", "[1,2]", "null", '"text"', '{"ok":true}', `{"id":"${id}","ok":true}`]) {
      host.deliver(junk);
    }
    await settle();
    expect(call.state).toBe("pending");
    host.answer(id, { name: "집" });
    host.refuse(id, "두 번째 답");
    await settle();
    expect(call).toEqual({ state: "resolved", value: { name: "집" } });
  });

  it("rejects every outstanding call with an Error when the connection ends, and later calls at once", async () => {
    const host = fakeHost();
    const core = outcome(host.api.startServer());
    const shell = outcome(host.api.pickPath("folder"));
    host.close(CONNECTION_LOST);
    await settle();
    for (const call of [core, shell]) {
      expect(call.state).toBe("rejected");
      expect(call.value).toBeInstanceOf(Error);
      expect((call.value as Error).message).toBe(CONNECTION_LOST);
    }
    const sentBefore = host.sent.length;
    const late = outcome(host.api.stopServer());
    await settle();
    expect(late.state).toBe("rejected");
    expect(late.value).toBeInstanceOf(Error);
    expect(host.sent.length).toBe(sentBefore);
  });

  it("rejects a call whose arguments cannot be sent, and keeps working", async () => {
    const host = fakeHost();
    const bad = outcome(host.bridge.invoke("send_command", { command: 1n }));
    await settle();
    expect(bad.state).toBe("rejected");
    expect(bad.value).toBeInstanceOf(Error);
    const good = outcome(host.api.getLogs());
    host.answer(host.last().id, []);
    await settle();
    expect(good).toEqual({ state: "resolved", value: [] });
  });
});

describe("desktop window transport", () => {
  afterEach(() => {
    delete window.webkit;
    delete window.__tarnwick;
  });

  it("posts each message as JSON text and takes answers and events through window.__tarnwick.receive", async () => {
    const posted: string[] = [];
    window.webkit = {
      messageHandlers: {
        tarnwick: {
          postMessage: (text: string) => {
            posted.push(text);
            return Promise.resolve(null);
          },
        },
      },
    };
    const api = createApi(new Bridge(defaultTransport));
    const states: unknown[] = [];
    api.onState((s) => states.push(s));
    const version = outcome(api.appVersion());
    await settle();
    expect(posted.map((t) => JSON.parse(t))).toEqual([{ id: 1, shell: "appVersion", args: {} }]);
    window.__tarnwick?.receive(JSON.stringify({ event: "state", payload: { session: "signedOut" } }));
    window.__tarnwick?.receive(JSON.stringify({ id: 1, ok: true, value: "0.2.0" }));
    await settle();
    expect(states).toEqual([{ session: "signedOut" }]);
    expect(version).toEqual({ state: "resolved", value: "0.2.0" });
  });

  it("fails a call whose post the window refuses", async () => {
    window.webkit = {
      messageHandlers: { tarnwick: { postMessage: () => Promise.reject(new Error("handler gone")) } },
    };
    const call = outcome(createApi(new Bridge(defaultTransport)).getSnapshot());
    await settle();
    expect(call.state).toBe("rejected");
    expect((call.value as Error).message).toBe("handler gone");
  });
});
