import type { Snapshot } from "../types";

export interface FrameProps {
  snapshot: Snapshot;
  logs: string[];
}

/** The main frame shown to a signed-in, approved account. */
export function Frame(props: FrameProps) {
  return (
    <main className="frame-placeholder" data-testid="frame">
      <p className="none">{props.snapshot.account?.username ?? ""}</p>
    </main>
  );
}
