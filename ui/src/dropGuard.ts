// A file dropped on the window must never replace the page with the file: the web view's default for a drop
// is to open what was dropped. Nothing in the page takes drops, so every one is refused here.

/** Refuses every drag over and drop on the page; answers the function that lifts the guard. */
export function guardDrops(target: Pick<Window, "addEventListener" | "removeEventListener"> = window): () => void {
  const refuse = (event: DragEvent) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
  };
  target.addEventListener("dragover", refuse);
  target.addEventListener("drop", refuse);
  return () => {
    target.removeEventListener("dragover", refuse);
    target.removeEventListener("drop", refuse);
  };
}
