import { ArrowDown, CornerDownLeft } from "lucide-react";
import { type FormEvent, type KeyboardEvent, useEffect, useLayoutEffect, useRef, useState } from "react";
import { api } from "../api";
import { notifyFailure } from "../notify";
import type { LogLine } from "../root";
import type { Snapshot } from "../types";
import { LogRow } from "../widgets";
import { historyEntry, isFollowing, pushHistory, walkHistory } from "./consoleState";
import "./console.css";

/**
 * The server's console: the lines as they arrive, following the newest one until the user scrolls up, and an
 * input that sends commands to the running server with a history walked by Up and Down.
 */
export function ConsoleTab({ snap, logs }: { snap: Snapshot; logs: readonly LogLine[] }) {
  const running = snap.status === "running";
  const [input, setInput] = useState("");
  const [history, setHistory] = useState<string[]>([]);
  const [position, setPosition] = useState(-1);
  const [following, setFollowing] = useState(true);
  const view = useRef<HTMLDivElement>(null);

  // biome-ignore lint/correctness/useExhaustiveDependencies: new lines are what moves the view to the end
  useLayoutEffect(() => {
    const el = view.current;
    if (following && el) el.scrollTop = el.scrollHeight;
  }, [logs, following]);

  // Leaving the running state starts the walk afresh; the input keeps its text.
  useEffect(() => {
    if (!running) setPosition(-1);
  }, [running]);

  const send = (event: FormEvent) => {
    event.preventDefault();
    const command = input.trim();
    if (command === "" || !running) return;
    setInput("");
    setPosition(-1);
    setHistory((h) => pushHistory(h, command));
    setFollowing(true);
    api.sendCommand(command).catch(notifyFailure);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
    event.preventDefault();
    const next = walkHistory(position, event.key === "ArrowUp" ? "up" : "down", history.length);
    setPosition(next);
    setInput(historyEntry(history, next));
  };

  return (
    <div className="console">
      <div
        className="console-log selectable"
        ref={view}
        data-testid="console-log"
        onScroll={(event) => setFollowing(isFollowing(event.currentTarget))}
      >
        {logs.map((line) => (
          <LogRow key={line.key} text={line.text} />
        ))}
      </div>
      {!following && (
        <button
          type="button"
          className="console-jump"
          aria-label="최신 기록으로"
          title="최신 기록으로"
          onClick={() => setFollowing(true)}
        >
          <ArrowDown size={14} aria-hidden="true" />
        </button>
      )}
      <form className="console-input" onSubmit={send}>
        <span className="console-prompt" aria-hidden="true">
          /
        </span>
        <input
          className="console-field"
          value={input}
          onChange={(event) => setInput(event.target.value)}
          onKeyDown={onKeyDown}
          placeholder={running ? "명령어" : "서버가 꺼져 있어요"}
          disabled={!running}
          spellCheck={false}
          autoComplete="off"
          aria-label="명령어"
        />
        <button type="submit" className="icon-button" aria-label="보내기" disabled={!running || input.trim() === ""}>
          <CornerDownLeft size={14} aria-hidden="true" />
        </button>
      </form>
    </div>
  );
}
