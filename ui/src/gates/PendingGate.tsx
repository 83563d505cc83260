import { useCallback, useEffect, useRef } from "react";
import { api } from "../api";
import { fire, notify, notifyFailure } from "../notify";
import type { Snapshot } from "../types";
import { Gate } from "./Gate";

/** How often the gate asks the relay whether the account has been approved. */
export const PENDING_CHECK_MS = 8000;

/** Shown while the account waits for an administrator; moves on by itself once the account's status changes. */
export function PendingGate({ snapshot }: { snapshot: Snapshot }) {
  const latest = useRef(snapshot);
  latest.current = snapshot;
  const mounted = useRef(true);
  // The check that is out, if any: a slow relay must not pile up one check every 8 s behind it.
  const pending = useRef<Promise<unknown> | null>(null);
  const refresh = useCallback(() => {
    if (!pending.current) {
      const call = api.refreshAccount();
      pending.current = call;
      const clear = () => {
        if (pending.current === call) pending.current = null;
      };
      call.then(clear, clear);
    }
    return pending.current;
  }, []);

  useEffect(() => {
    mounted.current = true;
    // The answer does not matter here: a new status reaches the page through the state event.
    const timer = setInterval(() => {
      refresh().catch(() => {});
    }, PENDING_CHECK_MS);
    return () => {
      mounted.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  const checkNow = () => {
    refresh().then(() => {
      if (mounted.current && latest.current.account?.status === "pending") notify("아직 승인 전이에요");
    }, notifyFailure);
  };

  return (
    <Gate
      title="승인 대기 중"
      detail={`${snapshot.account?.username ?? ""} 계정이 승인되면 자동으로 넘어가요.`}
      actions={
        <>
          <button type="button" className="button button-soft" onClick={checkNow}>
            지금 확인
          </button>
          <button type="button" className="button button-ghost" onClick={() => fire(api.logout())}>
            로그아웃
          </button>
        </>
      }
    />
  );
}
