// Every screen that reads the same thing again: two reads on their way at once, answered in the other order.
// The later-sent read's answer is what stays on view.
import "./shell";
import { describe, expect, it } from "vitest";
import { AdminView } from "../src/areas/AdminView";
import { notify } from "../src/notify";
import { ContentTab } from "../src/tabs/Content";
import { PlayersTab } from "../src/tabs/Players";
import { ResourcePackTab } from "../src/tabs/ResourcePack";
import { SettingsTab } from "../src/tabs/Settings";
import { WorldTab } from "../src/tabs/World";
import type { AdminUser, Pair, Settings, WorldInfo } from "../src/types";
import { server, snapshot } from "./fixtures";
import { click, mount, rerender } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();

const world = (backups: number): WorldInfo => ({
  levelName: "world",
  exists: true,
  size: 1048576,
  seed: "",
  flat: false,
  backups: Array.from({ length: backups }, (_, i) => ({
    fileName: `backup-${i}.zip`,
    size: 1024,
    createdAt: 1700000000000 + i,
    reason: null,
  })),
});
const settings = (name: string): Settings => ({
  name,
  difficulty: "easy",
  gamemode: "survival",
  maxPlayers: 20,
  whitelist: false,
  memoryMb: 4096,
});
const viewDistance = (value: string): Pair[] => [["view-distance", value]];
const user = (id: number, username: string): AdminUser => ({
  id,
  username,
  status: "approved",
  isAdmin: false,
  createdAt: 0,
  servers: [],
});

const text = (root: ParentNode, selector: string) => root.querySelector(selector)?.textContent ?? null;
const value = (root: ParentNode, selector: string) => root.querySelector<HTMLInputElement>(selector)?.value ?? null;

interface Reread {
  /** Mounts the screen; its first read is then on its way. */
  show: () => Promise<HTMLElement>;
  /** Makes the screen read again while the first read is still on its way. */
  again: (root: HTMLElement) => Promise<void>;
  older: unknown;
  newer: unknown;
  /** What the screen shows of the answer it took. */
  seen: (root: HTMLElement) => string | null;
  expected: string;
}

const rereads: Array<[string, string, Reread]> = [
  [
    "world",
    "world_info",
    {
      show: () => mount(WorldTab, { snap: snapshot(), server: server(1), notify }),
      again: () => shell.event("log", "[Tarnwick] 자동 백업을 만들었어요"),
      older: world(1),
      newer: world(2),
      seen: (root) => text(root, ".list-head"),
      expected: "백업 2",
    },
  ],
  [
    "resource pack",
    "get_properties",
    {
      show: () => mount(ResourcePackTab, { snap: snapshot(), server: server(1), notify }),
      // Applying a pack elsewhere: its title arrives with a snapshot.
      again: () => rerender(ResourcePackTab, { snap: snapshot(), server: server(1, { resourcePack: "F" }), notify }),
      older: [["resource-pack", ""]],
      newer: [["resource-pack", "https://cdn.example/f.zip"]],
      seen: (root) => text(root, ".plain-value"),
      expected: "F",
    },
  ],
  [
    "players",
    "player_lists",
    {
      show: () => mount(PlayersTab, { snap: snapshot(), notify }),
      again: () => rerender(PlayersTab, { snap: snapshot({ status: "starting" }), notify }),
      older: { ops: [], whitelist: [], banned: [] },
      newer: { ops: ["alex"], whitelist: [], banned: [] },
      seen: (root) => text(root, ".player-list-card .card-head"),
      expected: "관리자 1",
    },
  ],
  [
    "content",
    "list_content",
    {
      show: () => mount(ContentTab, { category: "addon", snap: snapshot(), server: server(1), notify }),
      // Each removal reads the list again: two quick removals put two reads on their way.
      again: async (root) => {
        await shell.answer(shell.last("list_content"), [
          { fileName: "a.jar", size: 1 },
          { fileName: "b.jar", size: 1 },
        ]);
        await click(root.querySelector("[role=tab]:last-child"));
        for (const file of ["a.jar", "b.jar"]) {
          await click(root.querySelector(`[aria-label="${file} 삭제"]`));
          await shell.answer(shell.last("remove_content"));
        }
      },
      older: [{ fileName: "b.jar", size: 1 }],
      newer: [],
      seen: (root) => text(root, "[role=tab]:last-child"),
      expected: "설치됨 0",
    },
  ],
  [
    "settings record",
    "get_settings",
    {
      show: () => mount(SettingsTab, { snap: snapshot(), server: server(1), notify }),
      again: () => rerender(SettingsTab, { snap: snapshot({ status: "starting" }), server: server(1), notify }),
      older: settings("예전 이름"),
      newer: settings("새 이름"),
      seen: (root) => value(root, 'input[aria-label="이름"]'),
      expected: "새 이름",
    },
  ],
  [
    "settings properties",
    "get_properties",
    {
      show: async () => {
        const root = await mount(SettingsTab, { snap: snapshot(), server: server(1), notify });
        await shell.answer(shell.last("get_settings"), settings("이름"));
        return root;
      },
      again: async () => {
        await rerender(SettingsTab, { snap: snapshot({ status: "starting" }), server: server(1), notify });
        await shell.answer(shell.last("get_settings"), settings("이름"));
      },
      older: viewDistance("10"),
      newer: viewDistance("12"),
      seen: (root) => value(root, 'input[aria-label="시야 거리"]'),
      expected: "12",
    },
  ],
  [
    "administration",
    "admin_users",
    {
      show: () => mount(AdminView, { selfId: 1, domain: "relay.test", notify }),
      again: (root) => click(root.querySelector('[aria-label="새로 고침"]')),
      older: [user(2, "a")],
      newer: [user(2, "a"), user(3, "b")],
      seen: (root) => String(root.querySelectorAll(".admin-user").length),
      expected: "2",
    },
  ],
];

describe("a re-read crossing an earlier one", () => {
  it.each(rereads)("%s: the later-sent %s answer stays", async (_, command, screen) => {
    const root = await screen.show();
    await screen.again(root);
    const [earlier, later] = shell.calls(command).slice(-2);
    if (!earlier || !later) throw new Error(`two ${command} calls expected`);
    await shell.answer(later, screen.newer);
    await shell.answer(earlier, screen.older);
    expect(screen.seen(root)).toBe(screen.expected);
    expect(toasts).toEqual([]);
  });
});
