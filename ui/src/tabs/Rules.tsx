import { type KeyboardEvent, useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import type { ToastKind } from "../notify";
import { useSupersede } from "../supersede";
import type { Pair, ServerView, Snapshot } from "../types";
import { Field, Spinner, Toggle } from "../widgets";
import {
  committedNumber,
  type GameRule,
  gameRuleTable,
  isInverted,
  ruleName,
  ruleNames,
  switchOn,
  switchValue,
  usesNewRuleNames,
} from "./gameRules";
import "./tabs.css";

type Values = Record<string, string>;

interface RulesTabProps {
  snap: Snapshot;
  server: ServerView;
  notify: (message: string, kind?: ToastKind) => void;
}

/**
 * The game rules of the running server, asked of its console whenever it starts running or its version
 * changes, and changed one at a time. Nothing is shown while the server is off: the console is the only source.
 */
export function RulesTab({ snap, server, notify }: RulesTabProps) {
  const running = snap.status === "running";
  const newNames = usesNewRuleNames(server.version);
  const [values, setValues] = useState<Values | null>(null);
  const [typed, setTyped] = useState<Values>({});
  // Each rule has at most one change on its way; changes of different rules may run side by side.
  const [changing, setChanging] = useState<ReadonlySet<string>>(new Set());
  // The parent may hand a new callback on every render; asking the server again for that would be wrong.
  const notifyRef = useRef(notify);
  notifyRef.current = notify;

  // An answer for a state that has passed (stopped, another version, the tab left) is dropped.
  const reads = useSupersede();
  // biome-ignore lint/correctness/useExhaustiveDependencies: any new version asks again, not only a new naming
  useEffect(() => {
    const latest = reads.next();
    setValues(null);
    if (!running) return;
    api.gamerules(ruleNames(newNames)).then(
      latest((pairs: Pair[]) => setValues(Object.fromEntries(pairs))),
      latest((failure: unknown) => {
        setValues({});
        notifyRef.current(errorText(failure), "error");
      }),
    );
  }, [running, server.version, newNames]);

  const dropTyped = (name: string) =>
    setTyped((all) => {
      const { [name]: _, ...rest } = all;
      return rest;
    });

  const markChanging = (name: string, on: boolean) =>
    setChanging((all) => {
      const next = new Set(all);
      if (on) next.add(name);
      else next.delete(name);
      return next;
    });

  const change = (name: string, value: string) => {
    markChanging(name, true);
    api
      .setGamerule(name, value)
      .then(
        (now) => setValues((all) => (all === null ? all : { ...all, [name]: now })),
        (failure) => notify(errorText(failure), "error"),
      )
      .finally(() => {
        markChanging(name, false);
        dropTyped(name);
      });
  };

  if (!running) {
    return (
      <div className="empty">
        {snap.status === "idle" ? <p>서버를 켜면 게임 규칙을 바꿀 수 있어요.</p> : <Spinner size={18} />}
      </div>
    );
  }
  if (values === null) {
    return (
      <div className="empty" aria-busy="true">
        <Spinner size={18} />
      </div>
    );
  }

  const answered = (rule: GameRule) => {
    const name = ruleName(rule, newNames);
    return name !== null && Object.hasOwn(values, name) ? name : null;
  };
  const groups = gameRuleTable
    .map((group) => ({ title: group.title, rules: group.rules.filter((rule) => answered(rule) !== null) }))
    .filter((group) => group.rules.length > 0);
  if (groups.length === 0) {
    return (
      <div className="empty">
        <p>서버에서 게임 규칙을 읽지 못했어요.</p>
      </div>
    );
  }

  const control = (rule: GameRule, name: string) => {
    const value = values[name] ?? "";
    if (rule.type === "switch") {
      const inverted = isInverted(rule, newNames);
      return (
        <Toggle
          label={rule.label}
          checked={switchOn(value, inverted)}
          onChange={(on) => {
            if (changing.size === 0) change(name, switchValue(on, inverted));
          }}
        />
      );
    }
    const min = rule.min ?? 0;
    const max = rule.max ?? 0;
    // The typed text stays on view while its change is under way and goes once the answer has come.
    const commit = () => {
      const next = committedNumber(typed[name], value, min, max);
      if (next === null) dropTyped(name);
      else change(name, next);
    };
    return (
      <input
        className="input input-number"
        type="number"
        inputMode="numeric"
        aria-label={rule.label}
        min={min}
        max={max}
        value={typed[name] ?? value}
        disabled={changing.has(name)}
        onChange={(event) => setTyped((all) => ({ ...all, [name]: event.target.value }))}
        onBlur={commit}
        onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
          if (event.key === "Enter") event.currentTarget.blur();
        }}
      />
    );
  };

  return (
    <div className="view rules">
      {groups.map((group) => (
        <section key={group.title} className="rules-group">
          <h3 className="list-head">{group.title}</h3>
          <div className="card fields">
            {group.rules.map((rule) => {
              const name = answered(rule) as string;
              return (
                <Field key={name} label={rule.label} hint={rule.hint}>
                  {control(rule, name)}
                </Field>
              );
            })}
          </div>
        </section>
      ))}
    </div>
  );
}
