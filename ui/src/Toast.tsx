import { useEffect, useState } from "react";
import { listenToasts, type Toast as Notice, toastDuration } from "./notify";

/**
 * The notice on view, raised through `notify`. A new notice replaces the one on view; each clears itself after
 * its own duration, and a newer one cancels the older one's timer.
 */
export function Toast() {
  const [toast, setToast] = useState<Notice | null>(null);

  useEffect(() => listenToasts(setToast), []);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(
      () => setToast((current) => (current === toast ? null : current)),
      toastDuration(toast.kind),
    );
    return () => clearTimeout(timer);
  }, [toast]);

  if (!toast) return null;
  return (
    <div key={toast.id} className="toast" role="status" data-kind={toast.kind}>
      {toast.message}
    </div>
  );
}
