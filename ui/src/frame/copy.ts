import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { notify } from "../notify";

/** How long the copy icon shows its check mark after a copy. */
export const COPIED_MS = 1500;

/**
 * Copies a text to the clipboard through the shell. `copied` is on for 1.5 s after a copy that worked; a refusal
 * shows "복사하지 못했어요" as an error notice.
 */
export function useCopy(): { copied: boolean; copy: (text: string) => void } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = (text: string) => {
    api.writeClipboard(text).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => notify("복사하지 못했어요", "error"),
    );
  };
  return { copied, copy };
}
