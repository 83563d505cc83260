import type { CSSProperties } from "react";
import { formatGb } from "../format";

interface MemorySliderProps {
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
}

/** Where the filled part of the track ends, in percent; a value above max stretches the range to it. */
export function memoryFill(value: number, min: number, max: number): { top: number; fill: number } {
  const top = Math.max(max, value);
  return { top, fill: top === min ? 0 : ((value - min) / (top - min)) * 100 };
}

export function MemorySlider({ value, min, max, onChange }: MemorySliderProps) {
  const { top, fill } = memoryFill(value, min, max);
  return (
    <div className="memory">
      <input
        className="memory-range"
        type="range"
        aria-label="메모리"
        step={512}
        min={min}
        max={top}
        value={value}
        style={{ "--fill": `${fill}%` } as CSSProperties}
        onChange={(event) => onChange(Number(event.currentTarget.value))}
      />
      <span className="memory-label">{formatGb(value)}</span>
    </div>
  );
}
