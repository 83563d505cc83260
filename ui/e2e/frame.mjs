// Browser tests of the main frame against the test host: what runs on the account's servers and the shell's
// facilities alone. Registered by run.mjs, which owns the scene (fake relay, test host, browser).
import assert from "node:assert/strict";

/** The shell facilities the page called, in order, as the test host recorded them. */
async function shellCalls(host) {
  const reply = await fetch(`${new URL(host.pageUrl).origin}/shell/calls`, {
    headers: { authorization: `Bearer ${host.token}` },
  });
  return (await reply.json()).map((c) => ({ name: c.shell, args: c.args }));
}

const steve = (relay, servers = []) => {
  const user = relay.addUser("steve", "correct-horse", { token: "tok-steve" });
  user.servers.push(...servers);
};

const elsewhere = {
  id: 100,
  slug: "friends",
  name: "친구들 서버",
  icon: "flame:orange",
  address: "friends.relay.test",
};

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
}
