import type { CSSProperties } from "react";
import { type IconColor, iconColorKeys, iconColors, iconShapes, parseIcon } from "../format";
import { shapeIcons } from "./shapes";

/** Picks a server icon: letters, or one of the shapes in one of the colours. */
export function IconPicker({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const current = parseIcon(value);
  const color: IconColor = current?.color ?? "orange";
  return (
    <div className="icon-picker">
      <div className="icon-picker-row">
        <button
          type="button"
          className="icon-shape"
          title="글자"
          aria-pressed={current === null}
          onClick={() => onChange("")}
        >
          가
        </button>
        {iconShapes.map((shape) => {
          const Shape = shapeIcons[shape];
          const pressed = current?.shape === shape;
          const style = pressed ? ({ "--tint": iconColors[color] } as CSSProperties) : undefined;
          return (
            <button
              key={shape}
              type="button"
              className="icon-shape"
              aria-label={shape}
              aria-pressed={pressed}
              style={style}
              onClick={() => onChange(`${shape}:${color}`)}
            >
              <Shape size={16} aria-hidden="true" />
            </button>
          );
        })}
      </div>
      <div className="icon-picker-row">
        {iconColorKeys.map((key) => (
          <button
            key={key}
            type="button"
            className="swatch"
            aria-label={key}
            aria-pressed={current?.color === key}
            disabled={current === null}
            style={{ "--swatch": iconColors[key] } as CSSProperties}
            onClick={() => {
              if (current) onChange(`${current.shape}:${key}`);
            }}
          />
        ))}
      </div>
    </div>
  );
}
