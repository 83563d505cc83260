import { Plus, Settings, ShieldCheck } from "lucide-react";
import type { Snapshot } from "../types";
import { LogoMark, ServerIcon } from "../widgets";
import { type Area, railTile, showAddTile } from "./frameState";

interface RailProps {
  snapshot: Snapshot;
  area: Area;
  onChoose: (id: number) => void;
  onAdd: () => void;
  onArea: (area: "admin" | "app") => void;
  /** Out of reach of the keyboard and the pointer, as behind a dialog. */
  inert?: boolean;
}

/** The left column: the account's servers, the add tile, and the way to administration and the app's settings. */
export function Rail({ snapshot, area, onChoose, onAdd, onArea, inert = false }: RailProps) {
  const idle = snapshot.status === "idle";
  return (
    <nav className="rail" aria-label="서버" inert={inert}>
      <div className="rail-logo">
        <LogoMark size={26} />
      </div>
      <div className="rail-list">
        {snapshot.servers.map((server) => {
          const tile = railTile(snapshot, server, area);
          return (
            <button
              key={server.id}
              type="button"
              className="rail-item"
              data-current={tile.current}
              data-installed={server.installed}
              aria-current={tile.current ? "page" : undefined}
              aria-label={server.name}
              title={tile.title}
              disabled={tile.disabled}
              onClick={() => onChoose(server.id)}
            >
              <ServerIcon icon={server.icon} name={server.name} image={server.image} size={18} />
              <span className="rail-dot" data-status={tile.status} aria-hidden="true" />
            </button>
          );
        })}
        {showAddTile(snapshot) && (
          <button
            type="button"
            className="rail-item rail-add"
            title={idle ? "서버 만들기" : "켜져 있는 서버를 끈 뒤에 만들 수 있어요"}
            aria-label="서버 만들기"
            disabled={!idle}
            onClick={onAdd}
          >
            <Plus size={18} aria-hidden="true" />
          </button>
        )}
      </div>
      <div className="rail-foot">
        {snapshot.account?.isAdmin && (
          <button
            type="button"
            className="rail-item rail-foot-item"
            data-current={area === "admin"}
            title="관리"
            aria-label="관리"
            onClick={() => onArea("admin")}
          >
            <ShieldCheck size={18} aria-hidden="true" />
          </button>
        )}
        <button
          type="button"
          className="rail-item rail-foot-item"
          data-current={area === "app"}
          title="앱 설정"
          aria-label="앱 설정"
          onClick={() => onArea("app")}
        >
          <Settings size={18} aria-hidden="true" />
        </button>
      </div>
    </nav>
  );
}
