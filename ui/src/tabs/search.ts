// The catalogue search shared by the content and resource-pack tabs: a query waits 350 ms after the last
// change before it is sent (the empty query goes at once), and only the latest search's answer counts.
import { useEffect, useState } from "react";
import { api, errorText } from "../api";
import { useSupersede } from "../supersede";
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
  const searches = useSupersede();

  useEffect(() => {
    const latest = searches.next();
    setError(null);
    const send = () => {
      api.searchContent(category, query).then(
        latest(setHits),
        latest((failure: unknown) => {
          setHits([]);
          setError(errorText(failure));
        }),
      );
    };
    // A later search, or leaving the tab, makes this one's answer stale; a waiting search is never sent.
    if (query === "") {
      send();
      return;
    }
    const timer = setTimeout(send, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [category, query, searches]);

  return { hits, error };
}
