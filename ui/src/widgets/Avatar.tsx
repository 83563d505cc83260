import { avatarLetter, nameHue } from "../format";

/** A player's avatar: the name's letter on a hue of its own. */
export function Avatar({ name }: { name: string }) {
  return (
    <span className="avatar" style={{ background: `hsl(${nameHue(name)} 34% 34%)` }} aria-hidden="true">
      {avatarLetter(name)}
    </span>
  );
}
