// Browser tests of the application settings, administration, players and rules screens against the test host.
// Registered by run.mjs, which owns the scene (fake relay, test host, browser).
import assert from "node:assert/strict";
import { WRONG_LOGIN } from "./fake-relay.mjs";
import { elsewhere, installFriends, steve } from "./frame.mjs";

export function registerScreenTests({ test, scene, wait, waitFor, expectPretendard }) {
  const signedIn = { account: { token: "tok-steve" } };

  /** Starts the installed server from the header and waits until it runs. */
  async function startServer(page) {
    await page.getByRole("button", { name: "켜기" }).click();
    await page.locator(".state-word", { hasText: "켜짐" }).waitFor(wait);
  }

  test("app settings: the zoom survives a reload, and the password changes at the relay", async () => {
    await scene({ ...signedIn, relaySetup: (r) => steve(r, [elsewhere]) }, async ({ page, relay }) => {
      await page.getByRole("button", { name: "앱 설정" }).click();
      await page.locator(".area-title", { hasText: "앱 설정" }).waitFor(wait);
      await page.locator(".plain-value", { hasText: "0.2.0" }).waitFor(wait);
      assert.equal(await page.locator(".field-hint").first().textContent(), "steve");

      await page.getByRole("radio", { name: "125%" }).click();
      const zoom = () => page.evaluate(() => document.documentElement.style.getPropertyValue("--zoom"));
      assert.equal(await zoom(), "1.25");
      await page.reload();
      await page.getByRole("button", { name: "앱 설정" }).click();
      await page.locator(".area-title").waitFor(wait);
      assert.equal(await zoom(), "1.25");
      assert.equal(await page.evaluate(() => localStorage.getItem("tarnwick.scale")), "1.25");
      assert.equal(await page.getByRole("radio", { name: "125%" }).getAttribute("aria-checked"), "true");
      // The whole page is drawn larger and still fills the window.
      const root = await page.locator("#root").boundingBox();
      assert.deepEqual([Math.round(root.width), Math.round(root.height)], [1080, 700]);

      await page.getByRole("button", { name: "변경" }).click();
      const currentInput = page.getByLabel("현재 비밀번호");
      const nextInput = page.getByLabel("새 비밀번호", { exact: true });
      await currentInput.fill("wrong-horse");
      await nextInput.fill("battery-staple");
      await nextInput.press("Enter");
      const error = page.locator('.toast[data-kind="error"]');
      await error.waitFor(wait);
      assert.equal(await error.textContent(), WRONG_LOGIN);
      assert.equal(await currentInput.inputValue(), "wrong-horse");
      await expectPretendard(page);

      await currentInput.fill("correct-horse");
      await page.locator(".pw-form").getByRole("button", { name: "변경" }).click();
      await page.locator(".toast", { hasText: "비밀번호를 바꿨어요" }).waitFor(wait);
      assert.equal(await page.locator(".pw-form").count(), 0);
      assert.equal(relay.user("steve").password, "battery-staple");
      assert.deepEqual(relay.requestsTo("POST", "/api/password").at(-1).body, {
        current: "correct-horse",
        new: "battery-staple",
      });
    });
  });

  test("administration: approve a pending user, suspend another, reset a password; no actions on one's own row", async () => {
    const relaySetup = (r) => {
      r.addUser("root", "root-password", { isAdmin: true, token: "tok-root" });
      r.addUser("newbie", "newbie-pass", { status: "pending" });
      const alex = r.addUser("alex", "alex-password");
      alex.servers.push({ ...elsewhere, id: 300, slug: "alexland" });
    };
    await scene({ account: { token: "tok-root" }, relaySetup }, async ({ page, relay }) => {
      await page.getByRole("button", { name: "관리" }).click();
      const row = (name) => page.locator(".admin-user", { has: page.locator(".list-name", { hasText: name }) });
      await row("newbie").waitFor(wait);
      assert.equal(await page.locator(".area-header .badge").textContent(), "승인 대기 1");
      assert.equal(await row("root").locator("button").count(), 0);
      assert.match(await row("alex").locator(".list-meta").textContent(), /전alexland\.relay\.test$/);
      await expectPretendard(page);

      await row("newbie").getByRole("button", { name: "승인" }).click();
      await row("newbie").getByRole("button", { name: "정지" }).waitFor(wait);
      assert.equal(relay.user("newbie").status, "approved");
      assert.equal(await page.locator(".area-header .badge").count(), 0);

      await row("alex").getByRole("button", { name: "정지" }).click();
      await row("alex").getByRole("button", { name: "승인" }).waitFor(wait);
      assert.equal(relay.user("alex").status, "rejected");
      assert.equal(await row("alex").locator(".badge").last().textContent(), "거절");

      await row("alex").getByRole("button", { name: "alex 비밀번호 초기화" }).click();
      const input = row("alex").getByRole("textbox");
      await input.fill("new-secret");
      await input.press("Enter");
      await page
        .locator(".toast", { hasText: "alex의 비밀번호를 바꿨어요. 새 비밀번호를 직접 알려 주세요" })
        .waitFor(wait);
      assert.equal(relay.user("alex").password, "new-secret");
    });
  });

  test("administration: a list the relay refuses shows its text, and refresh tries again", async () => {
    await scene(
      {
        account: { token: "tok-root" },
        relaySetup: (r) => {
          r.addUser("root", "root-password", { isAdmin: true, token: "tok-root" });
        },
      },
      async ({ page, relay }) => {
        relay.setDown(true);
        await page.getByRole("button", { name: "관리" }).waitFor(wait);
        await page.getByRole("button", { name: "관리" }).click();
        const failure = page.locator(".area-content .empty", { hasText: "중계 서버" });
        await failure.waitFor(wait);
        assert.equal(await failure.textContent(), "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요");
        relay.setDown(false);
        await page.getByRole("button", { name: "새로 고침" }).click();
        await page.locator(".admin-user").waitFor(wait);
      },
    );
  });

  test("players: op a player and see the badge after the re-read; the allow list takes a trimmed name", async () => {
    await scene(
      { ...signedIn, relaySetup: (r) => steve(r, [elsewhere]), prepare: installFriends },
      async ({ page, host }) => {
        await page.getByRole("tab", { name: "플레이어" }).click();
        await page.locator(".note", { hasText: "목록은 서버가 켜져 있을 때 바꿀 수 있어요." }).waitFor(wait);
        assert.equal(await page.getByRole("button", { name: "추가" }).first().isDisabled(), true);
        await expectPretendard(page);
        await startServer(page);
        await page.locator(".note").waitFor({ ...wait, state: "detached" });
        await host.invoke("send_command", { command: "join alex" });
        const alex = page.locator(".players-online-row", { hasText: "alex" });
        await alex.waitFor(wait);
        assert.equal(await page.locator(".card-head").first().textContent(), "접속 중 1");

        await alex.getByRole("button", { name: "관리자", exact: true }).click();
        await alex.locator(".badge", { hasText: "관리자" }).waitFor(wait);
        await alex.getByRole("button", { name: "관리자 해제" }).waitFor(wait);
        const ops = page.locator(".player-list-card").first();
        assert.equal(await ops.locator(".card-head").textContent(), "관리자 1");

        const allow = page.locator(".player-list-card").nth(1);
        await allow.getByRole("textbox").fill("  Steve_01 ");
        await allow.getByRole("textbox").press("Enter");
        assert.equal(await allow.getByRole("textbox").inputValue(), "");
        await allow.locator(".player-list-name", { hasText: "Steve_01" }).waitFor(wait);
        await expectPretendard(page);
      },
    );
  });

  test("rules: a number rule set to 150 sends 100, a switch flips, and stopping empties the tab", async () => {
    await scene(
      { ...signedIn, relaySetup: (r) => steve(r, [elsewhere]), prepare: installFriends },
      async ({ page, host }) => {
        await page.getByRole("tab", { name: "규칙" }).click();
        await page.locator(".empty", { hasText: "서버를 켜면 게임 규칙을 바꿀 수 있어요." }).waitFor(wait);
        await startServer(page);
        const sleep = page.getByRole("spinbutton", { name: "밤을 넘기는 데 필요한 수면 인원 (%)" });
        await sleep.waitFor(wait);
        assert.equal(await sleep.inputValue(), "100");
        await expectPretendard(page);

        // The game's replies to the tab's own queries stay out of the log for a moment; asking from the
        // console, once that has passed, shows the value the fake server now holds, which is what the tab sent.
        const holds = async (name, value) => {
          const line = `Gamerule ${name} is currently set to: ${value}`;
          await waitFor(async () => {
            await host.invoke("send_command", { command: `gamerule ${name}` });
            await new Promise((r) => setTimeout(r, 400));
            return (await host.invoke("get_logs")).some((l) => l.endsWith(line));
          });
        };
        await sleep.fill("30");
        await sleep.press("Enter");
        await waitFor(async () => (await sleep.isEnabled()) && (await sleep.inputValue()) === "30");
        await holds("playersSleepingPercentage", "30");
        await sleep.fill("150");
        await sleep.press("Enter");
        await waitFor(async () => (await sleep.isEnabled()) && (await sleep.inputValue()) === "100");
        await holds("playersSleepingPercentage", "100");

        const raids = page.getByRole("switch", { name: "습격" });
        assert.equal(await raids.getAttribute("aria-checked"), "true");
        await raids.click();
        await waitFor(async () => (await raids.getAttribute("aria-checked")) === "false");
        await holds("disableRaids", "true");

        await page.getByRole("button", { name: "끄기" }).click();
        await page.locator(".empty", { hasText: "서버를 켜면 게임 규칙을 바꿀 수 있어요." }).waitFor(wait);
      },
    );
  });
}
