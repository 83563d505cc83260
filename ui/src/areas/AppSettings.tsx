import { FolderOpen } from "lucide-react";
import { type FormEvent, useEffect, useState } from "react";
import { api, applyZoom, errorText, readZoom, zoomFactors } from "../api";
import type { ToastKind } from "../notify";
import type { Account } from "../types";
import { Field, Segmented, Spinner } from "../widgets";
import "./areas.css";

/** The shortest new password the form sends. */
export const MIN_PASSWORD = 8;

const zoomOptions = zoomFactors.map((factor) => ({ value: String(factor), label: `${Math.round(factor * 100)}%` }));

interface AppSettingsProps {
  account: Account | null;
  notify: (message: string, kind?: ToastKind) => void;
}

/** What concerns the program rather than one server: the account, the screen size, the data folder, updates. */
export function AppSettings({ account, notify }: AppSettingsProps) {
  const [zoom, setZoom] = useState(() => readZoom());
  const [version, setVersion] = useState("");
  const [formOpen, setFormOpen] = useState(false);
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(false);

  useEffect(() => {
    let live = true;
    api.appVersion().then(
      (text) => {
        if (live) setVersion(text);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const fail = (failure: unknown) => notify(errorText(failure), "error");
  const canChange = current !== "" && next.length >= MIN_PASSWORD && !busy;

  const changePassword = (event: FormEvent) => {
    event.preventDefault();
    if (!canChange) return;
    setBusy(true);
    api
      .changePassword(current, next)
      .then(() => {
        notify("비밀번호를 바꿨어요");
        setFormOpen(false);
        setCurrent("");
        setNext("");
      }, fail)
      .finally(() => setBusy(false));
  };

  const checkUpdate = () => {
    setChecking(true);
    api
      .checkUpdate()
      .then((found) => {
        notify(found ? `${found} 버전이 나왔어요. 위쪽의 업데이트를 눌러 주세요` : "최신 버전이에요");
      }, fail)
      .finally(() => setChecking(false));
  };

  return (
    <div className="area">
      <header className="area-header">
        <h2 className="area-title">앱 설정</h2>
      </header>
      <div className="area-content">
        <div className="view">
          <div className="card fields">
            <Field label="계정" hint={account?.username}>
              <button type="button" className="button button-soft" onClick={() => api.logout().catch(fail)}>
                로그아웃
              </button>
            </Field>
            <Field label="비밀번호" hint={formOpen ? "바꾸면 다른 PC에서는 다시 로그인해야 해요." : undefined}>
              {formOpen ? (
                <form className="pw-form" onSubmit={changePassword}>
                  <input
                    className="input"
                    type="password"
                    placeholder="현재"
                    aria-label="현재 비밀번호"
                    // biome-ignore lint/a11y/noAutofocus: the form opens because the user asked to type here
                    autoFocus
                    maxLength={128}
                    autoComplete="current-password"
                    value={current}
                    onChange={(event) => setCurrent(event.target.value)}
                  />
                  <input
                    className="input"
                    type="password"
                    placeholder="새 비밀번호 (8자 이상)"
                    aria-label="새 비밀번호"
                    maxLength={128}
                    autoComplete="new-password"
                    value={next}
                    onChange={(event) => setNext(event.target.value)}
                  />
                  <button type="submit" className="button button-primary" disabled={!canChange}>
                    {busy && <Spinner size={14} />}
                    변경
                  </button>
                  <button
                    type="button"
                    className="button button-ghost"
                    disabled={busy}
                    onClick={() => setFormOpen(false)}
                  >
                    취소
                  </button>
                </form>
              ) : (
                <button type="button" className="button button-soft" onClick={() => setFormOpen(true)}>
                  변경
                </button>
              )}
            </Field>
          </div>
          <div className="card fields">
            <Field label="화면 크기">
              <Segmented
                label="화면 크기"
                options={zoomOptions}
                value={String(zoom)}
                onChange={(value) => setZoom(applyZoom(Number(value)))}
              />
            </Field>
            <Field label="데이터 폴더" hint="자바와 모든 서버 파일이 들어 있어요.">
              <button type="button" className="button button-soft" onClick={() => api.openDataFolder().catch(fail)}>
                <FolderOpen size={15} aria-hidden="true" />
                열기
              </button>
            </Field>
            <Field label="버전">
              <span className="plain-value" data-testid="app-version">
                {version}
              </span>
              <button type="button" className="button button-soft" disabled={checking} onClick={checkUpdate}>
                {checking && <Spinner size={14} />}
                업데이트 확인
              </button>
            </Field>
          </div>
        </div>
      </div>
    </div>
  );
}
