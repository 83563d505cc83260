// What the content tab derives from its category and the server's kind.
import { kindInfo } from "../format";
import type { ContentCategory, ServerView } from "../types";

/** The word for what the tab holds: the kind's add-on word, or data packs. */
export function contentWord(category: ContentCategory, server: ServerView): string {
  return category === "datapack" ? "데이터팩" : (kindInfo(server.kind).addon ?? "플러그인");
}

/** The extension of the files the tab adds from the PC. */
export function contentExtension(category: ContentCategory): "jar" | "zip" {
  return category === "datapack" ? "zip" : "jar";
}

export function searchPlaceholder(category: ContentCategory, server: ServerView): string {
  const version = server.version ?? "";
  if (category === "datapack") return `${version} 데이터팩 검색`;
  return `${kindInfo(server.kind).label} ${version} ${contentWord(category, server)} 검색`;
}

/** An installed file's name as listed: without a final ".jar" or ".zip", in any letter case. */
export function listedName(fileName: string): string {
  return fileName.replace(/\.(jar|zip)$/i, "");
}
