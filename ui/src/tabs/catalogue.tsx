// The catalogue's look shared by the content and resource-pack tabs: the search box and a hit's card.
import { Search } from "lucide-react";
import type { ReactNode } from "react";
import { formatCount } from "../format";
import type { SearchHit } from "../types";

interface SearchBoxProps {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  disabled?: boolean;
}

export function SearchBox({ value, onChange, placeholder, disabled = false }: SearchBoxProps) {
  return (
    <label className="search">
      <Search size={15} aria-hidden="true" />
      <input
        value={value}
        onChange={(event) => onChange(event.target.value)}
        placeholder={placeholder}
        aria-label={placeholder}
        spellCheck={false}
        autoComplete="off"
        disabled={disabled}
      />
    </label>
  );
}

interface HitCardProps {
  hit: SearchHit;
  /** Shown in the icon box when the hit has no icon of its own. */
  fallback: ReactNode;
  children: ReactNode;
}

/** One catalogue hit: its icon, title, author, downloads and description, and the card's action. */
export function HitCard({ hit, fallback, children }: HitCardProps) {
  return (
    <li className="plugin">
      <span className="plugin-icon">
        {hit.iconUrl ? <img src={hit.iconUrl} alt="" loading="lazy" draggable={false} /> : fallback}
      </span>
      <div className="plugin-body">
        <div className="plugin-title">{hit.title}</div>
        <div className="plugin-meta">
          <span>{hit.author}</span>
          <span>{formatCount(hit.downloads)}</span>
        </div>
        <p className="plugin-desc">{hit.description}</p>
      </div>
      {children}
    </li>
  );
}
