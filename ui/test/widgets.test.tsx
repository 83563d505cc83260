import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UpdateGate } from "../src/gates/UpdateGate";
import { notify } from "../src/notify";
import { Toast } from "../src/Toast";
import { IconPicker, MemorySlider, ServerIcon } from "../src/widgets";
import { click, render } from "./render";

describe("ServerIcon", () => {
  it.each([
    ["flame:black", "My Server"],
    ["dragon:red", "My Server"],
    ["flame", "My Server"],
    ["flame:", "My Server"],
    ["", "My Server"],
  ])("shows letters for the icon value %j", (icon, name) => {
    const view = render(<ServerIcon icon={icon} name={` ${name} `} />);
    expect(view.container.textContent).toBe("My");
    expect(view.container.querySelector("svg, img")).toBeNull();
    view.unmount();
  });

  it("prefers the picture, then a valid icon, then letters", () => {
    const view = render(<ServerIcon icon="sword:blue" name="X" image="data:image/png;base64,AAAA" />);
    const image = view.container.querySelector("img.server-image");
    expect(image?.getAttribute("alt")).toBe("");
    expect(image?.getAttribute("draggable")).toBe("false");
    view.rerender(<ServerIcon icon="sword:blue" name="X" image={null} size={22} />);
    const box = view.container.querySelector<HTMLElement>(".server-icon");
    expect(box?.style.getPropertyValue("--tint")).toBe("#4f8ff7");
    expect(box?.querySelector("svg")?.getAttribute("width")).toBe("22");
    view.rerender(<ServerIcon icon="" name="가" />);
    expect(view.container.textContent).toBe("가");
    view.unmount();
  });

  it("never reads a name as markup", () => {
    const view = render(<ServerIcon icon="" name="<b>" />);
    expect(view.container.querySelector("b")).toBeNull();
    expect(view.container.textContent).toBe("<b");
    view.unmount();
  });
});

function Harness({ seen }: { seen: string[] }) {
  const [value, setValue] = useState("");
  return (
    <IconPicker
      value={value}
      onChange={(next) => {
        seen.push(next);
        setValue(next);
      }}
    />
  );
}

describe("IconPicker", () => {
  it("moves from letters to a shape, a colour and back to letters", () => {
    const seen: string[] = [];
    const view = render(<Harness seen={seen} />);
    const pressed = () =>
      [...view.container.querySelectorAll('[aria-pressed="true"]')].map(
        (b) => b.getAttribute("aria-label") ?? b.textContent,
      );
    const swatches = () => [...view.container.querySelectorAll<HTMLButtonElement>(".swatch")];
    expect(pressed()).toEqual(["가"]);
    expect(swatches()).toHaveLength(9);
    expect(swatches().every((s) => s.disabled)).toBe(true);

    click(view.container.querySelector('[aria-label="sword"]'));
    expect(seen).toEqual(["sword:orange"]);
    expect(pressed()).toEqual(["sword", "orange"]);
    expect(swatches().some((s) => s.disabled)).toBe(false);

    click(view.container.querySelector('[aria-label="blue"]'));
    click(view.container.querySelector('[aria-label="gem"]'));
    click(view.container.querySelector('[title="글자"]'));
    expect(seen).toEqual(["sword:orange", "sword:blue", "gem:blue", ""]);
    expect(pressed()).toEqual(["가"]);
    view.unmount();
  });
});

describe("MemorySlider", () => {
  it("stretches to a value above its maximum and labels it in gigabytes", () => {
    const view = render(<MemorySlider value={8192} min={1024} max={6144} onChange={() => {}} />);
    const range = view.container.querySelector<HTMLInputElement>('input[type="range"]');
    expect(range?.max).toBe("8192");
    expect(range?.step).toBe("512");
    expect(range?.getAttribute("aria-label")).toBe("메모리");
    expect(range?.style.getPropertyValue("--fill")).toBe("100%");
    expect(view.container.textContent).toBe("8GB");
    view.unmount();
  });
});

describe("UpdateGate", () => {
  it("shows the percent when known and a sliding fill when not", () => {
    const view = render(<UpdateGate update={{ version: "0.3.0", installing: true, percent: 0.426 }} />);
    const bar = () => view.container.querySelector('[role="progressbar"]');
    expect(view.container.textContent).toContain("0.3.0 버전을 설치하고 있어요.");
    expect(bar()?.getAttribute("aria-valuenow")).toBe("43");
    expect(bar()?.hasAttribute("data-indeterminate")).toBe(false);
    view.rerender(<UpdateGate update={{ version: null, installing: true, percent: null }} />);
    expect(bar()?.hasAttribute("aria-valuenow")).toBe(false);
    expect(bar()?.hasAttribute("data-indeterminate")).toBe(true);
    expect(view.container.querySelector(".gate-detail")).toBeNull();
    view.unmount();
  });
});

describe("Toast", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  it("keeps an info notice 2200 ms", () => {
    const view = render(<Toast />);
    act(() => notify("저장했어요"));
    const toast = () => view.container.querySelector(".toast");
    expect(toast()?.getAttribute("data-kind")).toBe("info");
    advance(2199);
    expect(toast()?.textContent).toBe("저장했어요");
    advance(1);
    expect(toast()).toBeNull();
    view.unmount();
  });

  it("lets an error raised 1 s after an info notice replace it and stay 4500 ms from its own start", () => {
    const view = render(<Toast />);
    const toast = () => view.container.querySelector(".toast");
    act(() => notify("첫 알림"));
    advance(1000);
    act(() => notify("<i>실패</i>", "error"));
    expect(toast()?.textContent).toBe("<i>실패</i>");
    expect(toast()?.querySelector("i")).toBeNull();
    expect(toast()?.getAttribute("data-kind")).toBe("error");
    advance(1200); // the info notice's own timer would have ended here
    expect(toast()?.textContent).toBe("<i>실패</i>");
    advance(3299);
    expect(toast()).not.toBeNull();
    advance(1);
    expect(toast()).toBeNull();
    view.unmount();
  });
});
