import { Check, KeyRound, RefreshCw, X } from "lucide-react";
import { type FormEvent, type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import type { ToastKind } from "../notify";
import { useSupersede } from "../supersede";
import type { AdminUser } from "../types";
import { Spinner } from "../widgets";
import { MIN_PASSWORD } from "./AppSettings";
import { pendingCount, relativeTime, serverAddresses, statusBadge } from "./adminRules";
import "./areas.css";

interface AdminViewProps {
  /** The administrator's own account: their row offers no actions. */
  selfId: number;
  domain: string;
  notify: (message: string, kind?: ToastKind) => void;
}

/** The relay service's users, for an administrator to approve, refuse or suspend, and to reset passwords. */
export function AdminView({ selfId, domain, notify }: AdminViewProps) {
  const [users, setUsers] = useState<AdminUser[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // The users whose request is under way: requests for different users may run side by side.
  const [working, setWorking] = useState<ReadonlySet<number>>(new Set());
  const [formFor, setFormFor] = useState<number | null>(null);
  const [password, setPassword] = useState("");
  const live = useRef(true);

  // The users on view stay until an answer replaces them or a failure is shown instead. A refresh and the reload
  // after a change may cross: only the latest load's answer or failure counts.
  const loads = useSupersede();
  const load = useCallback(() => {
    const latest = loads.next();
    setFailure(null);
    api.adminUsers().then(
      latest(setUsers),
      latest((error: unknown) => setFailure(errorText(error))),
    );
  }, [loads]);

  useEffect(() => {
    live.current = true;
    load();
    return () => {
      live.current = false;
    };
  }, [load]);

  const mark = (id: number, on: boolean) =>
    setWorking((all) => {
      const next = new Set(all);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const fail = (error: unknown) => notify(errorText(error), "error");

  const setStatus = (user: AdminUser, status: "approved" | "rejected") => {
    mark(user.id, true);
    api
      .adminSetStatus(user.id, status)
      .then(load, fail)
      .finally(() => {
        if (live.current) mark(user.id, false);
      });
  };

  const toggleForm = (user: AdminUser) => {
    setFormFor((open) => (open === user.id ? null : user.id));
    setPassword("");
  };

  const setUserPassword = (user: AdminUser) => (event: FormEvent) => {
    event.preventDefault();
    if (password.length < MIN_PASSWORD || working.has(user.id)) return;
    mark(user.id, true);
    api
      .adminSetPassword(user.id, password)
      .then(() => {
        notify(`${user.username}의 비밀번호를 바꿨어요. 새 비밀번호를 직접 알려 주세요`);
        if (!live.current) return;
        setFormFor(null);
        setPassword("");
      }, fail)
      .finally(() => {
        if (live.current) mark(user.id, false);
      });
  };

  const pending = users ? pendingCount(users) : 0;
  const now = Date.now() / 1000;

  let content: ReactNode;
  if (failure !== null) {
    content = <p className="empty">{failure}</p>;
  } else if (users === null) {
    content = (
      <div className="empty" aria-busy="true">
        <Spinner size={18} />
      </div>
    );
  } else {
    content = (
      <ul className="list admin-users">
        {users.map((user) => {
          const badge = statusBadge(user.status);
          return (
            <li key={user.id} className="list-row admin-user" data-testid={`user-${user.username}`}>
              <div className="admin-user-main">
                <div className="admin-user-name">
                  <span className="list-name">{user.username}</span>
                  {user.isAdmin && (
                    <span className="badge" data-tone="plain">
                      관리자
                    </span>
                  )}
                  <span className="badge" data-tone={badge.tone}>
                    {badge.label}
                  </span>
                </div>
                <div className="list-meta admin-user-meta">
                  <span>{relativeTime(user.createdAt, now)}</span>
                  {user.servers.length > 0 && <span>{serverAddresses(user.servers, domain)}</span>}
                </div>
              </div>
              {working.has(user.id) ? (
                <Spinner size={15} />
              ) : (
                user.id !== selfId && (
                  <div className="admin-user-actions">
                    {user.status !== "approved" && (
                      <button
                        type="button"
                        className="button button-primary button-sm"
                        onClick={() => setStatus(user, "approved")}
                      >
                        <Check size={13} aria-hidden="true" />
                        승인
                      </button>
                    )}
                    {user.status !== "rejected" && (
                      <button
                        type="button"
                        className="button button-soft button-sm"
                        onClick={() => setStatus(user, "rejected")}
                      >
                        {user.status === "pending" ? "거절" : "정지"}
                      </button>
                    )}
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={`${user.username} 비밀번호 초기화`}
                      title="비밀번호 초기화"
                      onClick={() => toggleForm(user)}
                    >
                      <KeyRound size={14} aria-hidden="true" />
                    </button>
                  </div>
                )
              )}
              {formFor === user.id && (
                <form className="admin-password" onSubmit={setUserPassword(user)}>
                  <input
                    className="input admin-password-input"
                    type="text"
                    // biome-ignore lint/a11y/noAutofocus: the form opens because the user asked to type here
                    autoFocus
                    maxLength={128}
                    spellCheck={false}
                    autoComplete="off"
                    placeholder="새 비밀번호 (8자 이상)"
                    aria-label={`${user.username} 새 비밀번호`}
                    value={password}
                    onChange={(event) => setPassword(event.target.value)}
                  />
                  <button
                    type="submit"
                    className="button button-soft"
                    disabled={password.length < MIN_PASSWORD || working.has(user.id)}
                  >
                    변경
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label="취소"
                    title="취소"
                    onClick={() => setFormFor(null)}
                  >
                    <X size={14} aria-hidden="true" />
                  </button>
                </form>
              )}
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <div className="area">
      <header className="area-header">
        <div className="area-header-title">
          <h2 className="area-title">관리</h2>
          {pending > 0 && (
            <span className="badge" data-tone="warn">
              승인 대기 {pending}
            </span>
          )}
        </div>
        <button
          type="button"
          className="icon-button icon-button-box"
          aria-label="새로 고침"
          title="새로 고침"
          onClick={load}
        >
          <RefreshCw size={14} aria-hidden="true" />
        </button>
      </header>
      <div className="area-content">{content}</div>
    </div>
  );
}
