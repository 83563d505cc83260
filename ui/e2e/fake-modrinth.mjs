// A loopback stand-in for the Modrinth catalogue: search, a project's versions and the files on its content
// delivery prefix, plus a plain address serving a resource pack. It records every request.
import { createHash } from "node:crypto";
import { createServer } from "node:http";

const sha = (kind, bytes) => createHash(kind).update(bytes).digest("hex");

/** Projects: { id, title, description?, author?, downloads?, fileName, bytes }. */
export async function startFakeModrinth(projects = []) {
  const requests = [];
  const byId = new Map(projects.map((p) => [p.id, p]));
  const pack = Buffer.from("PK fake resource pack");
  let base = "";

  const send = (res, status, value, type = "application/json") => {
    const body = Buffer.isBuffer(value) ? value : Buffer.from(JSON.stringify(value));
    res.writeHead(status, { "content-type": type, "content-length": body.length });
    res.end(body);
  };

  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://modrinth");
    requests.push({ path: url.pathname, query: Object.fromEntries(url.searchParams) });
    if (url.pathname === "/v2/search") {
      const query = (url.searchParams.get("query") ?? "").toLowerCase();
      const hits = projects
        .filter((p) => query === "" || p.title.toLowerCase().includes(query))
        .map((p) => ({
          project_id: p.id,
          title: p.title,
          description: p.description ?? `${p.title} 설명`,
          icon_url: null,
          downloads: p.downloads ?? 15000,
          author: p.author ?? "someone",
        }));
      return send(res, 200, { hits, total_hits: hits.length });
    }
    const versions = /^\/v2\/project\/([\w-]+)\/version$/.exec(url.pathname);
    if (versions) {
      const p = byId.get(versions[1]);
      if (!p) return send(res, 404, { error: "not_found" });
      const file = {
        url: `${base}/cdn/data/${p.id}/${p.fileName}`,
        filename: p.fileName,
        primary: true,
        hashes: { sha1: sha("sha1", p.bytes), sha512: sha("sha512", p.bytes) },
      };
      return send(res, 200, [{ files: [file] }]);
    }
    const file = /^\/cdn\/data\/([\w-]+)\/(.+)$/.exec(url.pathname);
    if (file && byId.has(file[1])) return send(res, 200, byId.get(file[1]).bytes, "application/java-archive");
    if (url.pathname === "/packs/pack.zip") return send(res, 200, pack, "application/zip");
    return send(res, 404, { error: "not_found" });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    requests,
    searches: () => requests.filter((r) => r.path === "/v2/search"),
    endpoints: () => ({ modrinthApi: `${base}/v2`, modrinthCdn: `${base}/cdn` }),
    packUrl: () => `${base}/packs/pack.zip`,
    packSha1: () => sha("sha1", pack),
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
