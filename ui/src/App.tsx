import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "./api";
import { Frame } from "./frame/Frame";
import { TitleBar } from "./frame/TitleBar";
import { Gate } from "./gates/Gate";
import { PendingGate } from "./gates/PendingGate";
import { SignIn } from "./gates/SignIn";
import { UpdateGate } from "./gates/UpdateGate";
import { fire } from "./notify";
import { appendLog, chooseScreen, clearsLogs, MAX_LOG_LINES, type Seen } from "./root";
import { Toast } from "./Toast";
import type { Snapshot } from "./types";
import { Spinner } from "./widgets";

// Each line gets a number of its own so that dropping the oldest lines does not re-key the rest.
interface LogLine {
  key: number;
  text: string;
}

let lineNumber = 0;

function numbered(text: string): LogLine {
  lineNumber += 1;
  return { key: lineNumber, text };
}

/** Whether the page runs inside the application window rather than a browser tab. */
function insideWindow(): boolean {
  return Boolean(window.webkit?.messageHandlers?.tarnwick);
}

/**
 * The page's root: follows the core's snapshot and log lines, shows notices, and picks the screen: a gate while
 * the program updates itself or the user may not come in yet, else the main frame.
 */
export function App() {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [numberedLogs, setLogs] = useState<LogLine[]>([]);
  const [version, setVersion] = useState("");
  const seen = useRef<Seen | null>(null);

  const handleSnapshot = useCallback((next: Snapshot) => {
    if (clearsLogs(seen.current, next)) setLogs([]);
    seen.current = { status: next.status, selectedId: next.selectedId };
    setSnapshot(next);
  }, []);

  useEffect(() => {
    let live = true;
    const endState = api.onState((next) => {
      if (live) handleSnapshot(next);
    });
    const endLog = api.onLog((line) => {
      if (live) setLogs((lines) => appendLog(lines, numbered(line)));
    });
    // A failure of either shows nothing: the page waits for the first state event instead.
    api.getSnapshot().then(
      (next) => {
        if (live) handleSnapshot(next);
      },
      () => {},
    );
    // The answer holds every line logged before it, so it replaces what events brought meanwhile.
    api.getLogs().then(
      (lines) => {
        if (live) setLogs(lines.slice(-MAX_LOG_LINES).map(numbered));
      },
      () => {},
    );
    api.appVersion().then(
      (text) => {
        if (live) setVersion(text);
      },
      () => {},
    );
    return () => {
      live = false;
      endState();
      endLog();
    };
  }, [handleSnapshot]);

  useEffect(() => {
    if (!insideWindow()) return;
    const suppress = (event: MouseEvent) => event.preventDefault();
    document.addEventListener("contextmenu", suppress);
    return () => document.removeEventListener("contextmenu", suppress);
  }, []);

  const logs = useMemo(() => numberedLogs.map((line) => line.text), [numberedLogs]);

  return (
    <div className="app">
      <Screen snapshot={snapshot} logs={logs} />
      <TitleBar snapshot={snapshot} />
      <Toast />
      <Probe session={snapshot?.session ?? ""} version={version} logs={numberedLogs} />
    </div>
  );
}

/**
 * What the page holds, in a hidden element that the window's own tests read: the session, the shell's version
 * and the log lines on view.
 */
function Probe({ session, version, logs }: { session: string; version: string; logs: LogLine[] }) {
  return (
    <div hidden>
      <span data-testid="session">{session}</span>
      <span data-testid="version">{version}</span>
      <ul data-testid="logs">
        {logs.map((line) => (
          <li key={line.key}>{line.text}</li>
        ))}
      </ul>
    </div>
  );
}

function Screen({ snapshot, logs }: { snapshot: Snapshot | null; logs: string[] }) {
  const screen = chooseScreen(snapshot);
  if (!snapshot || screen === "none") return null;
  switch (screen) {
    case "update":
      return <UpdateGate update={snapshot.update} />;
    case "unconfigured":
      return <Gate title="중계 서버가 설정되지 않았어요" detail="새 설치 파일을 받아 다시 설치해 주세요." />;
    case "loading":
      return (
        <section className="gate" aria-busy="true">
          <Spinner size={20} />
        </section>
      );
    case "offline":
      return (
        <Gate
          title="서버에 연결하지 못했어요"
          detail="인터넷 연결을 확인해 주세요."
          actions={
            <>
              <button type="button" className="button button-primary" onClick={() => fire(api.refreshAccount())}>
                다시 시도
              </button>
              <button type="button" className="button button-ghost" onClick={() => fire(api.logout())}>
                로그아웃
              </button>
            </>
          }
        />
      );
    case "signin":
      return <SignIn />;
    case "pending":
      return <PendingGate snapshot={snapshot} />;
    case "rejected":
      return (
        <Gate
          title="승인되지 않은 계정이에요"
          detail="관리자에게 문의해 주세요."
          actions={
            <button type="button" className="button button-soft" onClick={() => fire(api.logout())}>
              로그아웃
            </button>
          }
        />
      );
    default:
      return <Frame snapshot={snapshot} logs={logs} />;
  }
}
