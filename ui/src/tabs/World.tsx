import { Archive, ChevronDown, FolderOpen, FolderUp, Info, RotateCcw, Trash, Undo2 } from "lucide-react";
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import { formatSize } from "../format";
import type { ToastKind } from "../notify";
import { useSupersede } from "../supersede";
import type { ServerView, Snapshot, WorldInfo } from "../types";
import { Field, Spinner, Toggle } from "../widgets";
import {
  backupReasonLabel,
  backupTime,
  choicesWith,
  intervalChoices,
  intervalLabel,
  keepChoices,
  keepLabel,
  mentionsBackup,
} from "./worldRules";
import "./tabs.css";

type Operation = "backup" | "import" | "reset" | "restore" | "delete";

interface AutoBackup {
  onStop: boolean;
  hours: number;
  keep: number;
}

interface WorldTabProps {
  snap: Snapshot;
  server: ServerView;
  notify: (message: string, kind?: ToastKind) => void;
}

/**
 * The selected server's world and its backups: backing up, restoring, resetting and importing, one operation
 * at a time, and the automatic-backup settings. The list follows automatic and on-stop backups through the
 * launcher's log lines.
 */
export function WorldTab({ snap, server, notify }: WorldTabProps) {
  const idle = snap.status === "idle";
  const running = snap.status === "running";
  const [info, setInfo] = useState<WorldInfo | null>(null);
  const [operation, setOperation] = useState<Operation | null>(null);
  const [resetOpen, setResetOpen] = useState(false);
  const [seed, setSeed] = useState("");
  const [flat, setFlat] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [sentAuto, setSentAuto] = useState<{ values: AutoBackup; waiting: number } | null>(null);
  const live = useRef(true);
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  const locked = !idle || operation !== null;

  // A read after an operation and one after a backup line may cross: only the later one's answer counts.
  const reads = useSupersede();
  const read = useCallback(() => {
    const latest = reads.next();
    api.worldInfo().then(
      latest(setInfo),
      latest((failure: unknown) => notifyRef.current(errorText(failure), "error")),
    );
  }, [reads]);

  useEffect(() => {
    live.current = true;
    const end = api.onLog((line) => {
      if (mentionsBackup(line)) read();
    });
    return () => {
      live.current = false;
      end();
    };
  }, [read]);

  // biome-ignore lint/correctness/useExhaustiveDependencies: the world is read again whenever the server stops or leaves idle
  useEffect(read, [idle]);

  const run = (which: Operation, request: () => Promise<unknown>, success: string, done?: () => void) => {
    setOperation(which);
    request()
      .then(
        () => notify(success),
        (failure) => notify(errorText(failure), "error"),
      )
      .finally(() => {
        if (!live.current) return;
        setOperation(null);
        setConfirming(null);
        done?.();
        read();
      });
  };

  const importFrom = (kind: "zip" | "folder") => {
    api.pickPath(kind).then(
      (path) => {
        if (path) run("import", () => api.worldImport(path), "맵을 가져왔어요");
      },
      () => {},
    );
  };

  // The core sends the new values in a `state` before it answers, so once every change has been answered the
  // server's values are current; until then the controls show, and each change builds on, the last one sent.
  const auto: AutoBackup = sentAuto?.values ?? {
    onStop: server.autoBackupOnStop,
    hours: server.autoBackupHours,
    keep: server.autoBackupKeep,
  };
  const setAutoBackup = (change: Partial<AutoBackup>) => {
    const values = { ...auto, ...change };
    setSentAuto((sent) => ({ values, waiting: (sent?.waiting ?? 0) + 1 }));
    api
      .setAutoBackup(values.onStop, values.hours, values.keep)
      .catch((failure) => notify(errorText(failure), "error"))
      .finally(() => setSentAuto((sent) => (sent && sent.waiting > 1 ? { ...sent, waiting: sent.waiting - 1 } : null)));
  };

  if (info === null) return null;

  const busyIcon = (which: Operation, icon: ReactNode, size = 14) =>
    operation === which ? <Spinner size={size} /> : icon;

  return (
    <div className="view world">
      {!idle && (
        <p className="note">
          <Info size={13} aria-hidden="true" />
          월드를 바꾸는 작업은 서버를 끈 뒤에 할 수 있어요.
        </p>
      )}
      <div className="card fields">
        <Field
          label="지금 월드"
          hint={
            info.exists
              ? `${formatSize(info.size)}${info.seed ? `, 시드 ${info.seed}` : ""}`
              : "서버를 한 번 켜면 만들어져요."
          }
        >
          <button
            type="button"
            className="button button-soft"
            onClick={() => api.openServerFolder().catch((failure) => notify(errorText(failure), "error"))}
          >
            <FolderOpen size={15} aria-hidden="true" />
            폴더
          </button>
          <button
            type="button"
            className="button button-primary"
            disabled={operation !== null || !(idle || running) || !info.exists}
            onClick={() => run("backup", api.worldBackup, "백업했어요")}
          >
            {busyIcon("backup", <Archive size={15} aria-hidden="true" />)}
            백업
          </button>
        </Field>
        <Field label="맵 가져오기" hint="내려받은 맵으로 바꿔요. 지금 월드는 먼저 백업해 둬요.">
          <button type="button" className="button button-soft" disabled={locked} onClick={() => importFrom("zip")}>
            {busyIcon("import", <FolderUp size={15} aria-hidden="true" />)}
            zip 파일
          </button>
          <button type="button" className="button button-soft" disabled={locked} onClick={() => importFrom("folder")}>
            폴더
          </button>
        </Field>
        <Field label="새 월드로 초기화" hint="지금 월드를 백업한 뒤 지우고, 다음에 켤 때 새로 만들어요.">
          {!resetOpen && (
            <button type="button" className="button button-soft" disabled={locked} onClick={() => setResetOpen(true)}>
              <RotateCcw size={15} aria-hidden="true" />
              초기화
            </button>
          )}
        </Field>
        {resetOpen && (
          <div className="subform">
            <input
              className="input"
              value={seed}
              onChange={(event) => setSeed(event.target.value)}
              placeholder="시드 (비우면 무작위)"
              aria-label="시드"
              maxLength={64}
              spellCheck={false}
              autoComplete="off"
            />
            <span className="subform-label">평지</span>
            <Toggle label="평지 월드" checked={flat} onChange={setFlat} />
            <button
              type="button"
              className="button button-ghost"
              disabled={operation !== null}
              onClick={() => setResetOpen(false)}
            >
              취소
            </button>
            <button
              type="button"
              className="button button-danger"
              disabled={locked}
              onClick={() =>
                run(
                  "reset",
                  () => api.worldReset(seed, flat),
                  "초기화했어요. 서버를 켜면 새 월드가 만들어져요",
                  () => setResetOpen(false),
                )
              }
            >
              {operation === "reset" && <Spinner size={14} />}
              초기화
            </button>
          </div>
        )}
      </div>
      <div className="card fields">
        <Field label="끌 때 자동 백업">
          <Toggle label="끌 때 자동 백업" checked={auto.onStop} onChange={(onStop) => setAutoBackup({ onStop })} />
        </Field>
        <Field label="켜져 있는 동안 자동 백업">
          <NumberSelect
            label="켜져 있는 동안 자동 백업"
            value={auto.hours}
            choices={choicesWith(intervalChoices, auto.hours)}
            text={intervalLabel}
            onChange={(hours) => setAutoBackup({ hours })}
          />
        </Field>
        <Field label="자동 백업 보관" hint="넘으면 오래된 자동 백업부터 지워요. 직접 만든 백업은 지우지 않아요.">
          <NumberSelect
            label="자동 백업 보관"
            value={auto.keep}
            choices={choicesWith(keepChoices, auto.keep)}
            text={keepLabel}
            onChange={(keep) => setAutoBackup({ keep })}
          />
        </Field>
      </div>
      <section>
        <h3 className="list-head">백업 {info.backups.length}</h3>
        {info.backups.length === 0 ? (
          <p className="none">없음</p>
        ) : (
          <ul className="list backups">
            {info.backups.map((backup) => {
              const reason = backupReasonLabel(backup.reason);
              const awaiting = confirming === backup.fileName;
              return (
                <li key={backup.fileName} className="list-row backup">
                  <span className="list-name backup-name">
                    {backupTime(backup.createdAt)}
                    {reason !== null && (
                      <span className="badge" data-tone="plain">
                        {reason}
                      </span>
                    )}
                  </span>
                  <span className="list-meta">{formatSize(backup.size)}</span>
                  {awaiting ? (
                    <span className="confirm">
                      <button
                        type="button"
                        className="button button-ghost button-sm"
                        disabled={operation !== null}
                        onClick={() => setConfirming(null)}
                      >
                        취소
                      </button>
                      <button
                        type="button"
                        className="button button-danger button-sm"
                        disabled={locked}
                        onClick={() => run("restore", () => api.worldRestore(backup.fileName), "복원했어요")}
                      >
                        {operation === "restore" && <Spinner size={13} />}이 백업으로 되돌리기
                      </button>
                    </span>
                  ) : (
                    <span className="confirm">
                      <button
                        type="button"
                        className="button button-soft button-sm"
                        title="지금 월드는 먼저 백업해 둬요"
                        disabled={locked}
                        onClick={() => setConfirming(backup.fileName)}
                      >
                        <Undo2 size={13} aria-hidden="true" />
                        복원
                      </button>
                      <button
                        type="button"
                        className="icon-button icon-button-danger"
                        aria-label="백업 삭제"
                        title="백업 삭제"
                        disabled={operation !== null}
                        onClick={() => run("delete", () => api.worldDeleteBackup(backup.fileName), "백업을 지웠어요")}
                      >
                        <Trash size={14} aria-hidden="true" />
                      </button>
                    </span>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </div>
  );
}

interface NumberSelectProps {
  label: string;
  value: number;
  choices: number[];
  text: (value: number) => string;
  onChange: (value: number) => void;
}

/** A select of whole numbers in the `select` wrapper's look. */
function NumberSelect({ label, value, choices, text, onChange }: NumberSelectProps) {
  return (
    <span className="select select-narrow">
      <select aria-label={label} value={value} onChange={(event) => onChange(Number(event.target.value))}>
        {choices.map((choice) => (
          <option key={choice} value={choice}>
            {text(choice)}
          </option>
        ))}
      </select>
      <ChevronDown size={14} aria-hidden="true" />
    </span>
  );
}
