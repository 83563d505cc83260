import { Info, Plus, X } from "lucide-react";
import { type FormEvent, useEffect, useState } from "react";
import { api, errorText } from "../api";
import type { ToastKind } from "../notify";
import { useSupersede } from "../supersede";
import type { PlayerLists, Snapshot } from "../types";
import { Avatar } from "../widgets";
import { type PlayerListKind, playerListKinds, REREAD_AFTER_MS, validPlayerName } from "./playersRules";
import "./tabs.css";

const noLists: PlayerLists = { ops: [], whitelist: [], banned: [] };

interface PlayersTabProps {
  snap: Snapshot;
  notify: (message: string, kind?: ToastKind) => void;
}

/**
 * Who is on the server, and the game's operator, allow and ban lists. Changes are console commands to the
 * running server; the lists are read back from the game's own files once it has had time to write them.
 */
export function PlayersTab({ snap, notify }: PlayersTabProps) {
  const running = snap.status === "running";
  const [lists, setLists] = useState<PlayerLists>(noLists);
  // Reads after a change of status and after each command may cross: only the latest one's answer counts.
  const reads = useSupersede();

  const read = () => {
    const latest = reads.next();
    // A failed read keeps what is on view.
    api.playerLists().then(latest(setLists), () => {});
  };

  // biome-ignore lint/correctness/useExhaustiveDependencies: every change of status reads the lists again
  useEffect(read, [snap.status]);

  const send = (line: string) => {
    api.sendCommand(line).then(
      () => {
        setTimeout(read, REREAD_AFTER_MS);
      },
      (failure) => notify(errorText(failure), "error"),
    );
  };

  return (
    <div className="view players">
      {!running && (
        <p className="note">
          <Info size={13} aria-hidden="true" />
          목록은 서버가 켜져 있을 때 바꿀 수 있어요.
        </p>
      )}
      <section className="card">
        <h3 className="card-head">접속 중 {snap.players.length}</h3>
        {snap.players.length === 0 ? (
          <p className="none">없음</p>
        ) : (
          <ul className="players-online">
            {snap.players.map((name) => {
              const op = lists.ops.includes(name);
              return (
                <li key={name} className="players-online-row">
                  <Avatar name={name} />
                  <span className="players-online-name">
                    {name}
                    {op && (
                      <span className="badge" data-tone="plain">
                        관리자
                      </span>
                    )}
                  </span>
                  <span className="players-online-actions">
                    <button
                      type="button"
                      className="button button-soft button-sm"
                      onClick={() => send(`${op ? "deop" : "op"} ${name}`)}
                    >
                      {op ? "관리자 해제" : "관리자"}
                    </button>
                    <button type="button" className="button button-soft button-sm" onClick={() => send(`kick ${name}`)}>
                      추방
                    </button>
                    <button
                      type="button"
                      className="button button-danger button-sm"
                      onClick={() => send(`ban ${name}`)}
                    >
                      밴
                    </button>
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </section>
      <div className="players-lists">
        {playerListKinds.map((kind) => (
          <PlayerListCard key={kind.key} kind={kind} names={lists[kind.key]} running={running} send={send} />
        ))}
      </div>
    </div>
  );
}

interface PlayerListCardProps {
  kind: PlayerListKind;
  names: string[];
  running: boolean;
  send: (line: string) => void;
}

/** One of the game's player lists, with a remove button per name and a form that adds one. */
export function PlayerListCard({ kind, names, running, send }: PlayerListCardProps) {
  const [input, setInput] = useState("");
  const canAdd = running && validPlayerName(input);

  const add = (event: FormEvent) => {
    event.preventDefault();
    if (!canAdd) return;
    send(`${kind.addCommand} ${input.trim()}`);
    setInput("");
  };

  return (
    <section className="card player-list-card">
      <h3 className="card-head">
        {kind.title} {names.length}
      </h3>
      {names.length === 0 ? (
        <p className="none">없음</p>
      ) : (
        <ul className="player-list">
          {names.map((name, index) => (
            // A hand-edited file may name a player twice.
            // biome-ignore lint/suspicious/noArrayIndexKey: names alone may repeat
            <li key={`${index}:${name}`} className="player-list-row">
              <span className="player-list-name">{name}</span>
              <button
                type="button"
                className="icon-button"
                aria-label={`${name} 빼기`}
                disabled={!running}
                onClick={() => send(`${kind.removeCommand} ${name}`)}
              >
                <X size={13} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
      <form className="player-list-form" data-empty={names.length === 0} onSubmit={add}>
        <input
          className="input"
          value={input}
          onChange={(event) => setInput(event.target.value)}
          placeholder="닉네임"
          aria-label={`${kind.title} 닉네임`}
          maxLength={17}
          spellCheck={false}
          autoComplete="off"
          disabled={!running}
        />
        <button type="submit" className="icon-button icon-button-box" aria-label="추가" disabled={!canAdd}>
          <Plus size={14} aria-hidden="true" />
        </button>
      </form>
    </section>
  );
}
