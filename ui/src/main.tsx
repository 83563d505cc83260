import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initZoom } from "./api";
import "./theme.css";
import "./gates/gates.css";

// The zoom applies before the first screen is drawn.
initZoom();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
