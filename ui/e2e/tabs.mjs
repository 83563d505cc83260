// Browser tests of the world, content, resource pack and settings tabs against the test host, on the installed
// server "friends". Registered by run.mjs, which owns the scene (fake relay, test host, browser).
import assert from "node:assert/strict";
import { mkdir, readdir, readFile, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { startFakeModrinth } from "./fake-modrinth.mjs";
import { elsewhere, installFriends, shellCalls, steve } from "./frame.mjs";

const properties = [
  "motd=친구들 서버",
  "pvp=true",
  "difficulty=easy",
  "max-players=20",
  "view-distance=10",
  "sync-chunk-writes=true",
  "level-name=world",
].join("\n");

/** The installed server with a world, a `server.properties` and the data folder kept for the test to read. */
function friendsWithWorld(folders) {
  return async (dataDir) => {
    folders.data = dataDir;
    await installFriends(dataDir);
    const server = join(dataDir, "servers", "friends");
    await mkdir(join(server, "world", "region"), { recursive: true });
    await writeFile(join(server, "world", "level.dat"), Buffer.alloc(2048, 7));
    await writeFile(join(server, "world", "region", "r.0.0.mca"), Buffer.alloc(8192, 3));
    await writeFile(join(server, "server.properties"), `${properties}\n`);
  };
}

export function registerTabTests({ test, scene, wait, waitFor, expectPretendard }) {
  const signedIn = { account: { token: "tok-steve" }, relaySetup: (r) => steve(r, [elsewhere]) };

  test("world: back up and see the row and notice; restore asks in its row; a cancelled import says nothing", async () => {
    const folders = {};
    await scene({ ...signedIn, prepare: friendsWithWorld(folders) }, async ({ page, host }) => {
      await page.getByRole("tab", { name: "월드" }).click();
      await page.locator(".list-head", { hasText: "백업 0" }).waitFor(wait);
      await expectPretendard(page);

      await page.getByRole("button", { name: "백업", exact: true }).click();
      await page.locator(".toast", { hasText: "백업했어요" }).waitFor(wait);
      await page.locator(".list-head", { hasText: "백업 1" }).waitFor(wait);
      const row = page.locator(".backup").first();
      await row.getByRole("button", { name: "복원" }).click();
      await row.getByRole("button", { name: "이 백업으로 되돌리기" }).waitFor(wait);
      assert.equal(await page.getByRole("button", { name: "이 백업으로 되돌리기" }).count(), 1);
      await row.getByRole("button", { name: "이 백업으로 되돌리기" }).click();
      await page.locator(".toast", { hasText: "복원했어요" }).waitFor(wait);
      // The restore backs the world up first, so a second row appears.
      await page.locator(".list-head", { hasText: "백업 2" }).waitFor(wait);
      assert.equal(await page.getByRole("button", { name: "이 백업으로 되돌리기" }).count(), 0);

      await page.locator(".toast").waitFor({ ...wait, state: "detached" });
      await page.getByRole("button", { name: "zip 파일" }).click();
      await waitFor(async () => (await shellCalls(host)).some((c) => c.name === "pickPath"));
      assert.deepEqual((await shellCalls(host)).findLast((c) => c.name === "pickPath").args, { kind: "zip" });
      await page.waitForTimeout(500);
      assert.equal(await page.locator(".toast").count(), 0);
      const backups = await readdir(join(folders.data, "servers", "friends", "backups"));
      assert.equal(backups.filter((f) => f.endsWith(".zip")).length, 2);
    });
  });

  test("content: three fast keystrokes send one search; a plugin installs and is removed", async () => {
    const modrinth = await startFakeModrinth([
      { id: "essx", title: "EssentialsX", fileName: "EssentialsX-2.20.1.jar", bytes: Buffer.from("jar one") },
      { id: "wedit", title: "WorldEdit", fileName: "worldedit-7.3.jar", bytes: Buffer.from("jar two") },
    ]);
    const folders = {};
    try {
      const setup = { ...signedIn, prepare: friendsWithWorld(folders), endpoints: modrinth.endpoints() };
      await scene(setup, async ({ page }) => {
        await page.getByRole("tab", { name: "플러그인" }).click();
        await page.locator(".plugin-title", { hasText: "EssentialsX" }).waitFor(wait);
        await expectPretendard(page);
        const before = modrinth.searches().length;
        await page.locator(".search input").pressSequentially("wor", { delay: 60 });
        await page.locator(".plugin-title", { hasText: "EssentialsX" }).waitFor({ ...wait, state: "detached" });
        await page.waitForTimeout(600);
        const sent = modrinth.searches().slice(before);
        assert.deepEqual(
          sent.map((r) => r.query.query),
          ["wor"],
        );

        await page.getByRole("button", { name: "WorldEdit 설치" }).click();
        await page.locator(".toast", { hasText: "WorldEdit 설치됐어요" }).waitFor(wait);
        const plugins = join(folders.data, "servers", "friends", "plugins");
        assert.deepEqual(await readdir(plugins), ["worldedit-7.3.jar"]);
        await page.getByRole("tab", { name: /설치됨/ }).click();
        await page.locator(".list-name", { hasText: "worldedit-7.3" }).waitFor(wait);
        await page.getByRole("button", { name: "worldedit-7.3.jar 삭제" }).click();
        await page.locator(".content .empty", { hasText: "없음" }).waitFor(wait);
        assert.deepEqual(await readdir(plugins), []);
      });
    } finally {
      await modrinth.close();
    }
  });

  test("resource pack: apply a pack from an address, then clear it", async () => {
    const modrinth = await startFakeModrinth([]);
    const folders = {};
    try {
      const setup = { ...signedIn, prepare: friendsWithWorld(folders), endpoints: modrinth.endpoints() };
      await scene(setup, async ({ page }) => {
        await page.getByRole("tab", { name: "리소스팩" }).click();
        const applied = page.locator(".field").first().locator(".plain-value");
        await applied.filter({ hasText: "없음" }).waitFor(wait);
        await expectPretendard(page);
        const input = page.getByRole("textbox", { name: "리소스팩 주소" });
        await input.fill(`  ${modrinth.packUrl()} `);
        await input.press("Enter");
        await page.locator(".toast", { hasText: "리소스팩을 적용했어요." }).waitFor(wait);
        await applied.filter({ hasText: "직접 넣은 주소" }).waitFor(wait);
        assert.equal(await input.inputValue(), "");
        const file = join(folders.data, "servers", "friends", "server.properties");
        const text = await readFile(file, "utf8");
        // The file is written as the game writes its own: ":" in a value is escaped.
        const stored = modrinth.packUrl().replace(/[:=#!]/g, "\\$&");
        assert.match(text, new RegExp(`^resource-pack=${stored.replace(/[\\:/.]/g, "\\$&")}$`, "m"));
        assert.match(text, new RegExp(`^resource-pack-sha1=${modrinth.packSha1()}$`, "m"));

        await page.getByRole("button", { name: "해제" }).click();
        await applied.filter({ hasText: "없음" }).waitFor(wait);
        assert.match(await readFile(file, "utf8"), /^resource-pack=$/m);
      });
    } finally {
      await modrinth.close();
    }
  });

  test("settings: saved changes reach server.properties and tarnwick.json; deleting moves the folder to _deleted", async () => {
    const folders = {};
    await scene({ ...signedIn, prepare: friendsWithWorld(folders) }, async ({ page }) => {
      await page.getByRole("tab", { name: "설정" }).click();
      const name = page.getByRole("textbox", { name: "이름" });
      await name.waitFor(wait);
      assert.equal(await name.inputValue(), "친구들 서버");
      await expectPretendard(page);
      await name.fill("  새 이름 ");
      await page.getByRole("button", { name: "늘리기" }).click();
      await page.getByRole("radio", { name: "어려움" }).click();
      await page.getByRole("switch", { name: "PvP" }).click();
      const view = page.getByRole("spinbutton", { name: "시야 거리" });
      await view.fill("40");
      await view.blur();
      assert.equal(await view.inputValue(), "32");
      await page.getByRole("button", { name: "저장" }).click();
      await page.locator(".toast", { hasText: "저장됐어요" }).waitFor(wait);

      const folder = join(folders.data, "servers", "friends");
      const props = await readFile(join(folder, "server.properties"), "utf8");
      for (const line of [
        "pvp=false",
        "difficulty=hard",
        "max-players=21",
        "view-distance=32",
        "sync-chunk-writes=true",
      ]) {
        assert.match(props, new RegExp(`^${line}$`, "m"), `server.properties lacks ${line}`);
      }
      const config = JSON.parse(await readFile(join(folder, "tarnwick.json"), "utf8"));
      assert.equal(config.name, "새 이름");

      await page.getByRole("button", { name: "삭제" }).click();
      await page.locator(".confirm").getByRole("button", { name: "삭제" }).click();
      await page
        .locator(".toast", { hasText: "삭제됐어요. 월드 파일은 servers/_deleted 폴더에 남아 있어요" })
        .waitFor(wait);
      const deleted = await readdir(join(folders.data, "servers", "_deleted"));
      assert.equal(deleted.length, 1);
      assert.match(deleted[0], /^friends-\d+$/);
      assert.ok((await stat(join(folders.data, "servers", "_deleted", deleted[0], "world", "level.dat"))).isFile());
      await stat(folder).then(
        () => assert.fail("the server's folder is still in place"),
        () => {},
      );
    });
  });
}
