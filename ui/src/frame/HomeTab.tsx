import { Check, Copy, TriangleAlert } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { kindInfo } from "../format";
import type { LogLine } from "../root";
import type { ServerView, Snapshot } from "../types";
import { Avatar, LogRow, Spinner } from "../widgets";
import { useCopy } from "./copy";
import { elapsedSeconds, HOME_LOG_LINES, memoryText, tunnelBadge, tunnelWarning, uptimeText } from "./frameState";

/** The uptime text, recomputed every second while the start time is known (and at once when it changes). */
function useUptime(startedAt: number | null): string | null {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startedAt === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [startedAt]);
  return startedAt === null ? null : uptimeText(elapsedSeconds(now, startedAt));
}

export function HomeTab({
  snapshot,
  server,
  logs,
}: {
  snapshot: Snapshot;
  server: ServerView;
  logs: readonly LogLine[];
}) {
  const running = snapshot.status === "running";
  const uptime = useUptime(snapshot.startedAt);
  return (
    <div className="home">
      <div className="stats">
        <Stat label={kindInfo(server.kind).label} value={server.version ?? ""} />
        <Stat label="메모리" value={memoryText(server.memoryMb)} />
        <Stat label="가동" value={uptime ?? "—"} testId="uptime" />
        <Stat label="접속" value={running ? `${snapshot.players.length}명` : "—"} testId="online" />
      </div>
      <div className="home-grid">
        <AddressCard snapshot={snapshot} server={server} />
        <section className="card">
          <div className="card-head">
            <span>접속 중</span>
          </div>
          {snapshot.players.length === 0 ? (
            <p className="none">없음</p>
          ) : (
            <ul className="home-players" data-testid="players">
              {snapshot.players.map((name) => (
                <li key={name} className="home-player">
                  <Avatar name={name} />
                  <span className="home-player-name">{name}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
      <LogCard logs={logs} />
    </div>
  );
}

function Stat(props: { label: string; value: string; testId?: string }) {
  return (
    <div className="stat">
      <div className="stat-label">{props.label}</div>
      <div className="stat-value" data-testid={props.testId}>
        {props.value}
      </div>
    </div>
  );
}

function AddressCard({ snapshot, server }: { snapshot: Snapshot; server: ServerView }) {
  const { copied, copy } = useCopy();
  const running = snapshot.status === "running";
  const tunnel = snapshot.tunnel;
  const badge = tunnelBadge(tunnel);
  return (
    <section className="card">
      <div className="card-head">
        <span>주소</span>
        {running && (
          <span className="badge" data-tone={badge.tone} data-testid="tunnel-badge">
            {badge.text}
          </span>
        )}
      </div>
      <div className="home-address">
        <span className="home-address-text selectable">{server.address}</span>
        <button type="button" className="button button-soft button-sm" onClick={() => copy(server.address)}>
          {copied ? <Check size={13} aria-hidden="true" /> : <Copy size={13} aria-hidden="true" />}
          복사
        </button>
      </div>
      {running && tunnel.status === "connecting" && (
        <p className="note">
          <Spinner size={13} />
          <span>주소를 여는 중…</span>
        </p>
      )}
      {running && (tunnel.status === "error" || tunnel.status === "off") && (
        <p className="note note-warn" data-testid="tunnel-warning">
          <TriangleAlert size={13} aria-hidden="true" />
          <span>{tunnelWarning(tunnel, snapshot.lanAddress)}</span>
        </p>
      )}
      {snapshot.status === "starting" && (
        <p className="note">
          <span>처음 켤 때는 월드를 만드느라 1~2분쯤 걸려요.</span>
        </p>
      )}
    </section>
  );
}

/** The newest log lines, kept scrolled to the end whenever they change. */
function LogCard({ logs }: { logs: readonly LogLine[] }) {
  const view = useRef<HTMLDivElement>(null);
  const shown = logs.slice(-HOME_LOG_LINES);
  // biome-ignore lint/correctness/useExhaustiveDependencies: new lines are what moves the view to the end
  useLayoutEffect(() => {
    const el = view.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [logs]);
  return (
    <section className="card home-log">
      <div className="card-head">
        <span>기록</span>
      </div>
      <div className="home-log-view selectable" ref={view} data-testid="home-log">
        {shown.length === 0 ? (
          <p className="none home-log-none">없음</p>
        ) : (
          shown.map((line) => <LogRow key={line.key} text={line.text} />)
        )}
      </div>
    </section>
  );
}
