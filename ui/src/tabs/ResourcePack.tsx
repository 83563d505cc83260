import { Check, Image } from "lucide-react";
import { type FormEvent, useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import type { ToastKind } from "../notify";
import { useSupersede } from "../supersede";
import type { Pair, ServerView, Snapshot } from "../types";
import { Field, Spinner, Toggle } from "../widgets";
import { HitCard, SearchBox } from "./catalogue";
import { useCatalogueSearch } from "./search";
import "./tabs.css";

interface ResourcePackTabProps {
  snap: Snapshot;
  server: ServerView;
  notify: (message: string, kind?: ToastKind) => void;
}

/** The texts a successful change is told with: while the server is on, it applies after a restart. */
export function afterChange(text: string, idle: boolean): string {
  return idle ? text : `${text} 서버를 다시 켜면 적용돼요`;
}

/**
 * The resource pack the server offers to joining players, from the catalogue or an address, and whether
 * accepting it is required. The current pack is read from `server.properties`.
 */
export function ResourcePackTab({ snap, server, notify }: ResourcePackTabProps) {
  const idle = snap.status === "idle";
  const [packAddress, setPackAddress] = useState("");
  const [required, setRequired] = useState(false);
  const [address, setAddress] = useState("");
  const [query, setQuery] = useState("");
  const { hits, error } = useCatalogueSearch("resourcepack", query);
  const [operation, setOperation] = useState<string | null>(null);
  const live = useRef(true);
  // Whether the restart hint applies is decided when the answer comes, not when the request left.
  const idleNow = useRef(idle);
  idleNow.current = idle;

  // Reads at mounting, after a new title and after an operation may cross: only the latest one's answer counts.
  // The switch is the user's own: a read sent before its latest change does not know that change.
  const reads = useSupersede();
  const requiredChanges = useSupersede();
  const readProperties = useCallback(() => {
    const latest = reads.next();
    const changes = requiredChanges.mark();
    api.getProperties().then(
      latest((pairs: Pair[]) => {
        const values = new Map(pairs);
        setPackAddress(values.get("resource-pack") ?? "");
        if (requiredChanges.current(changes)) setRequired(values.get("require-resource-pack") === "true");
      }),
      () => {},
    );
  }, [reads, requiredChanges]);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // biome-ignore lint/correctness/useExhaustiveDependencies: a new pack title in the snapshot means the file changed
  useEffect(readProperties, [server.resourcePack]);

  const run = (which: string, request: () => Promise<unknown>, success: string, done?: () => void) => {
    setOperation(which);
    request()
      .then(
        () => {
          notify(afterChange(success, idleNow.current));
          readProperties();
        },
        (failure) => notify(errorText(failure), "error"),
      )
      .finally(() => {
        if (!live.current) return;
        setOperation(null);
        done?.();
      });
  };

  const applied = packAddress !== "";
  const title = server.resourcePack;

  const submitAddress = (event: FormEvent) => {
    event.preventDefault();
    const url = address.trim();
    if (url === "" || operation !== null) return;
    run(
      "url",
      () => api.setResourcePackUrl(url),
      "리소스팩을 적용했어요.",
      () => setAddress(""),
    );
  };

  const changeRequired = (on: boolean) => {
    requiredChanges.bump();
    setRequired(on);
    api
      .setProperties([["require-resource-pack", on ? "true" : "false"]])
      .catch((failure) => notify(errorText(failure), "error"));
  };

  let hint: string | undefined;
  if (!applied) hint = "들어오는 사람에게 받을지 물어보고 자동으로 적용돼요.";
  else if (!title) hint = packAddress;

  return (
    <div className="view resourcepack">
      <div className="card fields">
        <Field label="적용된 리소스팩" hint={hint}>
          {applied ? (
            <>
              <span className="plain-value">{title || "직접 넣은 주소"}</span>
              <button
                type="button"
                className="button button-soft"
                disabled={operation !== null}
                onClick={() => run("clear", api.clearResourcePack, "리소스팩을 해제했어요.")}
              >
                해제
              </button>
            </>
          ) : (
            <span className="plain-value">없음</span>
          )}
        </Field>
        <Field label="필수" hint="켜면 리소스팩을 거절한 사람은 서버에 들어올 수 없어요.">
          <Toggle label="리소스팩 필수" checked={required} onChange={changeRequired} />
        </Field>
        <Field label="주소로 넣기">
          <form className="pw-form" onSubmit={submitAddress}>
            <input
              className="input input-wide"
              value={address}
              onChange={(event) => setAddress(event.target.value)}
              placeholder="https://… .zip"
              aria-label="리소스팩 주소"
              spellCheck={false}
              autoComplete="off"
            />
            <button type="submit" className="button button-soft" disabled={address.trim() === "" || operation !== null}>
              {operation === "url" && <Spinner size={14} />}
              적용
            </button>
          </form>
        </Field>
      </div>
      <div className="toolbar">
        <SearchBox value={query} onChange={setQuery} placeholder={`${server.version ?? ""} 리소스팩 검색`} />
      </div>
      {hits === null ? (
        <div className="empty" aria-busy="true">
          <Spinner size={18} />
        </div>
      ) : hits.length === 0 ? (
        <div className="empty">
          <Image size={20} aria-hidden="true" />
          <p>{error ?? "결과 없음"}</p>
        </div>
      ) : (
        <ul className="plugin-grid">
          {hits.map((hit) => {
            const current = applied && title === hit.title;
            return (
              <HitCard key={hit.id} hit={hit} fallback={<Image size={18} aria-hidden="true" />}>
                <button
                  type="button"
                  className="button button-soft button-sm"
                  aria-label={`${hit.title} ${current ? "적용됨" : "적용"}`}
                  disabled={operation !== null || current}
                  onClick={() =>
                    run(hit.id, () => api.applyResourcePack(hit.id, hit.title), `${hit.title} 적용했어요.`)
                  }
                >
                  {operation === hit.id && <Spinner size={13} />}
                  {current && <Check size={13} aria-hidden="true" />}
                  {current ? "적용됨" : "적용"}
                </button>
              </HitCard>
            );
          })}
        </ul>
      )}
    </div>
  );
}
