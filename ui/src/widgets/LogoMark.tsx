const paths = [
  "M17 1.500 15.500 19 16 30.500 8 25.500 5.500 16 11 9.500 12.500 15Z",
  "M17 1.500 26 13.500 23.500 25 16 30.500 15.500 19Z",
  "M15.500 19 20 25 16 30.500 12 25Z",
];
const litFills = ["#f04e17", "#ff8a33", "#ffc56b"];
const unlitFills = ["#2a2a2e", "#37373c", "#46464d"];

/** The product's mark: lit in colour, or unlit in greys on the gate screens. */
export function LogoMark({ size = 28, lit = true }: { size?: number; lit?: boolean }) {
  const fills = lit ? litFills : unlitFills;
  return (
    <svg className="mark" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      {paths.map((d, i) => (
        <path key={d} d={d} fill={fills[i]} />
      ))}
    </svg>
  );
}
