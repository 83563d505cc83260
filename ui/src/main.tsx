import { TriangleAlert } from "lucide-react";
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { api, errorText, initZoom } from "./api";
import type { SessionState, Snapshot } from "./types";
import "./app.css";

// The core keeps at most this many log lines; the page shows no more than that either.
const MAX_LOG_LINES = 2000;

const sessionLabels: Record<SessionState, string> = {
  unconfigured: "중계 서버 설정 없음",
  signedOut: "로그아웃됨",
  loading: "계정 확인 중",
  offline: "오프라인",
  signedIn: "로그인됨",
};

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

function appendLine(lines: LogLine[], text: string): LogLine[] {
  const next = lines.length >= MAX_LOG_LINES ? lines.slice(lines.length - MAX_LOG_LINES + 1) : lines.slice();
  next.push(numbered(text));
  return next;
}

function App() {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [logs, setLogs] = useState<LogLine[]>([]);
  const [version, setVersion] = useState("");
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const fail = (error: unknown) => {
      if (live) setFailure(errorText(error));
    };
    const endState = api.onState((next) => setSnapshot(next));
    const endLog = api.onLog((line) => setLogs((lines) => appendLine(lines, line)));
    api.getSnapshot().then((next) => {
      if (live) setSnapshot(next);
    }, fail);
    // The answer already holds every line logged before it, so it replaces what events brought meanwhile.
    api.getLogs().then((lines) => {
      if (live) setLogs(lines.slice(-MAX_LOG_LINES).map(numbered));
    }, fail);
    api.appVersion().then((text) => {
      if (live) setVersion(text);
    }, fail);
    return () => {
      live = false;
      endState();
      endLog();
    };
  }, []);

  return (
    <main className="status">
      <h1>Tarnwick</h1>
      {failure !== null && (
        <p className="banner" role="alert">
          <TriangleAlert size={14} aria-hidden="true" />
          {failure}
        </p>
      )}
      <dl className="card facts">
        <dt>세션</dt>
        <dd>
          <span data-testid="session">{snapshot ? snapshot.session : ""}</span>
          {snapshot && <span className="none"> · {sessionLabels[snapshot.session] ?? snapshot.session}</span>}
        </dd>
        <dt>서버 상태</dt>
        <dd>{snapshot?.status ?? ""}</dd>
        <dt>버전</dt>
        <dd data-testid="version">{version}</dd>
      </dl>
      <section className="card">
        {logs.length === 0 && <p className="none">기록이 없어요</p>}
        <ul className="log selectable" data-testid="logs">
          {logs.map((line) => (
            <li key={line.key}>{line.text}</li>
          ))}
        </ul>
      </section>
    </main>
  );
}

initZoom();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
