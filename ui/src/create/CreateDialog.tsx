import { Check, ChevronDown, ExternalLink, TriangleAlert } from "lucide-react";
import { type FormEvent, useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import { isModLoader, memoryRange, serverKinds } from "../format";
import { notify, notifyFailure } from "../notify";
import type { Progress, ServerKind, ServerView } from "../types";
import { Dialog, IconPicker, MemorySlider, Spinner } from "../widgets";
import {
  canSend,
  EULA_URL,
  filterSlugInput,
  installStages,
  memorySent,
  percentText,
  SLUG_MAX,
  slugOf,
  slugValid,
  stageStates,
} from "./createForm";
import "./create.css";

export interface CreateDialogProps {
  totalMemoryMb: number;
  /** The relay's domain shown after the address; empty when there is none. */
  domain: string;
  /** The server made on another PC that this dialog installs here; null to create a new one. */
  server: ServerView | null;
  onClose: () => void;
}

/**
 * Creates a server (its record on the relay and its installation here) or installs an existing one on this PC,
 * then follows the install's stages until the core answers.
 */
export function CreateDialog({ totalMemoryMb, domain, server, onClose }: CreateDialogProps) {
  const mode = server === null ? "new" : "install";
  const [kind, setKind] = useState<ServerKind>("paper");
  const [name, setName] = useState("");
  const [slugText, setSlugText] = useState("");
  const [icon, setIcon] = useState("");
  const [versions, setVersions] = useState<string[] | null>(null);
  const [versionError, setVersionError] = useState<string | null>(null);
  const [version, setVersion] = useState("");
  const [memoryChoice, setMemoryChoice] = useState<number | null>(null);
  const [accepted, setAccepted] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // Progress events count only while a request is out: one that trails the answer must not bring the progress
  // view back over a form that can no longer be closed.
  const inFlight = useRef(false);

  const modLoader = isModLoader(kind);
  const range = memoryRange(totalMemoryMb, modLoader);
  const memory = memorySent(memoryChoice, range.recommended);
  const slug = slugOf(slugText);
  const slugBad = slug !== "" && !slugValid(slug);
  const running = progress !== null;
  const sendable = canSend({ mode, version, accepted, name, slugText });

  // The version list of the kind: an answer for a kind that is no longer chosen is dropped.
  useEffect(() => {
    let current = true;
    setVersions(null);
    setVersion("");
    setVersionError(null);
    api.listVersions(kind).then(
      (list) => {
        if (!current) return;
        setVersions(list);
        setVersion(list[0] ?? "");
      },
      (error: unknown) => {
        if (current) setVersionError(errorText(error));
      },
    );
    return () => {
      current = false;
    };
  }, [kind]);

  useEffect(
    () =>
      api.onProgress((record) => {
        if (inFlight.current) setProgress(record);
      }),
    [],
  );

  const send = (event?: FormEvent) => {
    event?.preventDefault();
    if (!sendable || running) return;
    setFailure(null);
    setProgress({ stage: "prepare", percent: null });
    inFlight.current = true;
    const request =
      server !== null
        ? api.installServer({ id: server.id, kind, version, memoryMb: memory, eula: accepted })
        : api.createServer({ name: name.trim(), slug, icon, kind, version, memoryMb: memory, eula: accepted });
    request.then(
      () => {
        inFlight.current = false;
        notify("서버가 준비됐어요");
        onClose();
      },
      (error: unknown) => {
        inFlight.current = false;
        setFailure(errorText(error));
        setProgress(null);
      },
    );
  };

  const label = mode === "install" ? "이 PC에 설치" : "서버 만들기";
  return (
    <Dialog label={label} title={running ? "준비하는 중" : label} busy={running} onClose={onClose}>
      {progress !== null ? (
        <StageList progress={progress} modLoader={modLoader} />
      ) : (
        <form className="form" onSubmit={send}>
          {server !== null ? (
            <div className="dialog-summary">
              <strong>{server.name}</strong>
              <span className="dialog-summary-address">{server.address}</span>
            </div>
          ) : (
            <>
              <label className="form-row">
                <span className="form-label">이름</span>
                <input
                  className="input"
                  value={name}
                  maxLength={40}
                  autoFocus
                  onChange={(event) => setName(event.target.value)}
                />
              </label>
              <div className="form-row">
                <label className="form-label slug-label" htmlFor="create-slug">
                  <span>주소</span>
                  <span className="form-hint">나중에 못 바꿔요</span>
                </label>
                <div className="slug-field" data-bad={slugBad}>
                  <input
                    id="create-slug"
                    className="slug-input"
                    value={slugText}
                    maxLength={SLUG_MAX}
                    spellCheck={false}
                    autoComplete="off"
                    autoCapitalize="off"
                    autoCorrect="off"
                    onChange={(event) => setSlugText(filterSlugInput(event.target.value))}
                  />
                  <span className="slug-suffix">.{domain}</span>
                </div>
                {slugBad && <p className="form-error">주소는 영문 소문자, 숫자, 하이픈(-) 3~20자</p>}
              </div>
            </>
          )}
          <div className="dialog-columns">
            <label className="form-row">
              <span className="form-label">종류</span>
              <span className="select">
                <select value={kind} onChange={(event) => setKind(event.target.value as ServerKind)}>
                  {serverKinds.map((k) => (
                    <option key={k.id} value={k.id}>
                      {k.addon ? `${k.label} (${k.addon})` : k.label}
                    </option>
                  ))}
                </select>
                <ChevronDown size={15} aria-hidden="true" />
              </span>
            </label>
            <div className="form-row">
              <label className="form-label" htmlFor="create-version">
                버전
              </label>
              {versionError !== null ? (
                <p className="inline-error">
                  <TriangleAlert size={14} aria-hidden="true" />
                  <span>{versionError}</span>
                </p>
              ) : (
                <span className="select">
                  <select
                    id="create-version"
                    value={version}
                    disabled={versions === null}
                    onChange={(event) => setVersion(event.target.value)}
                    data-testid="version-select"
                  >
                    {versions === null ? (
                      <option value="">불러오는 중…</option>
                    ) : (
                      versions.map((v) => (
                        <option key={v} value={v}>
                          {v}
                        </option>
                      ))
                    )}
                  </select>
                  <ChevronDown size={15} aria-hidden="true" />
                </span>
              )}
            </div>
          </div>
          <div className="form-row">
            <span className="form-label">메모리</span>
            <MemorySlider value={memory} min={range.min} max={range.max} onChange={setMemoryChoice} />
          </div>
          {server === null && (
            <div className="form-row">
              <span className="form-label">아이콘</span>
              <IconPicker value={icon} onChange={setIcon} />
            </div>
          )}
          <div className="eula">
            {/* biome-ignore lint/a11y/useSemanticElements: the box is drawn by hand, as the theme wants it */}
            <button
              type="button"
              className="eula-box"
              role="checkbox"
              aria-checked={accepted}
              aria-label="마인크래프트 EULA에 동의합니다"
              onClick={() => setAccepted((a) => !a)}
            >
              {accepted && <Check size={12} strokeWidth={3.2} aria-hidden="true" />}
            </button>
            {/* biome-ignore lint/a11y/useKeyWithClickEvents lint/a11y/noStaticElementInteractions: the box beside it is the keyboard's way to tick */}
            <span className="eula-text" onClick={() => setAccepted((a) => !a)}>
              <button
                type="button"
                className="link"
                onClick={(event) => {
                  event.stopPropagation();
                  api.openExternal(EULA_URL).catch(notifyFailure);
                }}
              >
                마인크래프트 EULA
                <ExternalLink size={11} aria-hidden="true" />
              </button>
              에 동의합니다
            </span>
          </div>
          {failure !== null && (
            <p className="inline-error" role="alert" data-testid="create-failure">
              <TriangleAlert size={14} aria-hidden="true" />
              <span>{failure}</span>
            </p>
          )}
          <button type="submit" className="button button-primary button-lg button-block" disabled={!sendable}>
            {mode === "install" ? "설치" : "만들기"}
          </button>
        </form>
      )}
    </Dialog>
  );
}

function StageList({ progress, modLoader }: { progress: Progress; modLoader: boolean }) {
  const states = stageStates(progress.stage);
  return (
    <div className="stages-view">
      <ol className="stages" data-testid="stages">
        {installStages.map((stage, i) => {
          const state = states[i] ?? "todo";
          const percent = state === "current" ? percentText(progress.percent) : null;
          return (
            <li key={stage.id} className="stage" data-state={state}>
              <span className="stage-mark" aria-hidden="true">
                {state === "done" && <Check size={12} strokeWidth={3} />}
                {state === "current" && <Spinner size={12} />}
              </span>
              <div className="stage-body">
                <div className="stage-line">
                  <span className="stage-label">{stage.label}</span>
                  {percent !== null && <span className="stage-percent">{percent}</span>}
                </div>
                {state === "current" && (
                  <div className="stage-bar">
                    {progress.percent === null ? (
                      <span className="stage-fill stage-fill-sliding" />
                    ) : (
                      <span
                        className="stage-fill"
                        style={{ width: `${Math.min(1, Math.max(0, progress.percent)) * 100}%` }}
                      />
                    )}
                  </div>
                )}
              </div>
            </li>
          );
        })}
      </ol>
      {modLoader && <p className="form-hint">모드 로더 설치는 몇 분 걸릴 수 있어요.</p>}
    </div>
  );
}
