import { Check, Download, FilePlusCorner, Info, Package, Puzzle, Trash } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import { formatSize, isModLoader } from "../format";
import type { ToastKind } from "../notify";
import { useSupersede } from "../supersede";
import type { ContentCategory, ContentItem, ServerView, Snapshot } from "../types";
import { Spinner } from "../widgets";
import { HitCard, SearchBox } from "./catalogue";
import { contentExtension, listedName, searchPlaceholder } from "./contentRules";
import { useCatalogueSearch } from "./search";
import "./tabs.css";

interface ContentTabProps {
  category: "addon" | "datapack";
  snap: Snapshot;
  server: ServerView;
  notify: (message: string, kind?: ToastKind) => void;
}

/**
 * Plugins, mods or data packs: the catalogue's hits for this server with an install button each (several may
 * install at once), files added from the PC, and the installed files, removable while the server is off.
 */
export function ContentTab({ category, snap, server, notify }: ContentTabProps) {
  const idle = snap.status === "idle";
  const [view, setView] = useState<"browse" | "installed">("browse");
  const [query, setQuery] = useState("");
  const { hits, error } = useCatalogueSearch(category as ContentCategory, query);
  const [installed, setInstalled] = useState<ContentItem[]>([]);
  const [installing, setInstalling] = useState<ReadonlySet<string>>(new Set());
  const [installedHere, setInstalledHere] = useState<ReadonlySet<string>>(new Set());
  const live = useRef(true);
  const extension = contentExtension(category);

  // Reads after two quick installs or removals may cross: only the latest one's answer counts.
  const reads = useSupersede();
  const readInstalled = useCallback(() => {
    const latest = reads.next();
    // A failed read keeps the list on view.
    api.listContent(category).then(latest(setInstalled), () => {});
  }, [category, reads]);

  useEffect(() => {
    live.current = true;
    readInstalled();
    return () => {
      live.current = false;
    };
  }, [readInstalled]);

  const fail = (failure: unknown) => notify(errorText(failure), "error");
  const mark = (set: ReadonlySet<string>, id: string, on: boolean) => {
    const next = new Set(set);
    if (on) next.add(id);
    else next.delete(id);
    return next;
  };

  const install = (id: string, title: string) => {
    setInstalling((s) => mark(s, id, true));
    api
      .installContent(category, id)
      .then(() => {
        notify(`${title} 설치됐어요`);
        if (!live.current) return;
        setInstalledHere((s) => mark(s, id, true));
        readInstalled();
      }, fail)
      .finally(() => {
        if (live.current) setInstalling((s) => mark(s, id, false));
      });
  };

  const addFile = () => {
    api
      .pickPath(extension)
      .then((path) => {
        if (!path) return;
        return api.addContentFile(category, path).then((fileName) => {
          notify(`${fileName} 추가됐어요`);
          if (!live.current) return;
          readInstalled();
          setView("installed");
        });
      })
      .catch(fail);
  };

  const remove = (fileName: string) => {
    api.removeContent(category, fileName).then(readInstalled, fail);
  };

  return (
    <div className="view content">
      <div className="toolbar">
        <SearchBox
          value={query}
          onChange={setQuery}
          placeholder={searchPlaceholder(category, server)}
          disabled={view === "installed"}
        />
        <div className="tabs" role="tablist">
          <button
            type="button"
            role="tab"
            className="tab"
            aria-selected={view === "browse"}
            onClick={() => setView("browse")}
          >
            찾아보기
          </button>
          <button
            type="button"
            role="tab"
            className="tab"
            aria-selected={view === "installed"}
            onClick={() => setView("installed")}
          >
            설치됨 {installed.length}
          </button>
        </div>
        <button
          type="button"
          className="button button-soft toolbar-button"
          title={`내 PC의 ${extension} 파일 추가`}
          onClick={addFile}
        >
          <FilePlusCorner size={15} aria-hidden="true" />
          파일 추가
        </button>
      </div>
      {category === "addon" && isModLoader(server.kind) && (
        <p className="note">
          <Info size={13} aria-hidden="true" />
          모드 서버는 들어오는 사람도 같은 모드를 설치해야 해요.
        </p>
      )}
      {!idle && (
        <p className="note">
          <Info size={13} aria-hidden="true" />
          새로 설치한 것은 서버를 다시 켜면 적용돼요. 삭제는 서버를 끈 뒤에 할 수 있어요.
        </p>
      )}
      {view === "browse" ? (
        hits === null ? (
          <div className="empty" aria-busy="true">
            <Spinner size={18} />
          </div>
        ) : hits.length === 0 ? (
          <div className="empty">
            <Puzzle size={20} aria-hidden="true" />
            <p>{error ?? "결과 없음"}</p>
          </div>
        ) : (
          <ul className="plugin-grid">
            {hits.map((hit) => {
              const busy = installing.has(hit.id);
              const done = installedHere.has(hit.id);
              return (
                <HitCard key={hit.id} hit={hit} fallback={<Puzzle size={18} aria-hidden="true" />}>
                  <button
                    type="button"
                    className="icon-button icon-button-box"
                    aria-label={`${hit.title} 설치`}
                    title={done ? "설치됨" : "설치"}
                    disabled={busy || done}
                    onClick={() => install(hit.id, hit.title)}
                  >
                    {busy ? (
                      <Spinner size={14} />
                    ) : done ? (
                      <Check size={14} aria-hidden="true" />
                    ) : (
                      <Download size={14} aria-hidden="true" />
                    )}
                  </button>
                </HitCard>
              );
            })}
          </ul>
        )
      ) : installed.length === 0 ? (
        <div className="empty">
          <Package size={20} aria-hidden="true" />
          <p>없음</p>
        </div>
      ) : (
        <ul className="list">
          {installed.map((item) => (
            <li key={item.fileName} className="list-row">
              <span className="list-name">{listedName(item.fileName)}</span>
              <span className="list-meta">{formatSize(item.size)}</span>
              <button
                type="button"
                className="icon-button icon-button-danger"
                aria-label={`${item.fileName} 삭제`}
                title="삭제"
                disabled={!idle}
                onClick={() => remove(item.fileName)}
              >
                <Trash size={14} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
