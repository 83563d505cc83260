// A loopback stand-in for the download services a Paper install reaches: the PaperMC download API and the
// Adoptium catalogue with a Java runtime archive holding the core tests' fake game server as bin/java.
// Serving the server jar can be held back, so a test can look at the install while it runs.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/** A .tar.gz of one top folder holding bin/java, as the catalogue's runtime archives are laid out. */
async function runtimeArchive(javaPath) {
  const work = await mkdtemp(join(tmpdir(), "tarnwick-e2e-jre-"));
  try {
    await mkdir(join(work, "jdk-21-jre", "bin"), { recursive: true });
    await copyFile(javaPath, join(work, "jdk-21-jre", "bin", "java"));
    await chmod(join(work, "jdk-21-jre", "bin", "java"), 0o755);
    execFileSync("tar", ["-czf", join(work, "jre.tar.gz"), "-C", work, "jdk-21-jre"]);
    return await readFile(join(work, "jre.tar.gz"));
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}

export async function startFakeDownloads({ javaPath, version = "1.21.4", build = 7 }) {
  const runtime = await runtimeArchive(javaPath);
  const jar = Buffer.from("not really a server jar, the fake java runs anything\n".repeat(2000));
  let release = () => {};
  let held = Promise.resolve();
  const requests = [];

  const send = (res, status, body, type = "application/json") => {
    const bytes =
      typeof body === "string" || Buffer.isBuffer(body) ? Buffer.from(body) : Buffer.from(JSON.stringify(body));
    res.writeHead(status, { "content-type": type, "content-length": bytes.length });
    res.end(bytes);
  };

  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    requests.push(path);
    const base = fakes.base;
    const paper = "/v3/projects/paper";
    if (path === paper)
      return send(res, 200, { project: { id: "paper", name: "Paper" }, versions: { 1.21: [version, "1.21.3"] } });
    if (path === `${paper}/versions/${version}`) {
      return send(res, 200, {
        version: {
          id: version,
          support: { status: "SUPPORTED" },
          java: { version: { minimum: 21 }, flags: { recommended: [] } },
        },
        builds: [build],
      });
    }
    if (path === `${paper}/versions/${version}/builds/latest`) {
      const name = `paper-${version}-${build}.jar`;
      return send(res, 200, {
        id: build,
        time: "2025-01-01T00:00:00Z",
        channel: "STABLE",
        commits: [],
        downloads: {
          "server:default": {
            name,
            checksums: { sha256: sha256(jar) },
            size: jar.length,
            url: `${base}/objects/${name}`,
          },
        },
      });
    }
    if (path.startsWith("/objects/paper-")) {
      await held;
      return send(res, 200, jar, "application/java-archive");
    }
    if (path === "/v3/assets/latest/21/hotspot") {
      return send(res, 200, [
        { binary: { package: { checksum: sha256(runtime), link: `${base}/objects/jre-21.tar.gz` } } },
      ]);
    }
    if (path === "/objects/jre-21.tar.gz") return send(res, 200, runtime, "application/gzip");
    send(res, 404, { message: "not found" });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

  const fakes = {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    /** Holds every server jar download until `release` is called. */
    holdJar() {
      held = new Promise((resolve) => {
        release = resolve;
      });
    },
    release: () => release(),
    /** The endpoints file's object for the test host: every download service at this fake. */
    endpoints() {
      return { mojang: fakes.base, paper: fakes.base, adoptium: fakes.base };
    },
    close: () =>
      new Promise((resolve) => {
        release();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
  return fakes;
}
