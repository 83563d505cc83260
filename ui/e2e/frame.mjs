// Browser tests of the main frame against the test host: what runs on the account's servers and the shell's
// facilities alone. Registered by run.mjs, which owns the scene (fake relay, test host, browser).
import assert from "node:assert/strict";
import { copyFile, mkdir, writeFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeDownloads } from "./fake-downloads.mjs";

const uiDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
// The fake game server of the core's tests, standing in for Java: it speaks the console as a real server does.
const fakeJava = resolve(uiDir, process.env.TARNWICK_FAKE_JAVA ?? "../build/dev/tests/fake_java");

/** The shell facilities the page called, in order, as the test host recorded them. */
export async function shellCalls(host) {
  const reply = await fetch(`${new URL(host.pageUrl).origin}/shell/calls`, {
    headers: { authorization: `Bearer ${host.token}` },
  });
  return (await reply.json()).map((c) => ({ name: c.shell, args: c.args }));
}

export const steve = (relay, servers = []) => {
  const user = relay.addUser("steve", "correct-horse", { token: "tok-steve" });
  user.servers.push(...servers);
};

export const elsewhere = {
  id: 100,
  slug: "friends",
  name: "친구들 서버",
  icon: "flame:orange",
  address: "friends.relay.test",
};

/** An installed Paper server "friends" with a Java runtime already in place, so a start needs no download. */
export async function installFriends(dataDir) {
  const folder = join(dataDir, "servers", "friends");
  await mkdir(folder, { recursive: true });
  const config = {
    id: 100,
    slug: "friends",
    name: "친구들 서버",
    kind: "paper",
    version: "1.21.4",
    build: 1,
    loader: null,
    javaMajor: 21,
    javaFlags: [],
    memoryMb: 2048,
    launch: ["-jar", "server.jar", "nogui"],
    resourcePack: null,
    autoBackupOnStop: false,
    autoBackupHours: 0,
    autoBackupKeep: 10,
  };
  await writeFile(join(folder, "tarnwick.json"), JSON.stringify(config, null, 2));
  const bin = join(dataDir, "runtime", "java-21", "bin");
  await mkdir(bin, { recursive: true });
  await copyFile(fakeJava, join(bin, "java"));
}

