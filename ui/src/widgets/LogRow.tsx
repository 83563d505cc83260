import { memo } from "react";
import { logTone } from "../format";

/**
 * One console line, coloured by its level. Memoised: a line's text never changes, so a view that gains a line
 * draws only that one.
 */
export const LogRow = memo(function LogRow({ text }: { text: string }) {
  return (
    <div className="log-line" data-tone={logTone(text)}>
      {text}
    </div>
  );
});
