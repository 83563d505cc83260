// Browser tests: Debian's chromium, driven by playwright-core, against the test host running the real core,
// whose relay base points at a loopback fake relay scripted per test. Prints a closing "N passed, N failed".
//
//   node e2e/run.mjs [part of a test name]
//
// TARNWICK_TESTHOST names the test host (default ../build/dev/tools/testhost/tarnwick-testhost from ui/);
// CHROMIUM names the browser (default /usr/bin/chromium). The test host embeds ui/dist-test when it is built, so
// run `npm run build` and rebuild the test host before this.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startFakeRelay, WRONG_LOGIN } from "./fake-relay.mjs";
import { registerFrameTests } from "./frame.mjs";
import { registerScreenTests } from "./screens.mjs";
import { registerTabTests } from "./tabs.mjs";

const uiDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const hostPath = resolve(uiDir, process.env.TARNWICK_TESTHOST ?? "../build/dev/tools/testhost/tarnwick-testhost");
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
// How long a wait goes on before the test calls it a hang: far longer than the page needs on a loaded machine, as
// in the core's tests (TARNWICK_TEST_HANG_GUARD_SECONDS sets it there and here).
const HANG_GUARD_MS = 1000 * (Number(process.env.TARNWICK_TEST_HANG_GUARD_SECONDS) || 60);
const WAIT = { timeout: HANG_GUARD_MS };

// Chromium on a closed network: nothing of its own may reach out, and nothing may wait for a first-run screen.
const chromiumArgs = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-default-apps",
  "--disable-sync",
  "--disable-extensions",
  "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
  "--metrics-recording-only",
  "--no-default-browser-check",
  "--no-first-run",
  "--no-pings",
  "--password-store=basic",
  "--use-mock-keychain",
];
if (process.getuid?.() === 0) chromiumArgs.push("--no-sandbox");

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// The test host

async function startHost({ apiBase, account, prepare, endpoints }) {
  const dataDir = await mkdtemp(join(tmpdir(), "tarnwick-e2e-data-"));
  if (account) await writeFile(join(dataDir, "account.json"), JSON.stringify(account));
  // Files a test needs in the data folder before the core starts (installed servers, a Java runtime).
  await prepare?.(dataDir);
  const token = randomBytes(12).toString("hex");
  const args = ["--data-dir", dataDir, "--port", "0", "--token", token];
  if (endpoints) {
    const file = join(dataDir, "endpoints.json");
    await writeFile(file, JSON.stringify(endpoints));
    args.push("--endpoints", file);
  }
  const child = spawn(hostPath, args, {
    env: { ...process.env, TARNWICK_API_BASE: apiBase },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const origin = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      const match = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected first line from the test host: ${line}`));
    });
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the test host ended (${code}): ${stderr}`)));
  });
  return {
    pageUrl: `${origin}/?token=${token}`,
    token,
    async invoke(cmd, args = {}) {
      const reply = await fetch(`${origin}/invoke`, {
        method: "POST",
        headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
      const body = await reply.json();
      if (!body.ok) throw new Error(body.error);
      return body.value;
    },
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
      await rm(dataDir, { recursive: true, force: true });
    },
    stderr: () => stderr,
  };
}

/** Runs a test with its own relay, test host and browser profile, and tears all three down afterwards. */
async function scene({ apiBase, account, clock = false, relaySetup, prepare, endpoints }, body) {
  const relay = await startFakeRelay();
  relaySetup?.(relay);
  const host = await startHost({ apiBase: apiBase ?? relay.base, account, prepare, endpoints });
  const profile = await mkdtemp(join(tmpdir(), "tarnwick-e2e-profile-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: chromiumArgs,
      viewport: { width: 1080, height: 700 },
    });
    // The test host asks for the token on every request, the page's own script and stylesheet included,
    // while the page names it only in its address.
    await context.setExtraHTTPHeaders({ authorization: `Bearer ${host.token}` });
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    if (clock) await page.clock.install();
    await page.goto(host.pageUrl);
    await body({ page, relay, host });
    assert.deepEqual(problems, [], "the page threw");
  } finally {
    await context?.close();
    await host.stop();
    await relay.close();
    await rm(profile, { recursive: true, force: true });
  }
}

