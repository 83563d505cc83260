import { TriangleExclamationPoint } from "lucide-react";
import { type FormEvent, useState } from "react";
import { api, errorText } from "../api";
import { LogoMark, Spinner } from "../widgets";
import { canSend, checkMessage, nameSent, type SignInMode } from "./signInRules";

/**
 * Signs in to the relay service or creates an account there. Success needs nothing more here: the core's next
 * state event carries the session and the root puts the right screen in place of the form.
 */
export function SignIn() {
  const [mode, setMode] = useState<SignInMode>("login");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const fields = { mode, username, password, confirm };
  const message = failure ?? checkMessage(fields);
  const ready = canSend(fields) && !busy;
  const signup = mode === "signup";

  const choose = (next: SignInMode) => {
    setMode(next);
    setFailure(null);
    setConfirm("");
  };

  const send = async (event: FormEvent) => {
    event.preventDefault();
    if (!ready) return;
    setBusy(true);
    setFailure(null);
    try {
      const name = nameSent(username);
      await (signup ? api.signup(name, password) : api.login(name, password));
    } catch (error) {
      setFailure(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="signin">
      <form className="signin-form form" onSubmit={send} noValidate>
        <div className="wordmark">
          <LogoMark size={34} />
          <span>Tarnwick</span>
        </div>
        <div className="tabs tabs-block" role="tablist">
          <button type="button" role="tab" className="tab" aria-selected={!signup} onClick={() => choose("login")}>
            로그인
          </button>
          <button type="button" role="tab" className="tab" aria-selected={signup} onClick={() => choose("signup")}>
            가입
          </button>
        </div>
        <label className="form-row">
          <span className="form-label">아이디</span>
          <input
            className="input"
            name="username"
            type="text"
            maxLength={20}
            autoComplete="username"
            spellCheck={false}
            autoCapitalize="off"
            // biome-ignore lint/a11y/noAutofocus: the form is the whole screen and the name comes first
            autoFocus
            value={username}
            onChange={(event) => setUsername(event.currentTarget.value)}
          />
        </label>
        <label className="form-row">
          <span className="form-label">비밀번호</span>
          <input
            className="input"
            name="password"
            type="password"
            maxLength={128}
            autoComplete={signup ? "new-password" : "current-password"}
            value={password}
            onChange={(event) => setPassword(event.currentTarget.value)}
          />
        </label>
        {signup && (
          <label className="form-row">
            <span className="form-label">비밀번호 확인</span>
            <input
              className="input"
              name="confirm"
              type="password"
              maxLength={128}
              autoComplete="new-password"
              value={confirm}
              onChange={(event) => setConfirm(event.currentTarget.value)}
            />
          </label>
        )}
        {message !== null && (
          <p className="inline-error" role="alert">
            <TriangleExclamationPoint size={14} aria-hidden="true" />
            <span>{message}</span>
          </p>
        )}
        <button type="submit" className="button button-primary button-lg button-block" disabled={!ready}>
          {busy && <Spinner size={16} />}
          {signup ? "가입" : "로그인"}
        </button>
        {signup && <p className="signin-hint">가입 후 관리자 승인이 필요해요.</p>}
      </form>
    </section>
  );
}
