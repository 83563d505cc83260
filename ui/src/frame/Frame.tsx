import { Plus } from "lucide-react";
import { type ReactNode, useState } from "react";
import { api } from "../api";
import { AdminView } from "../areas/AdminView";
import { AppSettings } from "../areas/AppSettings";
import { CreateDialog } from "../create/CreateDialog";
import { fire, notify, notifyFailure } from "../notify";
import { ConsoleTab } from "../tabs/Console";
import { ContentTab } from "../tabs/Content";
import { PlayersTab } from "../tabs/Players";
import { ResourcePackTab } from "../tabs/ResourcePack";
import { RulesTab } from "../tabs/Rules";
import { SettingsTab } from "../tabs/Settings";
import { WorldTab } from "../tabs/World";
import type { Snapshot } from "../types";
import { LogoMark } from "../widgets";
import { type Area, type Dialog, selectedServer, shownTab, type TabId } from "./frameState";
import { Header } from "./Header";
import { HomeTab } from "./HomeTab";
import { ErrorBanner, InstallOffer, TabLine } from "./Parts";
import { Rail } from "./Rail";
import "./frame.css";

export interface FrameProps {
  snapshot: Snapshot;
  logs: string[];
}

/**
 * The main frame shown to a signed-in, approved account: the rail of servers, and the selected server's header,
 * tabs and content. The area, tab, open dialog and the start/stop request flag live here; everything else comes
 * from the snapshot, so the frame follows every `state` event. The root unmounts the frame when the user signs
 * out, which resets these to the server area, the home tab and no dialog.
 */
export function Frame({ snapshot, logs }: FrameProps) {
  const [area, setArea] = useState<Area>("server");
  const [tab, setTab] = useState<TabId>("home");
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [busy, setBusy] = useState(false);

  const account = snapshot.account;
  const server = selectedServer(snapshot);
  // Administration needs the admin right now, not when the area was chosen.
  const shownArea: Area = area === "admin" && !account?.isAdmin ? "server" : area;

  const run = (request: () => Promise<unknown>) => {
    setBusy(true);
    request()
      .catch(notifyFailure)
      .finally(() => setBusy(false));
  };

  const chooseServer = (id: number) => {
    setArea("server");
    if (id !== snapshot.selectedId) fire(api.selectServer(id));
  };

  let main: ReactNode;
  if (shownArea === "app") {
    main = <AppSettings account={account} notify={notify} />;
  } else if (shownArea === "admin" && account) {
    main = <AdminView selfId={account.id} domain={snapshot.domain ?? ""} notify={notify} />;
  } else if (server === null) {
    main = (
      <div className="frame-empty">
        <LogoMark size={40} lit={false} />
        <h2 className="frame-empty-title">서버가 없어요</h2>
        <button type="button" className="button button-primary" onClick={() => setDialog({ kind: "new" })}>
          <Plus size={16} aria-hidden="true" />
          서버 만들기
        </button>
      </div>
    );
  } else {
    const shown = shownTab(tab, server.kind);
    main = (
      <>
        <Header snapshot={snapshot} server={server} busy={busy} run={run} />
        {server.installed ? (
          <>
            <TabLine kind={server.kind} shown={shown} onChoose={setTab} />
            <div className="frame-content">
              {snapshot.status === "idle" && snapshot.lastError && <ErrorBanner text={snapshot.lastError} />}
              {shown === "home" && <HomeTab snapshot={snapshot} server={server} logs={logs} />}
              {shown === "players" && <PlayersTab key={server.id} snap={snapshot} notify={notify} />}
              {shown === "world" && <WorldTab key={server.id} snap={snapshot} server={server} notify={notify} />}
              {shown === "rules" && <RulesTab key={server.id} snap={snapshot} server={server} notify={notify} />}
              {(shown === "plugins" || shown === "datapacks") && (
                <ContentTab
                  key={`${server.id}:${shown}`}
                  category={shown === "plugins" ? "addon" : "datapack"}
                  snap={snapshot}
                  server={server}
                  notify={notify}
                />
              )}
              {shown === "resourcepack" && (
                <ResourcePackTab key={server.id} snap={snapshot} server={server} notify={notify} />
              )}
              {shown === "settings" && <SettingsTab key={server.id} snap={snapshot} server={server} notify={notify} />}
              {shown === "console" && <ConsoleTab snap={snapshot} logs={logs} />}
            </div>
          </>
        ) : (
          <InstallOffer onInstall={() => setDialog({ kind: "install", server })} />
        )}
      </>
    );
  }

  return (
    <div className="frame" data-testid="frame">
      <Rail
        snapshot={snapshot}
        area={shownArea}
        onChoose={chooseServer}
        onAdd={() => setDialog({ kind: "new" })}
        onArea={(next) => setArea(shownArea === next ? "server" : next)}
      />
      <main className="frame-main">{main}</main>
      {dialog && (
        <CreateDialog
          totalMemoryMb={snapshot.totalMemoryMb}
          domain={snapshot.domain ?? ""}
          server={dialog.kind === "install" ? dialog.server : null}
          onClose={() => setDialog(null)}
        />
      )}
    </div>
  );
}
