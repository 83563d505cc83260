import type { ReactNode } from "react";

interface FieldProps {
  label: ReactNode;
  hint?: ReactNode;
  children?: ReactNode;
}

/** One row of a settings card (`card fields`): label and hint on the left, the control on the right. */
export function Field({ label, hint, children }: FieldProps) {
  return (
    <div className="field">
      <div className="field-text">
        <span className="field-label">{label}</span>
        {hint !== undefined && hint !== null && <span className="field-hint">{hint}</span>}
      </div>
      <div className="field-control">{children}</div>
    </div>
  );
}
