import { FolderOpen, Image, Info, Minus, Plus, Trash } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import { isModLoader, memoryRange } from "../format";
import type { ToastKind } from "../notify";
import { useSupersede } from "../supersede";
import type { Pair, ServerView, Settings, Snapshot } from "../types";
import { Field, IconPicker, MemorySlider, Segmented, Spinner, Toggle } from "../widgets";
import {
  difficultyOptions,
  editedAfterSave,
  gameModeOptions,
  MAX_PLAYERS,
  MIN_PLAYERS,
  type PropertyField,
  propertyChanges,
  propertyFields,
  rawKeys,
  settingsDiffer,
  settledNumber,
} from "./settingsRules";
import "./tabs.css";

interface SettingsTabProps {
  snap: Snapshot;
  server: ServerView;
  notify: (message: string, kind?: ToastKind) => void;
}

type Properties = ReadonlyMap<string, string>;

/**
 * One server's settings: the settings record and `server.properties`, edited here and written together from
 * the save bar; the icon, the picture, the folder and the deletion act at once.
 */
export function SettingsTab({ snap, server, notify }: SettingsTabProps) {
  const idle = snap.status === "idle";
  const [saved, setSaved] = useState<Settings | null>(null);
  const [edited, setEdited] = useState<Settings | null>(null);
  const [savedProps, setSavedProps] = useState<Properties>(new Map());
  const [editedProps, setEditedProps] = useState<Properties>(new Map());
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [pictureBusy, setPictureBusy] = useState(false);
  const [rawOpen, setRawOpen] = useState(false);
  const live = useRef(true);
  const idleNow = useRef(idle);
  idleNow.current = idle;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Loads may cross (the server stopped and started again quickly): only the latest one's answers count. Each
  // load's two requests count as on their way until they are answered, whether they still count or not.
  const loads = useSupersede();
  const loadsOnTheirWay = useRef(0);
  const load = useCallback(() => {
    const latest = loads.next();
    loadsOnTheirWay.current += 2;
    const answered = () => {
      loadsOnTheirWay.current -= 1;
    };
    api
      .getSettings()
      .then(
        latest((settings: Settings) => {
          // A read that works again takes the place of an earlier failure.
          setLoadError(null);
          setSaved(settings);
          setEdited(settings);
        }),
        latest((failure: unknown) => setLoadError(errorText(failure))),
      )
      .finally(answered);
    api
      .getProperties()
      .then(
        latest((pairs: Pair[]) => {
          setSavedProps(new Map(pairs));
          setEditedProps(new Map(pairs));
        }),
        () => {},
      )
      .finally(answered);
  }, [loads]);

  // biome-ignore lint/correctness/useExhaustiveDependencies: loading again whenever the server stops or leaves idle
  useEffect(load, [idle]);

  if (loadError !== null) {
    return (
      <div className="empty">
        <p>{loadError}</p>
      </div>
    );
  }
  if (saved === null || edited === null) return null;

  const fail = (failure: unknown) => notify(errorText(failure), "error");
  const changes = propertyChanges(savedProps, editedProps);
  const dirty = settingsDiffer(saved, edited) || changes.length > 0;
  const nameValid = edited.name.trim() !== "";
  const edit = (change: Partial<Settings>) => setEdited({ ...edited, ...change });
  const setProp = (key: string, value: string) => setEditedProps(new Map(editedProps).set(key, value));
  const range = memoryRange(snap.totalMemoryMb, isModLoader(server.kind));
  const shownFields = propertyFields.filter((field) => savedProps.has(field.key));
  const raw = rawKeys(savedProps);

  // The inputs stay open while a save is on its way: only what was sent becomes saved, and edits made meanwhile
  // stay edits. A load still on its way was sent before the save and would put back what the save replaces, so
  // its answers are dropped; the state it was sent for (the server started or stopped) is newer than the edits,
  // so the tab loads again once the save is over.
  const save = async () => {
    setSaving(true);
    const sent = edited;
    const record = { ...sent, name: sent.name.trim() };
    const pending = changes;
    const written = new Map(editedProps);
    const reload = loadsOnTheirWay.current > 0;
    if (reload) loads.bump();
    try {
      await api.saveSettings(record);
      if (pending.length > 0) await api.setProperties(pending);
      notify(idleNow.current ? "저장됐어요" : "저장됐어요. 서버를 다시 켜면 적용돼요");
      if (!live.current) return;
      setSaved(record);
      setEdited((current) => (current === null ? record : editedAfterSave(current, sent, record)));
      setSavedProps(written);
    } catch (failure) {
      fail(failure);
    } finally {
      if (live.current) {
        setSaving(false);
        if (reload) load();
      }
    }
  };

  const revert = () => {
    setEdited(saved);
    setEditedProps(new Map(savedProps));
  };

  const pickPicture = () => {
    api.pickPath("image").then(
      (path) => {
        if (!path) return;
        setPictureBusy(true);
        api
          .setServerImage(path)
          .then(
            () => notify(idleNow.current ? "아이콘을 바꿨어요" : "아이콘을 바꿨어요. 게임에는 서버를 다시 켜면 보여요"),
            fail,
          )
          .finally(() => {
            if (live.current) setPictureBusy(false);
          });
      },
      () => {},
    );
  };

  const deleteServer = () => {
    setDeleting(true);
    api.deleteServer(server.id).then(
      () => notify("삭제됐어요. 월드 파일은 servers/_deleted 폴더에 남아 있어요"),
      (failure) => {
        fail(failure);
        if (!live.current) return;
        setDeleting(false);
        setConfirmDelete(false);
      },
    );
  };

  const propertyControl = (field: PropertyField) => {
    const value = editedProps.get(field.key) ?? "";
    if (field.type === "switch") {
      return (
        <Toggle label={field.label} checked={value === "true"} onChange={(on) => setProp(field.key, String(on))} />
      );
    }
    const min = field.min ?? 0;
    const max = field.max ?? 0;
    return (
      <input
        className="input input-number"
        type="number"
        inputMode="numeric"
        aria-label={field.label}
        min={min}
        max={max}
        value={value}
        onChange={(event) => setProp(field.key, event.target.value)}
        onBlur={(event) => setProp(field.key, settledNumber(event.currentTarget.value, min, max))}
      />
    );
  };

  return (
    <div className="view settings">
      <div className="card fields">
        <Field label="이름">
          <input
            className="input"
            aria-label="이름"
            maxLength={40}
            value={edited.name}
            onChange={(event) => edit({ name: event.target.value })}
          />
        </Field>
        <Field label="아이콘">
          <IconPicker value={server.icon} onChange={(icon) => api.setServerIcon(server.id, icon).catch(fail)} />
        </Field>
        <Field label="아이콘 그림" hint="마인크래프트 서버 목록에도 보여요. 정사각형으로 잘라서 써요.">
          <span className="picture">
            {server.image && (
              <>
                <img className="picture-preview" src={server.image} alt="" draggable={false} />
                <button
                  type="button"
                  className="button button-ghost"
                  disabled={pictureBusy}
                  onClick={() => api.clearServerImage().catch(fail)}
                >
                  지우기
                </button>
              </>
            )}
            <button type="button" className="button button-soft" disabled={pictureBusy} onClick={pickPicture}>
              {pictureBusy ? <Spinner size={14} /> : <Image size={15} aria-hidden="true" />}
              {server.image ? "바꾸기" : "그림 고르기"}
            </button>
          </span>
        </Field>
        <Field label="메모리">
          <span className="memory-field">
            <MemorySlider
              value={edited.memoryMb}
              min={range.min}
              max={range.max}
              onChange={(memoryMb) => edit({ memoryMb })}
            />
          </span>
        </Field>
        <Field label="최대 인원">
          <span className="stepper">
            <button
              type="button"
              aria-label="줄이기"
              disabled={edited.maxPlayers <= MIN_PLAYERS}
              onClick={() => edit({ maxPlayers: edited.maxPlayers - 1 })}
            >
              <Minus size={14} aria-hidden="true" />
            </button>
            <span className="stepper-value">{edited.maxPlayers}</span>
            <button
              type="button"
              aria-label="늘리기"
              disabled={edited.maxPlayers >= MAX_PLAYERS}
              onClick={() => edit({ maxPlayers: edited.maxPlayers + 1 })}
            >
              <Plus size={14} aria-hidden="true" />
            </button>
          </span>
        </Field>
        <Field label="화이트리스트" hint="켜면 목록에 있는 사람만 들어올 수 있어요. 목록은 플레이어 탭에서 관리해요.">
          <Toggle label="화이트리스트" checked={edited.whitelist} onChange={(whitelist) => edit({ whitelist })} />
        </Field>
        <Field label="난이도">
          <Segmented
            label="난이도"
            options={difficultyOptions}
            value={edited.difficulty}
            onChange={(difficulty) => edit({ difficulty })}
          />
        </Field>
        <Field label="게임 모드">
          <Segmented
            label="게임 모드"
            options={gameModeOptions}
            value={edited.gamemode}
            onChange={(gamemode) => edit({ gamemode })}
          />
        </Field>
      </div>
      {shownFields.length === 0 ? (
        <p className="note">
          <Info size={13} aria-hidden="true" />
          서버를 한 번 켰다 끄면 세부 설정이 여기에 나타나요.
        </p>
      ) : (
        <div className="card fields">
          {shownFields.map((field) => (
            <Field key={field.key} label={field.label} hint={field.hint}>
              {propertyControl(field)}
            </Field>
          ))}
        </div>
      )}
      {raw.length > 0 && (
        <details className="card raw" open={rawOpen} onToggle={(event) => setRawOpen(event.currentTarget.open)}>
          <summary>
            {rawOpen ? "−" : "+"} 모든 항목 {raw.length}
          </summary>
          <div className="raw-grid">
            {raw.map((key) => (
              <label key={key} className="raw-row">
                <code>{key}</code>
                <input
                  className="input"
                  value={editedProps.get(key) ?? ""}
                  onChange={(event) => setProp(key, event.target.value)}
                  spellCheck={false}
                  autoComplete="off"
                />
              </label>
            ))}
          </div>
        </details>
      )}
      <div className="card fields">
        <Field label="서버 폴더">
          <button type="button" className="button button-soft" onClick={() => api.openServerFolder().catch(fail)}>
            <FolderOpen size={15} aria-hidden="true" />
            열기
          </button>
        </Field>
        <Field label="서버 삭제" hint="주소는 반납되고, 월드 파일은 지워지지 않고 servers/_deleted 폴더로 옮겨져요.">
          {confirmDelete ? (
            <span className="confirm">
              <button
                type="button"
                className="button button-ghost"
                disabled={deleting}
                onClick={() => setConfirmDelete(false)}
              >
                취소
              </button>
              <button type="button" className="button button-danger" disabled={deleting} onClick={deleteServer}>
                {deleting && <Spinner size={14} />}
                삭제
              </button>
            </span>
          ) : (
            <button
              type="button"
              className="button button-soft"
              disabled={!idle}
              title={idle ? undefined : "서버를 끈 뒤에 삭제할 수 있어요"}
              onClick={() => setConfirmDelete(true)}
            >
              <Trash size={15} aria-hidden="true" />
              삭제
            </button>
          )}
        </Field>
      </div>
      <div className="savebar" data-shown={dirty} aria-hidden={!dirty}>
        {!idle && <span className="savebar-note">서버를 다시 켜면 적용돼요</span>}
        <button type="button" className="button button-ghost" disabled={saving || !dirty} onClick={revert}>
          되돌리기
        </button>
        <button
          type="button"
          className="button button-primary"
          disabled={saving || !nameValid || !dirty}
          onClick={save}
        >
          {saving && <Spinner size={14} />}
          저장
        </button>
      </div>
    </div>
  );
}
