import { Download, Minus, Square, X } from "lucide-react";
import { api } from "../api";
import { fire, notify } from "../notify";
import type { Snapshot } from "../types";
import "./titlebar.css";

/**
 * The strip across the top of the window, drawn over every screen: the window has no frame of its own, so this
 * is where it is dragged from and where its three buttons sit, with the update button when an update is known.
 */
export function TitleBar({ snapshot, inert = false }: { snapshot: Snapshot | null; inert?: boolean }) {
  const update = snapshot?.update;
  const offerUpdate = update?.version != null && !update.installing;
  const onUpdate = () => {
    if (snapshot?.status === "idle") fire(api.installUpdate());
    else notify("서버를 끈 뒤에 업데이트할 수 있어요");
  };
  return (
    // Dragging the window is a pointer gesture of the strip itself; the keyboard has the window manager's keys.
    // biome-ignore lint/a11y/noStaticElementInteractions: see above
    <div
      className="titlebar"
      data-testid="titlebar"
      inert={inert}
      onMouseDown={(event) => {
        // Only the bare strip moves the window; its buttons keep their own presses.
        if (event.button === 0 && event.target === event.currentTarget) api.startDrag();
      }}
    >
      {offerUpdate && (
        <button
          type="button"
          className="titlebar-update"
          title={`${update?.version ?? ""} 버전으로 업데이트`}
          onClick={onUpdate}
        >
          <Download size={13} aria-hidden="true" />
          업데이트
        </button>
      )}
      <button type="button" className="titlebar-button" aria-label="최소화" title="최소화" onClick={api.minimize}>
        <Minus size={15} aria-hidden="true" />
      </button>
      <button type="button" className="titlebar-button" aria-label="최대화" title="최대화" onClick={api.toggleMaximize}>
        <Square size={12} aria-hidden="true" />
      </button>
      <button
        type="button"
        className="titlebar-button titlebar-close"
        aria-label="닫기"
        title="닫기"
        onClick={api.close}
      >
        <X size={15} aria-hidden="true" />
      </button>
    </div>
  );
}
