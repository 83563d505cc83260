import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initZoom } from "./api";
import { guardDrops } from "./dropGuard";
import "./theme.css";
import "./gates/gates.css";

// The zoom applies before the first screen is drawn.
initZoom();
guardDrops();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
