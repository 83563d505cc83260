import { Plus } from "lucide-react";
import { type ReactNode, useState } from "react";
import { api } from "../api";
import { AdminView } from "../areas/AdminView";
import { AppSettings } from "../areas/AppSettings";
import { CreateDialog } from "../create/CreateDialog";
import { fire, notify, notifyFailure } from "../notify";
import type { LogLine } from "../root";
import { ConsoleTab } from "../tabs/Console";
import { ContentTab } from "../tabs/Content";
import { PlayersTab } from "../tabs/Players";
import { ResourcePackTab } from "../tabs/ResourcePack";
import { RulesTab } from "../tabs/Rules";
import { SettingsTab } from "../tabs/Settings";
import { WorldTab } from "../tabs/World";
import type { Snapshot } from "../types";
import { LogoMark, useDialogOpen } from "../widgets";
import { type Area, type Dialog, selectedServer, shownTab, type TabId } from "./frameState";
import { Header } from "./Header";
import { HomeTab } from "./HomeTab";
import { ErrorBanner, InstallOffer, TabLine } from "./Parts";
import { Rail } from "./Rail";
import "./frame.css";

export interface FrameProps {
  snapshot: Snapshot;
  logs: readonly LogLine[];
  /**
   * A gate fills the window instead while the session stays signed in (an update installing, an account that
   * is no longer approved): the frame is then hidden but kept, with its area, tab and dialog, for when it
   * comes back.
   */
  covered?: boolean;
}

/**
 * The main frame shown to a signed-in, approved account: the rail of servers, and the selected server's header,
 * tabs and content. The area, tab, open dialog and the start/stop request flag live here; everything else comes
 * from the snapshot, so the frame follows every `state` event. The root unmounts the frame only when the session
 * leaves the signed-in state, which resets these to the server area, the home tab and no dialog.
 */
export function Frame({ snapshot, logs, covered = false }: FrameProps) {
  const [area, setArea] = useState<Area>("server");
  const [tab, setTab] = useState<TabId>("home");
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [busy, setBusy] = useState(false);
  // Behind an open dialog, the rail and the server's screens take neither focus nor presses.
  const behindDialog = useDialogOpen();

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
    <div className="frame" data-testid="frame" hidden={covered} inert={covered}>
      <Rail
        inert={behindDialog}
        snapshot={snapshot}
        area={shownArea}
        onChoose={chooseServer}
        onAdd={() => setDialog({ kind: "new" })}
        onArea={(next) => setArea(shownArea === next ? "server" : next)}
      />
      <main className="frame-main" inert={behindDialog}>
        {main}
      </main>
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
