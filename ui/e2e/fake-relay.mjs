// A loopback stand-in for the relay service's HTTP API, scripted by each browser test: accounts with their
// approval state, sessions, the relay's configuration and the account's server records. It records every
// request so a test can check what the core sent.
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";

export const WRONG_LOGIN = "아이디 또는 비밀번호가 맞지 않아요";
export const NAME_TAKEN = "이미 쓰고 있는 아이디예요";
export const NOT_SIGNED_IN = "로그인이 필요해요";

export async function startFakeRelay() {
  const users = new Map(); // username → { id, username, password, status, isAdmin, maxServers, servers: [] }
  const sessions = new Map(); // token → username
  const requests = [];
  let nextId = 1;
  let nextServerId = 100;
  let down = false;

  const userRecord = (u) => ({
    id: u.id,
    username: u.username,
    status: u.status,
    isAdmin: u.isAdmin,
    maxServers: u.maxServers,
  });

  const relay = {
    requests,
    /** The texts of the relay's refusals; a test may replace them. */
    messages: { wrongLogin: WRONG_LOGIN, nameTaken: NAME_TAKEN },
    /** Adds an account; a token given here is a session the data folder's account.json can hold. */
    addUser(username, password, { status = "approved", isAdmin = false, maxServers = 3, token } = {}) {
      const user = { id: nextId++, username, password, status, isAdmin, maxServers, servers: [] };
      users.set(username, user);
      if (token) sessions.set(token, username);
      return user;
    },
    user: (username) => users.get(username),
    setStatus(username, status) {
      const user = users.get(username);
      if (!user) throw new Error(`no user ${username}`);
      user.status = status;
    },
    /** While down, every connection is dropped before a reply, as an unreachable relay would do. */
    setDown(value) {
      down = value;
    },
    requestsTo: (method, path) => requests.filter((r) => r.method === method && r.path === path),
    base: "",
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };

  const send = (res, status, value) => {
    const body = JSON.stringify(value);
    res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
    res.end(body);
  };

  const session = (req) => {
    const header = req.headers.authorization ?? "";
    const token = header.startsWith("Bearer ") ? header.slice(7) : "";
    const name = sessions.get(token);
    return name ? users.get(name) : undefined;
  };

  const newSession = (user) => {
    const token = randomBytes(16).toString("hex");
    sessions.set(token, user.username);
    return { token, user: userRecord(user) };
  };

  const route = (req, res, body) => {
    const { method } = req;
    const path = new URL(req.url, "http://relay").pathname;
    if (method === "POST" && path === "/api/signup") {
      if (users.has(body.username)) return send(res, 409, { message: relay.messages.nameTaken });
      const user = relay.addUser(body.username, body.password, { status: "pending" });
      return send(res, 200, newSession(user));
    }
    if (method === "POST" && path === "/api/login") {
      const user = users.get(body.username);
      if (!user || user.password !== body.password) return send(res, 401, { message: relay.messages.wrongLogin });
      return send(res, 200, newSession(user));
    }
    if (method === "GET" && path === "/api/config") {
      return send(res, 200, { domain: "relay.test", tunnelHost: "127.0.0.1", tunnelPort: 1 });
    }
    const user = session(req);
    if (method === "POST" && path === "/api/logout") {
      const header = req.headers.authorization ?? "";
      sessions.delete(header.slice(7));
      return send(res, 200, {});
    }
    if (!user) return send(res, 401, { message: NOT_SIGNED_IN });
    if (method === "GET" && path === "/api/me") return send(res, 200, userRecord(user));
    if (method === "POST" && path === "/api/password") {
      if (user.password !== body.current) return send(res, 400, { message: WRONG_LOGIN });
      user.password = body.new;
      return send(res, 200, newSession(user));
    }
    if (method === "GET" && path === "/api/servers") return send(res, 200, user.servers);
    if (method === "POST" && path === "/api/servers") {
      const record = {
        id: nextServerId++,
        slug: body.slug,
        name: body.name,
        icon: body.icon ?? "",
        address: `${body.slug}.relay.test`,
      };
      user.servers.push(record);
      return send(res, 200, record);
    }
    const serverPath = /^\/api\/servers\/(-?\d+)$/.exec(path);
    if (serverPath) {
      const index = user.servers.findIndex((s) => s.id === Number(serverPath[1]));
      if (index < 0) return send(res, 404, { message: "서버를 찾을 수 없어요" });
      if (method === "DELETE") {
        user.servers.splice(index, 1);
        return send(res, 200, {});
      }
      if (method === "PATCH") {
        const record = user.servers[index];
        if (typeof body.name === "string") record.name = body.name;
        if (typeof body.icon === "string") record.icon = body.icon;
        return send(res, 200, record);
      }
    }
    if (path.startsWith("/api/admin/")) {
      if (!user.isAdmin) return send(res, 403, { message: "관리자만 할 수 있어요" });
      if (method === "GET" && path === "/api/admin/users") {
        return send(
          res,
          200,
          [...users.values()].map((u) => ({
            ...userRecord(u),
            createdAt: 1700000000,
            servers: u.servers.map((s) => s.slug),
          })),
        );
      }
      const admin = /^\/api\/admin\/users\/(-?\d+)\/(status|password)$/.exec(path);
      const target = admin && [...users.values()].find((u) => u.id === Number(admin[1]));
      if (!target) return send(res, 404, { message: "사용자를 찾을 수 없어요" });
      if (admin[2] === "status") target.status = body.status;
      else target.password = body.password;
      return send(res, 200, {});
    }
    return send(res, 404, { message: "없는 주소예요" });
  };

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      let body = {};
      try {
        body = text ? JSON.parse(text) : {};
      } catch {
        body = {};
      }
      const path = new URL(req.url, "http://relay").pathname;
      requests.push({ method: req.method, path, headers: req.headers, body });
      if (down) {
        req.socket.destroy();
        return;
      }
      route(req, res, body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  relay.base = `http://127.0.0.1:${server.address().port}`;
  return relay;
}
