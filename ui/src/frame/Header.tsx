import { Check, Copy, Power } from "lucide-react";
import { api } from "../api";
import type { ServerView, Snapshot } from "../types";
import { Spinner } from "../widgets";
import { useCopy } from "./copy";
import { statusWords } from "./frameState";

interface HeaderProps {
  snapshot: Snapshot;
  server: ServerView;
  busy: boolean;
  run: (request: () => Promise<unknown>) => void;
}

/** The selected server's name, its address chip, and for an installed server its status and start/stop button. */
export function Header({ snapshot, server, busy, run }: HeaderProps) {
  const { copied, copy } = useCopy();
  const status = snapshot.status;
  return (
    <header className="server-header">
      <div className="server-header-title">
        <h1 className="server-name">{server.name}</h1>
        <button type="button" className="address-chip" title="주소 복사" onClick={() => copy(server.address)}>
          <span data-testid="address">{server.address}</span>
          {copied ? <Check size={13} aria-hidden="true" /> : <Copy size={13} aria-hidden="true" />}
        </button>
      </div>
      {server.installed && (
        <div className="server-header-state">
          <span className="state" data-testid="status">
            <span className="state-dot" data-status={status} aria-hidden="true" />
            <span className="state-word">{statusWords[status]}</span>
          </span>
          {status === "idle" && (
            <button
              type="button"
              className="button button-primary"
              disabled={busy}
              onClick={() => run(() => api.startServer())}
            >
              <Power size={15} strokeWidth={2.4} aria-hidden="true" />
              켜기
            </button>
          )}
          {status === "starting" && (
            <button
              type="button"
              className="button button-soft"
              disabled={busy}
              onClick={() => run(() => api.stopServer())}
            >
              취소
            </button>
          )}
          {status === "running" && (
            <button
              type="button"
              className="button button-soft"
              disabled={busy}
              onClick={() => run(() => api.stopServer())}
            >
              <Power size={15} strokeWidth={2.4} aria-hidden="true" />
              끄기
            </button>
          )}
          {status === "stopping" && (
            <button type="button" className="button button-soft" disabled aria-label="끄는 중">
              <Spinner size={14} />
            </button>
          )}
        </div>
      )}
    </header>
  );
}