// Checks

const HANGUL = "[\\u1100-\\u11ff\\u3130-\\u318f\\uac00-\\ud7af]";

/**
 * Every element whose own text holds Hangul must be drawn in the bundled font and in nothing else: a machine
 * without a Korean system font (CI, many users) must show the same page as one with it.
 */
async function expectPretendard(page) {
  await page.evaluate(() => document.fonts.ready);
  const marked = await page.evaluate((pattern) => {
    const hangul = new RegExp(pattern);
    let count = 0;
    for (const element of document.body.querySelectorAll("*")) {
      // Only what is drawn: hidden elements have no font to report.
      if (element.getClientRects().length === 0) continue;
      const own = [...element.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent);
      if (hangul.test(own.join(""))) {
        element.setAttribute("data-hangul-check", "");
        count += 1;
      }
    }
    return count;
  }, HANGUL);
  assert.ok(marked > 0, "no Hangul on the screen to check");
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
    const { nodeIds } = await cdp.send("DOM.querySelectorAll", {
      nodeId: root.nodeId,
      selector: "[data-hangul-check]",
    });
    assert.equal(nodeIds.length, marked);
    for (const nodeId of nodeIds) {
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      const { outerHTML } = await cdp.send("DOM.getOuterHTML", { nodeId });
      const others = fonts.filter((f) => f.familyName !== "Pretendard Variable" || !f.isCustomFont);
      assert.ok(fonts.length > 0, `no font reported for ${outerHTML}`);
      assert.deepEqual(others, [], `text drawn in another font: ${outerHTML}`);
    }
  } finally {
    await page.evaluate(() => {
      for (const e of document.querySelectorAll("[data-hangul-check]")) e.removeAttribute("data-hangul-check");
    });
    await cdp.detach();
  }
}

const gateTitle = (page, text) => page.locator(".gate-title", { hasText: text });

