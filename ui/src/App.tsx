import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "./api";
import { Frame } from "./frame/Frame";
import { TitleBar } from "./frame/TitleBar";
import { Gate } from "./gates/Gate";
import { PendingGate } from "./gates/PendingGate";
import { SignIn } from "./gates/SignIn";
import { UpdateGate } from "./gates/UpdateGate";
import { fire } from "./notify";
import {
  appendLogs,
  chooseScreen,
  clearsLogs,
  LOG_FLUSH_MS,
  type LogLine,
  MAX_LOG_LINES,
  type Screen as ScreenId,
  type Seen,
} from "./root";
import { Supersede } from "./supersede";
import { Toast } from "./Toast";
import type { Snapshot } from "./types";
import { Spinner, useDialogOpen } from "./widgets";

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
  // The core may send a `state` event before it answers an earlier `get_snapshot`, and log lines or a clearing
  // before it answers `get_logs`: a start-up answer never replaces anything newer than its request.
  const states = useRef(new Supersede());
  const logChanges = useRef(new Supersede());

  // Lines that arrived since the view was last drawn: a busy server prints hundreds a second, and the views take
  // them in one step per frame rather than one render per line.
  const pending = useRef<LogLine[]>([]);
  const flushScheduled = useRef(false);

  const flushLogs = useCallback(() => {
    flushScheduled.current = false;
    const more = pending.current;
    if (more.length === 0) return;
    pending.current = [];
    setLogs((lines) => appendLogs(lines, more));
  }, []);

  const queueLog = useCallback(
    (line: LogLine) => {
      pending.current.push(line);
      if (pending.current.length > MAX_LOG_LINES) pending.current.shift();
      if (flushScheduled.current) return;
      flushScheduled.current = true;
      // Whichever comes first: the next frame, or a short wait when no frames are drawn (a hidden window).
      let done = false;
      const once = () => {
        if (done) return;
        done = true;
        flushLogs();
      };
      requestAnimationFrame(once);
      setTimeout(once, LOG_FLUSH_MS);
    },
    [flushLogs],
  );

  const handleSnapshot = useCallback((next: Snapshot) => {
    if (clearsLogs(seen.current, next)) {
      logChanges.current.bump();
      // Lines still waiting to be drawn came before the clearing and go with it.
      pending.current = [];
      setLogs([]);
    }
    seen.current = { status: next.status, selectedId: next.selectedId };
    setSnapshot(next);
  }, []);

  useEffect(() => {
    let live = true;
    const endState = api.onState((next) => {
      if (!live) return;
      states.current.bump();
      handleSnapshot(next);
    });
    const endLog = api.onLog((line) => {
      if (!live) return;
      logChanges.current.bump();
      queueLog(numbered(line));
    });
    // A failure of either shows nothing: the page waits for the first state event instead.
    const snapshotMark = states.current.mark();
    api.getSnapshot().then(
      (next) => {
        if (live && states.current.current(snapshotMark)) handleSnapshot(next);
      },
      () => {},
    );
    const logsMark = logChanges.current.mark();
    api.getLogs().then(
      (lines) => {
        if (live && logChanges.current.current(logsMark)) setLogs(appendLogs([], lines.map(numbered)));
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
  }, [handleSnapshot, queueLog]);

  useEffect(() => {
    if (!insideWindow()) return;
    const suppress = (event: MouseEvent) => event.preventDefault();
    document.addEventListener("contextmenu", suppress);
    return () => document.removeEventListener("contextmenu", suppress);
  }, []);

  const screen = chooseScreen(snapshot);
  // The title bar sits behind an open dialog of the frame like the rest of the page.
  const behindDialog = useDialogOpen() && screen === "frame";

  return (
    <div className="app">
      <Screen snapshot={snapshot} screen={screen} logs={numberedLogs} />
      <TitleBar snapshot={snapshot} inert={behindDialog} />
      <Toast />
      {import.meta.env.MODE === "test" && (
        <Probe session={snapshot?.session ?? ""} version={version} logs={numberedLogs} />
      )}
    </div>
  );
}

/**
 * What the page holds, in a hidden element that the window's own tests read: the session, the shell's version
 * and the log lines on view. Only test builds of the page have it.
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

/**
 * The screen that fills the window. For as long as the session is signed in the frame stays mounted, hidden
 * under whichever gate is shown, so that its area, tab and open dialog are there again when the gate goes.
 */
function Screen({ snapshot, screen, logs }: { snapshot: Snapshot | null; screen: ScreenId; logs: readonly LogLine[] }) {
  if (!snapshot || screen === "none") return null;
  const gate = gateFor(snapshot, screen);
  if (snapshot.session !== "signedIn") return gate;
  return (
    <>
      <Frame snapshot={snapshot} logs={logs} covered={gate !== null} />
      {gate}
    </>
  );
}

function gateFor(snapshot: Snapshot, screen: ScreenId) {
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
      return null;
  }
}
