// @vitest-environment node
// The socket transport against a real loopback socket server. It runs outside jsdom: jsdom's socket mixes two
// event implementations and fails on open, so the page's code is given the `ws` client, which speaks the same
// browser socket interface (open, message with text data, close).
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, it } from "vitest";
import { WebSocket as ClientSocket, type WebSocket as ServerSocket, WebSocketServer } from "ws";
import { createApi } from "../src/api";
import { Bridge, bridgeUrl, CONNECTION_LOST, socketTransport } from "../src/bridge";

const connect = (url: string) =>
  new Bridge((link) => socketTransport(url, link, ClientSocket as unknown as typeof WebSocket));

describe("test host transport", () => {
  let server: WebSocketServer | null = null;
  afterEach(async () => {
    for (const client of server?.clients ?? []) client.terminate();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve(null)));
    server = null;
  });

  /** A loopback socket server that answers as the test host would and records what it received. */
  async function loopbackHost(onMessage: (socket: ServerSocket, message: Record<string, unknown>) => void) {
    const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    server = wss;
    const requests: string[] = [];
    wss.on("connection", (socket, request) => {
      requests.push(request.url ?? "");
      socket.on("message", (data) => onMessage(socket, JSON.parse(String(data))));
    });
    await new Promise((resolve) => wss.once("listening", resolve));
    const { port } = wss.address() as AddressInfo;
    return { port, requests };
  }

  it.each([
    [{ protocol: "http:", host: "127.0.0.1:4000", search: "?token=abc" }, "ws://127.0.0.1:4000/bridge?token=abc"],
    [{ protocol: "https:", host: "h.test", search: "?x=1&token=a%20b%26c" }, "wss://h.test/bridge?token=a%20b%26c"],
    [{ protocol: "http:", host: "127.0.0.1:4000", search: "" }, "ws://127.0.0.1:4000/bridge?token="],
  ])("the socket address of %o is %s", (location, url) => {
    expect(bridgeUrl(location)).toBe(url);
  });

  it("holds calls made before the socket opens, then answers them over the socket", async () => {
    const host = await loopbackHost((socket, message) => {
      socket.send(JSON.stringify({ event: "log", payload: `got ${String(message.cmd)}` }));
      socket.send(JSON.stringify({ id: message.id, ok: true, value: message.cmd }));
    });
    const url = bridgeUrl({ protocol: "http:", host: `127.0.0.1:${host.port}`, search: "?token=t%201" });
    const api = createApi(connect(url));
    const lines: string[] = [];
    api.onLog((line) => lines.push(line));
    // Sent while the socket is still connecting.
    const results = await Promise.all([api.getSnapshot(), api.getLogs()]);
    expect(results).toEqual(["get_snapshot", "get_logs"]);
    expect(lines).toEqual(["got get_snapshot", "got get_logs"]);
    expect(host.requests).toEqual(["/bridge?token=t%201"]);
    // And once it is open, calls go straight out.
    await expect(api.getSettings()).resolves.toBe("get_settings");
  });

  it("rejects outstanding calls with an Error when the host closes the socket", async () => {
    const host = await loopbackHost((socket) => socket.close());
    const url = `ws://127.0.0.1:${host.port}/bridge?token=t`;
    const api = createApi(connect(url));
    await expect(api.startServer()).rejects.toThrow(CONNECTION_LOST);
    await expect(api.getSnapshot()).rejects.toBeInstanceOf(Error);
  });

  it("rejects calls when the socket cannot connect at all", async () => {
    const host = await loopbackHost(() => {});
    const url = `ws://127.0.0.1:${host.port}/bridge?token=t`;
    await new Promise((resolve) => server?.close(resolve));
    server = null;
    const api = createApi(connect(url));
    await expect(api.getSnapshot()).rejects.toThrow(CONNECTION_LOST);
  });
});