async function waitForSession(host, session) {
  for (const until = Date.now() + HANG_GUARD_MS; Date.now() < until; ) {
    const snapshot = await host.invoke("get_snapshot");
    if (snapshot.session === session) return snapshot;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the session never became ${session}`);
}

// Tests

test("unconfigured: an empty relay base shows the set-up gate without actions", async () => {
  await scene({ apiBase: "" }, async ({ page }) => {
    await gateTitle(page, "중계 서버가 설정되지 않았어요").waitFor(WAIT);
    assert.equal(await page.locator(".gate-detail").textContent(), "새 설치 파일을 받아 다시 설치해 주세요.");
    assert.equal(await page.locator(".gate button").count(), 0);
    await expectPretendard(page);
  });
});

test("offline: retry shows the failure while the relay is down, then lets the user in", async () => {
  const relaySetup = (relay) => {
    relay.addUser("steve", "correct-horse", { token: "tok-steve" });
    relay.setDown(true);
  };
  await scene({ account: { token: "tok-steve" }, relaySetup }, async ({ page, relay, host }) => {
    await gateTitle(page, "서버에 연결하지 못했어요").waitFor(WAIT);
    assert.equal(await page.locator(".gate-detail").textContent(), "인터넷 연결을 확인해 주세요.");
    await expectPretendard(page);

    await page.getByRole("button", { name: "다시 시도" }).click();
    const toast = page.locator('.toast[data-kind="error"]');
    await toast.waitFor(WAIT);
    assert.equal(await toast.textContent(), "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요");
    await expectPretendard(page);

    relay.setDown(false);
    await page.getByRole("button", { name: "다시 시도" }).click();
    await gateTitle(page, "서버에 연결하지 못했어요").waitFor({ ...WAIT, state: "detached" });
    const snapshot = await waitForSession(host, "signedIn");
    assert.equal(snapshot.account.username, "steve");
    assert.equal(await page.locator(".signin, .gate").count(), 0);
  });
});

test("offline: sign-out leads to the sign-in form", async () => {
  const relaySetup = (relay) => relay.setDown(true);
  await scene({ account: { token: "tok-gone" }, relaySetup }, async ({ page }) => {
    await gateTitle(page, "서버에 연결하지 못했어요").waitFor(WAIT);
    await page.getByRole("button", { name: "로그아웃" }).click();
    await page.getByLabel("아이디").waitFor(WAIT);
  });
});

test("sign-in: a wrong password shows the relay's message and keeps the fields; the right one lets in", async () => {
  const relaySetup = (relay) => relay.addUser("steve", "correct-horse");
  await scene({ relaySetup }, async ({ page, relay, host }) => {
    const name = page.getByLabel("아이디");
    const password = page.getByLabel("비밀번호", { exact: true });
    await name.waitFor(WAIT);
    assert.equal(await page.getByRole("button", { name: "로그인", exact: true }).isDisabled(), true);
    await name.fill("  Steve ");
    await password.fill("wrong-pass");
    await password.press("Enter");
    const error = page.locator(".inline-error");
    await error.waitFor(WAIT);
    assert.equal(await error.textContent(), WRONG_LOGIN);
    assert.equal(await name.inputValue(), "  Steve ");
    assert.equal(await password.inputValue(), "wrong-pass");
    const sent = relay.requestsTo("POST", "/api/login");
    assert.deepEqual(sent[0].body, { username: "steve", password: "wrong-pass" });
    await expectPretendard(page);

    // Typing does not clear the failure; the next send does.
    await password.fill("correct-horse");
    assert.equal(await error.textContent(), WRONG_LOGIN);
    await page.getByRole("button", { name: "로그인", exact: true }).click();
    await page.locator(".signin").waitFor({ ...WAIT, state: "detached" });
    const snapshot = await waitForSession(host, "signedIn");
    assert.equal(snapshot.account.status, "approved");
  });
});

test("sign-up: the form's checks, then the pending gate moves on once the relay approves", async () => {
  await scene({ clock: true }, async ({ page, relay, host }) => {
    await page.getByLabel("아이디").waitFor(WAIT);
    await page.getByRole("tab", { name: "가입" }).click();
    const send = page.getByRole("button", { name: "가입", exact: true });
    await page.getByLabel("아이디").fill("a-b");
    assert.equal(await page.locator(".inline-error").textContent(), "아이디는 영문 소문자, 숫자, 밑줄(_) 3~20자");
    await page.getByLabel("아이디").fill(" Alex_01 ");
    await page.getByLabel("비밀번호", { exact: true }).fill("longpassword");
    await page.getByLabel("비밀번호 확인").fill("longpasswore");
    assert.equal(await page.locator(".inline-error").textContent(), "비밀번호가 서로 달라요");
    assert.equal(await send.isDisabled(), true);
    await expectPretendard(page);
    await page.getByLabel("비밀번호 확인").fill("longpassword");
    assert.equal(await page.locator(".inline-error").count(), 0);
    await page.getByLabel("비밀번호 확인").press("Enter");

    await gateTitle(page, "승인 대기 중").waitFor(WAIT);
    assert.equal(await page.locator(".gate-detail").textContent(), "alex_01 계정이 승인되면 자동으로 넘어가요.");
    assert.deepEqual(relay.requestsTo("POST", "/api/signup")[0].body, {
      username: "alex_01",
      password: "longpassword",
    });

    await page.getByRole("button", { name: "지금 확인" }).click();
    const toast = page.locator('.toast[data-kind="info"]');
    await toast.waitFor(WAIT);
    assert.equal(await toast.textContent(), "아직 승인 전이에요");
    await expectPretendard(page);

    // Nothing moves before the relay approves, however often the gate asks.
    const asked = relay.requestsTo("GET", "/api/me").length;
    await page.clock.runFor(8000);
    await waitFor(() => relay.requestsTo("GET", "/api/me").length > asked);
    assert.equal(await gateTitle(page, "승인 대기 중").count(), 1);

    relay.setStatus("alex_01", "approved");
    await page.clock.runFor(8000);
    await gateTitle(page, "승인 대기 중").waitFor({ ...WAIT, state: "detached" });
    const snapshot = await host.invoke("get_snapshot");
    assert.equal(snapshot.account.status, "approved");
    assert.equal(await page.locator(".signin, .gate").count(), 0);
  });
});

test("sign-up: a taken name shows the relay's message as text, never as markup", async () => {
  const markup = '<img src="x" onerror="document.title=1">이미 있는 <b>아이디</b>예요';
  const relaySetup = (relay) => {
    relay.addUser("steve", "correct-horse");
    relay.messages.nameTaken = markup;
  };
  await scene({ relaySetup }, async ({ page }) => {
    await page.getByLabel("아이디").waitFor(WAIT);
    await page.getByRole("tab", { name: "가입" }).click();
    await page.getByLabel("아이디").fill("steve");
    await page.getByLabel("비밀번호", { exact: true }).fill("longpassword");
    await page.getByLabel("비밀번호 확인").fill("longpassword");
    await page.getByRole("button", { name: "가입", exact: true }).click();
    const error = page.locator(".inline-error");
    await error.waitFor(WAIT);
    assert.equal(await error.textContent(), markup);
    assert.equal(await error.locator("img, b").count(), 0);
    assert.equal(await page.title(), "Tarnwick");
    // A mode switch clears the failure and the confirmation, and keeps the name and password.
    await page.getByRole("tab", { name: "로그인" }).click();
    assert.equal(await error.count(), 0);
    await page.getByRole("tab", { name: "가입" }).click();
    assert.equal(await page.getByLabel("비밀번호 확인").inputValue(), "");
    assert.equal(await page.getByLabel("아이디").inputValue(), "steve");
    assert.equal(await page.getByLabel("비밀번호", { exact: true }).inputValue(), "longpassword");
  });
});

test("rejected: the gate offers sign-out, which leads to the sign-in form", async () => {
  const relaySetup = (relay) => relay.addUser("bob", "password1", { status: "rejected", token: "tok-bob" });
  await scene({ account: { token: "tok-bob" }, relaySetup }, async ({ page, host }) => {
    await gateTitle(page, "승인되지 않은 계정이에요").waitFor(WAIT);
    assert.equal(await page.locator(".gate-detail").textContent(), "관리자에게 문의해 주세요.");
    await expectPretendard(page);
    await page.getByRole("button", { name: "로그아웃" }).click();
    await page.getByLabel("아이디").waitFor(WAIT);
    await waitForSession(host, "signedOut");
  });
});

async function waitFor(predicate) {
  for (const until = Date.now() + HANG_GUARD_MS; Date.now() < until; ) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the condition never held");
}

registerFrameTests({ test, scene, wait: WAIT, waitFor });
registerScreenTests({ test, scene, wait: WAIT, waitFor, expectPretendard });
registerTabTests({ test, scene, wait: WAIT, waitFor, expectPretendard });

// Runner

const filter = process.argv[2] ?? "";
if (!existsSync(hostPath)) {
  console.error(`no test host at ${hostPath}: build it, or set TARNWICK_TESTHOST`);
  process.stdout.write("0 passed, 1 failed\n");
  process.exit(1);
}
let passed = 0;
let failed = 0;
for (const { name, fn } of tests) {
  if (!name.includes(filter)) continue;
  try {
    await fn();
    passed += 1;
    console.log(`ok   ${name}`);
  } catch (error) {
    failed += 1;
    console.log(
      `FAIL ${name}\n     ${String(error?.stack ?? error)
        .split("\n")
        .join("\n     ")}`,
    );
  }
}
process.stdout.write(`${passed} passed, ${failed} failed\n`);
process.exit(failed === 0 ? 0 : 1);
