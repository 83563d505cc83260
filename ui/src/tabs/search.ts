// The catalogue search shared by the content and resource-pack tabs: a query waits 350 ms after the last
// change before it is sent (the empty query goes at once), and only the latest search's answer counts.
import { useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import type { ContentCategory, SearchHit } from "../types";

export const SEARCH_DELAY_MS = 350;

export interface Search {
  /** The last answer; null until the first one. Old hits stay on view while a new search waits or runs. */
  hits: SearchHit[] | null;
  /** The latest search's failure text. */
  error: string | null;
}

export function useCatalogueSearch(category: ContentCategory, query: string): Search {
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);

  useEffect(() => {
    latest.current += 1;
    const number = latest.current;
    setError(null);
    const send = () => {
      api.searchContent(category, query).then(
        (answer) => {
          if (number === latest.current) setHits(answer);
        },
        (failure) => {
          if (number !== latest.current) return;
          setHits([]);
          setError(errorText(failure));
        },
      );
    };
    if (query === "") {
      send();
      return () => {
        // A later search, or leaving the tab, makes this answer stale.
        if (latest.current === number) latest.current += 1;
      };
    }
    const timer = setTimeout(send, SEARCH_DELAY_MS);
    return () => {
      clearTimeout(timer);
      if (latest.current === number) latest.current += 1;
    };
  }, [category, query]);

  return { hits, error };
}
