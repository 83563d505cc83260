import type { ReactNode } from "react";
import { LogoMark } from "../widgets";

interface GateProps {
  title: string;
  detail?: ReactNode;
  actions?: ReactNode;
}

/** A screen that stands in for the main frame: the unlit mark, a title, a detail and a row of actions. */
export function Gate({ title, detail, actions }: GateProps) {
  return (
    <section className="gate">
      <div className="gate-body">
        <LogoMark size={40} lit={false} />
        <h1 className="gate-title">{title}</h1>
        {detail !== undefined && <p className="gate-detail">{detail}</p>}
        {actions !== undefined && <div className="gate-actions">{actions}</div>}
      </div>
    </section>
  );
}
