// The smaller pieces of the selected server's area: the tab line, the last-error banner and the install offer.
import { TriangleAlert } from "lucide-react";
import type { ServerKind } from "../types";
import { serverTabs, type TabId } from "./frameState";

export function TabLine(props: { kind: ServerKind | null; shown: TabId; onChoose: (tab: TabId) => void }) {
  return (
    <div className="tab-line" role="tablist">
      {serverTabs(props.kind).map((tab) => (
        <button
          key={tab.id}
          type="button"
          role="tab"
          className="tab-line-item"
          aria-selected={tab.id === props.shown}
          onClick={() => props.onChoose(tab.id)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  );
}

/** The failure that ended the last run, shown while the server is off. */
export function ErrorBanner(props: { text: string }) {
  return (
    <p className="banner" role="alert" data-testid="last-error">
      <TriangleAlert size={14} aria-hidden="true" />
      <span>{props.text}</span>
    </p>
  );
}

/** Shown for a server of the account that was made on another PC. */
export function InstallOffer(props: { onInstall: () => void }) {
  return (
    <div className="install-offer">
      <h2 className="install-offer-title">이 PC에는 설치되지 않았어요</h2>
      <p className="install-offer-text">다른 PC에서 만든 서버예요. 여기에 설치하면 새 월드로 시작해요.</p>
      <button type="button" className="button button-primary" onClick={props.onInstall}>
        설치
      </button>
    </div>
  );
}
