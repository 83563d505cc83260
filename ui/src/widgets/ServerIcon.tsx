import type { CSSProperties } from "react";
import { iconColors, iconLetters, parseIcon } from "../format";
import { shapeIcons } from "./shapes";

interface ServerIconProps {
  icon: string;
  name: string;
  image?: string | null;
  size?: number;
}

/** A server's picture when it has one, else its icon, else the first letters of its name. */
export function ServerIcon({ icon, name, image, size = 18 }: ServerIconProps) {
  if (image) return <img className="server-image" src={image} alt="" draggable={false} />;
  const value = parseIcon(icon);
  if (value) {
    const Shape = shapeIcons[value.shape];
    const style = { "--tint": iconColors[value.color] } as CSSProperties;
    return (
      <span className="server-icon" style={style} data-icon={`${value.shape}:${value.color}`}>
        <Shape size={size} strokeWidth={2} aria-hidden="true" />
      </span>
    );
  }
  return <>{iconLetters(name)}</>;
}