export function registerFrameTests({ test, scene, wait, waitFor }) {
  test("frame: no servers offers to create one, and the dialog closes with Escape", async () => {
    await scene({ account: { token: "tok-steve" }, relaySetup: (r) => steve(r) }, async ({ page }) => {
      await page.locator(".frame-empty-title", { hasText: "서버가 없어요" }).waitFor(wait);
      await page.locator(".frame-empty button", { hasText: "서버 만들기" }).click();
      const dialog = page.getByRole("dialog", { name: "서버 만들기" });
      await dialog.waitFor(wait);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ ...wait, state: "detached" });
    });
  });

  test("frame: a server made on another PC has a dashed tile and an install offer", async () => {
    const relaySetup = (r) => steve(r, [elsewhere]);
    await scene({ account: { token: "tok-steve" }, relaySetup }, async ({ page }) => {
      await page.locator(".install-offer-title", { hasText: "이 PC에는 설치되지 않았어요" }).waitFor(wait);
      assert.equal(await page.locator(".server-name").textContent(), "친구들 서버");
      assert.equal(await page.locator(".rail-list .rail-item").first().getAttribute("data-installed"), "false");
      assert.equal(await page.locator(".tab-line").count(), 0);
      await page.locator(".install-offer button", { hasText: "설치" }).click();
      await page.getByRole("dialog", { name: "이 PC에 설치" }).waitFor(wait);
      assert.equal(await page.locator(".dialog-summary-address").textContent(), "friends.relay.test");
    });
  });

  test("frame: the address chip copies through the shell and the window buttons reach it", async () => {
    const relaySetup = (r) => steve(r, [elsewhere]);
    await scene({ account: { token: "tok-steve" }, relaySetup }, async ({ page, host }) => {
      await page.locator(".address-chip").waitFor(wait);
      await page.locator(".address-chip").click();
      await page.locator(".address-chip .lucide-check").waitFor(wait);
      for (const label of ["최소화", "최대화", "닫기"]) await page.getByRole("button", { name: label }).click();
      await waitFor(async () => (await shellCalls(host)).length >= 4);
      const calls = (await shellCalls(host)).filter((c) => c.name !== "appVersion");
      assert.deepEqual(
        calls.map((c) => c.name),
        ["writeClipboard", "minimize", "toggleMaximize", "close"],
      );
      assert.deepEqual(calls[0].args, { text: "friends.relay.test" });
    });
  });

  test("frame: start, running with a ticking uptime, a player on the home tab, a command echoed, a crash in the banner", async () => {
    const relaySetup = (r) => steve(r, [{ ...elsewhere }]);
    await scene({ account: { token: "tok-steve" }, relaySetup, prepare: installFriends }, async ({ page }) => {
      const word = page.locator(".state-word");
      await word.filter({ hasText: "꺼짐" }).waitFor(wait);
      // Every status word the header shows, in order, so that a short "starting" is not missed.
      await page.evaluate(() => {
        window.seenWords = [];
        const note = () => {
          const text = document.querySelector(".state-word")?.textContent ?? "";
          if (window.seenWords.at(-1) !== text) window.seenWords.push(text);
        };
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await page.getByRole("button", { name: "켜기" }).click();
      await word.filter({ hasText: "켜짐" }).waitFor(wait);
      const seen = await page.evaluate(() => window.seenWords);
      assert.deepEqual(seen.slice(seen.indexOf("켜는 중")), ["켜는 중", "켜짐"]);

      const uptime = page.getByTestId("uptime");
      await waitFor(async () => /초$/.test((await uptime.textContent()) ?? ""));
      const first = await uptime.textContent();
      await waitFor(async () => (await uptime.textContent()) !== first);

      await page.getByRole("tab", { name: "콘솔" }).click();
      const input = page.getByRole("textbox", { name: "명령어" });
      for (const command of ["join alex", "/list"]) {
        await input.fill(command);
        await input.press("Enter");
      }
      const consoleLines = page.locator(".console-log .log-line");
      await consoleLines.filter({ hasText: /^> list$/ }).waitFor(wait);
      assert.equal(await consoleLines.filter({ hasText: "> list" }).getAttribute("data-tone"), "input");

      await page.getByRole("tab", { name: "홈" }).click();
      await page.locator(".home-player-name", { hasText: "alex" }).waitFor(wait);
      assert.equal(await page.getByTestId("online").textContent(), "1명");

      await page.getByRole("tab", { name: "콘솔" }).click();
      await input.fill("crash");
      await input.press("Enter");
      await word.filter({ hasText: "꺼짐" }).waitFor(wait);
      await page.getByTestId("last-error").waitFor(wait);
      assert.ok(((await page.getByTestId("last-error").textContent()) ?? "").length > 0);
      assert.equal(await input.isDisabled(), true);
      assert.equal(await input.getAttribute("placeholder"), "서버가 꺼져 있어요");
    });
  });

  test("console: a flood of 1,000 lines a second keeps the page responsive and a selection on its line", async () => {
    const relaySetup = (r) => steve(r, [{ ...elsewhere }]);
    await scene({ account: { token: "tok-steve" }, relaySetup, prepare: installFriends }, async ({ page }) => {
      await page.getByRole("button", { name: "켜기" }).click();
      await page.locator(".state-word", { hasText: "켜짐" }).waitFor(wait);
      await page.getByRole("tab", { name: "콘솔" }).click();
      const lines = page.locator(".console-log .log-line");
      await page.evaluate(() => {
        const perf = { longest: 0, over50: 0, frames: 0, worstGap: 0, last: 0, start: 0, end: 0 };
        window.floodPerf = perf;
        new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) {
            perf.longest = Math.max(perf.longest, entry.duration);
            if (entry.duration > 50) perf.over50 += 1;
          }
        }).observe({ type: "longtask" });
        const tick = (now) => {
          if (perf.start && !perf.end) {
            perf.frames += 1;
            if (perf.last) perf.worstGap = Math.max(perf.worstGap, now - perf.last);
            perf.last = now;
          }
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      const input = page.getByRole("textbox", { name: "명령어" });
      await input.fill("flood 10000 1000");
      await page.evaluate(() => {
        window.floodPerf.start = performance.now();
      });
      await input.press("Enter");

      // Past the view's limit, select the newest line; more lines arrive, and the selection stays on that line.
      await lines.filter({ hasText: /flood line 3000 / }).waitFor(wait);
      const chosen = await page.evaluate(() => {
        const line = [...document.querySelectorAll(".console-log .log-line")].at(-1);
        const range = document.createRange();
        range.selectNodeContents(line);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        window.chosenLine = line;
        return line.textContent;
      });
      await lines.filter({ hasText: /flood line 3800 / }).waitFor(wait);
      const after = await page.evaluate(() => ({
        selected: getSelection().toString(),
        line: window.chosenLine.isConnected ? window.chosenLine.textContent : null,
      }));
      assert.equal(after.selected, chosen);
      assert.equal(after.line, chosen);
      assert.equal(await lines.count(), 2000);

      await lines.filter({ hasText: /flood line 9999 / }).waitFor({ timeout: 30000 });
      const perf = await page.evaluate(() => {
        const p = window.floodPerf;
        p.end = performance.now();
        return p;
      });
      const seconds = (perf.end - perf.start) / 1000;
      console.log(
        `     flood of 10,000 lines at 1,000/s: longest main-thread task ${perf.longest ? `${perf.longest.toFixed(0)} ms` : "under 50 ms"}, ` +
          `${perf.over50} tasks over 50 ms, ${(perf.frames / seconds).toFixed(1)} frames/s, ` +
          `longest gap between frames ${perf.worstGap.toFixed(0)} ms, over ${seconds.toFixed(1)} s`,
      );
    });
  });

  test("create: a Paper server through the four stages, Escape ignored while it installs", async () => {
    const downloads = await startFakeDownloads({ javaPath: fakeJava });
    downloads.holdJar();
    try {
      const relaySetup = (r) => steve(r);
      await scene(
        { account: { token: "tok-steve" }, relaySetup, endpoints: downloads.endpoints() },
        async ({ page, relay }) => {
          await page.locator(".frame-empty button", { hasText: "서버 만들기" }).click();
          const dialog = page.getByRole("dialog", { name: "서버 만들기" });
          await dialog
            .getByRole("combobox", { name: "버전" })
            .locator("option", { hasText: "1.21.4" })
            .waitFor({
              ...wait,
              state: "attached",
            });
          await page.locator(".dialog input.input").fill("친구들 서버");
          await page.locator("#create-slug").fill("My-Friends_1");
          assert.equal(await page.locator("#create-slug").inputValue(), "my-friends1");
          await page.getByRole("checkbox").click();
          // The form keeps the keyboard too: Tab from its last control comes back to its first.
          for (let i = 0; i < 14; i += 1) {
            await page.keyboard.press("Tab");
            assert.ok(
              await page.evaluate(() => Boolean(document.activeElement?.closest("[role=dialog]"))),
              `Tab ${i + 1} left the dialog`,
            );
          }

          // Every stage that is current at some moment, in order.
          await page.evaluate(() => {
            window.seenStages = [];
            const note = () => {
              const label = document.querySelector(".stage[data-state=current] .stage-label")?.textContent;
              if (label && window.seenStages.at(-1) !== label) window.seenStages.push(label);
            };
            new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
          });
          await dialog.getByRole("button", { name: "만들기", exact: true }).click();

          const current = page.locator(".stage[data-state=current] .stage-label");
          await current.filter({ hasText: "서버 파일 내려받기" }).waitFor(wait);
          assert.equal(await page.locator(".dialog-title").textContent(), "준비하는 중");
          assert.deepEqual(
            await page.locator(".stage").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-state"))),
            ["done", "done", "current", "todo"],
          );
          await page.keyboard.press("Escape");
          await page.mouse.click(5, 690);
          assert.equal(await dialog.count(), 1, "the dialog closed while the install ran");
          // The page behind stays out of reach while it works: Tab never leaves the dialog, and the rail, the
          // title bar and the header take no presses.
          for (let i = 0; i < 6; i += 1) {
            await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
            assert.ok(await page.evaluate(() => Boolean(document.activeElement?.closest("[role=dialog]"))));
          }
          assert.deepEqual(
            await page.evaluate(() =>
              [".rail", ".frame-main", ".titlebar"].map((s) => document.querySelector(s)?.inert),
            ),
            [true, true, true],
          );

          downloads.release();
          await dialog.waitFor({ ...wait, state: "detached" });
          await page.locator(".toast", { hasText: "서버가 준비됐어요" }).waitFor(wait);
          await page.locator(".server-name", { hasText: "친구들 서버" }).waitFor(wait);
          const seen = await page.evaluate(() => window.seenStages);
          const order = ["버전 확인", "자바 준비", "서버 파일 내려받기", "설치"];
          assert.deepEqual(seen, order.slice(0, seen.length), `stages out of order: ${seen}`);
          assert.ok(seen.length >= 3, `stages seen: ${seen}`);
          assert.equal(relay.user("steve").servers[0]?.slug, "my-friends1");
        },
      );
    } finally {
      await downloads.close();
    }
  });
}
