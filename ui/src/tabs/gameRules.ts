// The game rules the rules tab shows, their names under the game's two namings, and the rules by which a
// switch reads and a typed number becomes the value sent.

export interface GameRule {
  /** The name before game version 1.21.11; null when the rule did not exist then. */
  old: string | null;
  /** The name from 1.21.11 on; null when the rule no longer exists. */
  new: string | null;
  label: string;
  type: "switch" | "number";
  min?: number;
  max?: number;
  /** Under the old naming the rule says the opposite of its label (`disableRaids` for "raids happen"). */
  inverted?: boolean;
  hint?: string;
}

export interface GameRuleGroup {
  title: string;
  rules: GameRule[];
}

export const gameRuleTable: readonly GameRuleGroup[] = [
  {
    title: "플레이어",
    rules: [
      { old: "keepInventory", new: "keep_inventory", label: "죽어도 아이템 유지", type: "switch" },
      {
        old: "doImmediateRespawn",
        new: "immediate_respawn",
        label: "바로 리스폰",
        type: "switch",
        hint: "죽으면 사망 화면 없이 바로 살아나요.",
      },
      { old: "naturalRegeneration", new: "natural_health_regeneration", label: "자연 체력 회복", type: "switch" },
      { old: "pvp", new: "pvp", label: "PvP", type: "switch" },
      { old: "fallDamage", new: "fall_damage", label: "낙하 피해", type: "switch" },
      { old: "fireDamage", new: "fire_damage", label: "불 피해", type: "switch" },
      { old: "drowningDamage", new: "drowning_damage", label: "익사 피해", type: "switch" },
      { old: "freezeDamage", new: "freeze_damage", label: "동상 피해", type: "switch" },
      {
        old: "playersSleepingPercentage",
        new: "players_sleeping_percentage",
        label: "밤을 넘기는 데 필요한 수면 인원 (%)",
        type: "number",
        min: 0,
        max: 100,
        hint: "1이면 한 명만 자도 아침이 돼요.",
      },
      { old: "locatorBar", new: "locator_bar", label: "플레이어 위치 표시줄", type: "switch" },
      { old: "showDeathMessages", new: "show_death_messages", label: "사망 메시지", type: "switch" },
      { old: "announceAdvancements", new: "show_advancement_messages", label: "발전 과제 알림", type: "switch" },
    ],
  },
  {
    title: "월드",
    rules: [
      {
        old: "doDaylightCycle",
        new: "advance_time",
        label: "시간 흐름",
        type: "switch",
        hint: "끄면 낮밤이 바뀌지 않아요.",
      },
      { old: "doWeatherCycle", new: "advance_weather", label: "날씨 변화", type: "switch" },
      {
        old: "mobGriefing",
        new: "mob_griefing",
        label: "몹의 블록 파괴",
        type: "switch",
        hint: "끄면 크리퍼가 터져도 블록이 부서지지 않아요. 주민 농사도 멈춰요.",
      },
      { old: "tntExplodes", new: "tnt_explodes", label: "TNT 폭발", type: "switch" },
      { old: "doFireTick", new: null, label: "불 번짐", type: "switch" },
      {
        old: null,
        new: "fire_spread_radius_around_player",
        label: "불 번짐 범위",
        type: "number",
        min: -1,
        max: 512,
        hint: "플레이어 주변 몇 블록까지 불이 번질지예요. 0이면 번지지 않아요.",
      },
      {
        old: "randomTickSpeed",
        new: "random_tick_speed",
        label: "작물 성장 속도",
        type: "number",
        min: 0,
        max: 1000,
        hint: "기본값은 3이에요. 너무 높이면 렉이 걸려요.",
      },
      { old: "doTileDrops", new: "block_drops", label: "블록을 캐면 아이템 드롭", type: "switch" },
      {
        old: "allowEnteringNetherUsingPortals",
        new: "allow_entering_nether_using_portals",
        label: "네더 포탈 이동",
        type: "switch",
      },
      { old: "commandBlocksEnabled", new: "command_blocks_work", label: "커맨드 블록", type: "switch" },
    ],
  },
  {
    title: "몹",
    rules: [
      { old: "doMobSpawning", new: "spawn_mobs", label: "몹 스폰", type: "switch" },
      { old: "spawnMonsters", new: "spawn_monsters", label: "몬스터 스폰", type: "switch" },
      { old: "doInsomnia", new: "spawn_phantoms", label: "팬텀 스폰", type: "switch" },
      { old: "doTraderSpawning", new: "spawn_wandering_traders", label: "떠돌이 상인 스폰", type: "switch" },
      { old: "doPatrolSpawning", new: "spawn_patrols", label: "약탈자 순찰대 스폰", type: "switch" },
      { old: "doWardenSpawning", new: "spawn_wardens", label: "워든 스폰", type: "switch" },
      { old: "disableRaids", new: "raids", label: "습격", type: "switch", inverted: true },
      { old: "doMobLoot", new: "mob_drops", label: "몹을 잡으면 아이템 드롭", type: "switch" },
    ],
  },
];

/** The whole number at the start of a version part ("11-pre1" reads 11); 0 when there is none. */
function leadingNumber(part: string | undefined): number {
  const digits = /^\d+/.exec(part ?? "");
  return digits ? Number(digits[0]) : 0;
}

/** Whether a game version names its rules in snake_case: 1.21.11 and later, pre-releases included. */
export function usesNewRuleNames(version: string | null | undefined): boolean {
  const parts = (version ?? "").split(".");
  const major = leadingNumber(parts[0]);
  const minor = leadingNumber(parts[1]);
  const patch = leadingNumber(parts[2]);
  if (major > 1) return true;
  if (major < 1) return false;
  return minor > 21 || (minor === 21 && patch >= 11);
}

/** The rule's name under the chosen naming; null when the rule does not exist there. */
export function ruleName(rule: GameRule, newNames: boolean): string | null {
  return newNames ? rule.new : rule.old;
}

/** Every name the tab asks the server for, in table order. */
export function ruleNames(newNames: boolean): string[] {
  return gameRuleTable.flatMap((group) =>
    group.rules.flatMap((rule) => {
      const name = ruleName(rule, newNames);
      return name === null ? [] : [name];
    }),
  );
}

/** Only the old naming's `disableRaids` is inverted: its switch means that raids happen. */
export function isInverted(rule: GameRule, newNames: boolean): boolean {
  return !newNames && rule.inverted === true;
}

/** Whether a switch shows on, given the value the server answered. */
export function switchOn(answered: string | undefined, inverted: boolean): boolean {
  return (answered === "true") !== inverted;
}

/** The value text sent when a switch is turned on or off. */
export function switchValue(on: boolean, inverted: boolean): string {
  return on !== inverted ? "true" : "false";
}

/**
 * What leaving a number input sends: the typed text (or the answered value) taken to the nearest whole number,
 * halves upwards, and clamped; an empty or non-numeric text falls back to the answered value. Null when the
 * result equals the answered value, so nothing is sent.
 */
export function committedNumber(typed: string | undefined, answered: string, min: number, max: number): string | null {
  const text = (typed ?? answered).trim();
  const number = text === "" ? Number.NaN : Number(text);
  if (!Number.isFinite(number)) return null;
  const result = Math.min(max, Math.max(min, Math.floor(number + 0.5)));
  return result === Number(answered) ? null : String(result);
}
