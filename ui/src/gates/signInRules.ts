// The sign-in form's checks. The relay service has rules of its own; the form only sends what passes these.

export type SignInMode = "login" | "signup";

const USERNAME = /^[a-z0-9_]{3,20}$/;

export const MESSAGE_NAME = "아이디는 영문 소문자, 숫자, 밑줄(_) 3~20자";
export const MESSAGE_PASSWORD = "비밀번호는 8자 이상";
export const MESSAGE_CONFIRM = "비밀번호가 서로 달라요";

export interface SignInFields {
  mode: SignInMode;
  username: string;
  password: string;
  confirm: string;
}

/** The name as it is sent: surrounding white space removed, lower-cased. */
export function nameSent(username: string): string {
  return username.trim().toLowerCase();
}

function length(text: string): number {
  return Array.from(text).length;
}

/** The first rule that the typed fields break, in sign-up mode; sign-in has no checks of its own. */
export function checkMessage({ mode, username, password, confirm }: SignInFields): string | null {
  if (mode !== "signup") return null;
  const name = nameSent(username);
  if (name !== "" && !USERNAME.test(name)) return MESSAGE_NAME;
  if (password !== "" && length(password) < 8) return MESSAGE_PASSWORD;
  if (confirm !== "" && confirm !== password) return MESSAGE_CONFIRM;
  return null;
}

export function canSend({ mode, username, password, confirm }: SignInFields): boolean {
  const name = nameSent(username);
  if (mode === "login") return name !== "" && password !== "";
  return USERNAME.test(name) && length(password) >= 8 && confirm === password;
}
