import type { CSSProperties } from "react";
import type { UpdateView } from "../types";
import { Gate } from "./Gate";

/** Shown while the program installs its own update, in place of every other screen. */
export function UpdateGate({ update }: { update: UpdateView }) {
  const known = typeof update.percent === "number" && Number.isFinite(update.percent);
  const fraction = known ? Math.min(1, Math.max(0, update.percent as number)) : 0;
  return (
    <Gate
      title="업데이트 중"
      detail={update.version ? `${update.version} 버전을 설치하고 있어요.` : undefined}
      actions={
        <div
          className="update-track"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={known ? Math.round(fraction * 100) : undefined}
          data-indeterminate={known ? undefined : ""}
        >
          <div className="update-fill" style={known ? ({ width: `${fraction * 100}%` } as CSSProperties) : undefined} />
        </div>
      }
    />
  );
}
