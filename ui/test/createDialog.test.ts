import { describe, expect, it, vi } from "vitest";
import { CreateDialog, type CreateDialogProps } from "../src/create/CreateDialog";
import { server } from "./fixtures";
import { byText, click, key, mount, type } from "./screen";
import { shell } from "./shell";
import { screenTestSetup } from "./toasts";

const toasts = screenTestSetup();

function props(extra: Partial<CreateDialogProps> = {}): CreateDialogProps {
  return { totalMemoryMb: 16384, domain: "play.example", server: null, onClose: vi.fn(), ...extra };
}

const $ = <T extends Element = HTMLElement>(root: ParentNode, selector: string) => root.querySelector<T>(selector);
const versionSelect = (root: ParentNode) => $<HTMLSelectElement>(root, "[data-testid=version-select]");
const kindSelect = (root: ParentNode) => root.querySelectorAll<HTMLSelectElement>("select")[0] ?? null;
const slider = (root: ParentNode) => $<HTMLInputElement>(root, "input[type=range]");

/** Fills the create form with a valid request and answers the version list. */
async function fillForm(root: HTMLElement) {
  await shell.answer(shell.last("list_versions"), ["1.21.4", "1.21.3"]);
  await type($(root, "input.input"), "  친구들 서버 ");
  await type($(root, "#create-slug"), "friends");
  await click($(root, ".eula-box"));
}

describe("the form", () => {
  it("keeps only what an address may hold and marks an invalid one", async () => {
    const root = await mount(CreateDialog, props());
    const slug = $<HTMLInputElement>(root, "#create-slug");
    await type(slug, "My-Server_1");
    expect(slug?.value).toBe("my-server1");
    expect($(root, ".form-error")).toBeNull();
    await type(slug, "ab");
    expect($(root, ".slug-field")?.dataset.bad).toBe("true");
    expect($(root, ".form-error")?.textContent).toBe("주소는 영문 소문자, 숫자, 하이픈(-) 3~20자");
    await type(slug, "-abc");
    expect($(root, ".form-error")).not.toBeNull();
    expect($(root, ".slug-suffix")?.textContent).toBe(".play.example");
  });

  it("shows only the versions of the last kind chosen, whatever order the answers come in", async () => {
    const root = await mount(CreateDialog, props());
    const paper = shell.last("list_versions");
    expect(paper.args).toEqual({ kind: "paper" });
    expect(versionSelect(root)?.disabled).toBe(true);
    expect(versionSelect(root)?.textContent).toBe("불러오는 중…");
    await type(kindSelect(root), "forge");
    const forge = shell.last("list_versions");
    await type(kindSelect(root), "fabric");
    const fabric = shell.last("list_versions");
    await shell.answer(fabric, ["0.16.10"]);
    await shell.answer(forge, ["1.20.1-47.3.0"]);
    await shell.answer(paper, ["1.21.4"]);
    expect(forge.args).toEqual({ kind: "forge" });
    expect(Array.from(versionSelect(root)?.options ?? []).map((o) => o.value)).toEqual(["0.16.10"]);
    expect(versionSelect(root)?.value).toBe("0.16.10");
  });

  it("shows a failed version list in place of the select and cannot send", async () => {
    const root = await mount(CreateDialog, props());
    await shell.refuse(shell.last("list_versions"), "버전 목록을 불러오지 못했어요");
    expect($(root, ".inline-error")?.textContent).toBe("버전 목록을 불러오지 못했어요");
    expect(versionSelect(root)).toBeNull();
    await type($(root, "input.input"), "서버");
    await type($(root, "#create-slug"), "server");
    await click($(root, ".eula-box"));
    expect(byText(root, "button", "만들기")?.hasAttribute("disabled")).toBe(true);
  });

  it("follows the recommended memory until the user moves the slider", async () => {
    const root = await mount(CreateDialog, props());
    expect(slider(root)?.value).toBe("4096");
    expect(slider(root)?.max).toBe("13312");
    await type(kindSelect(root), "forge");
    expect(slider(root)?.value).toBe("6144");
    await type(slider(root), "8192");
    await type(kindSelect(root), "paper");
    expect(slider(root)?.value).toBe("8192");
  });

  it("ticks the licence from its text but only opens the page from the link", async () => {
    const root = await mount(CreateDialog, props());
    const box = $(root, ".eula-box");
    await click(byText(root, "button", "마인크래프트 EULA"));
    expect(box?.getAttribute("aria-checked")).toBe("false");
    expect(shell.last("openExternal").args).toEqual({ url: "https://www.minecraft.net/eula" });
    await click($(root, ".eula-text"));
    expect(box?.getAttribute("aria-checked")).toBe("true");
  });
});

describe("sending", () => {
  it("creates the server, follows the stages, and refuses to close while it works", async () => {
    const onClose = vi.fn();
    const root = await mount(CreateDialog, props({ onClose }));
    await fillForm(root);
    await click(byText(root, "button", "만들기"));

    const call = shell.last("create_server");
    expect(call.args).toEqual({
      name: "친구들 서버",
      slug: "friends",
      icon: "",
      kind: "paper",
      version: "1.21.4",
      memoryMb: 4096,
      eula: true,
    });
    expect($(root, ".dialog-title")?.textContent).toBe("준비하는 중");
    expect(byText(root, "button", "닫기")).toBeNull();

    await shell.event("progress", { stage: "download", percent: 0.5 });
    const stages = Array.from(root.querySelectorAll<HTMLElement>(".stage"));
    expect(stages.map((s) => s.dataset.state)).toEqual(["done", "done", "current", "todo"]);
    expect(stages[2]?.querySelector(".stage-percent")?.textContent).toBe("50%");
    expect(stages[2]?.querySelector<HTMLElement>(".stage-fill")?.style.width).toBe("50%");

    await key(window, "Escape");
    await click($(root, ".dialog-backdrop"));
    expect(onClose).not.toHaveBeenCalled();

    await shell.answer(call);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(toasts.map((t) => t.message)).toEqual(["서버가 준비됐어요"]);
  });

  it("brings the form back with everything entered after a failure, even when progress trails the answer", async () => {
    const onClose = vi.fn();
    const root = await mount(CreateDialog, props({ onClose }));
    await fillForm(root);
    await click(byText(root, "button", "만들기"));
    await shell.event("progress", { stage: "java", percent: 0.2 });
    await shell.refuse(shell.last("create_server"), "이미 쓰고 있는 주소예요");
    // The core's last progress report can reach the page after its answer.
    await shell.event("progress", { stage: "java", percent: 0.3 });

    expect($(root, ".stages")).toBeNull();
    expect($(root, "[data-testid=create-failure]")?.textContent).toBe("이미 쓰고 있는 주소예요");
    expect($<HTMLInputElement>(root, "input.input")?.value).toBe("  친구들 서버 ");
    expect($<HTMLInputElement>(root, "#create-slug")?.value).toBe("friends");
    expect($(root, ".eula-box")?.getAttribute("aria-checked")).toBe("true");

    // Sending again starts over at the first stage.
    await click(byText(root, "button", "만들기"));
    expect(Array.from(root.querySelectorAll<HTMLElement>(".stage")).map((s) => s.dataset.state)).toEqual([
      "current",
      "todo",
      "todo",
      "todo",
    ]);
    await shell.refuse(shell.last("create_server"), "다시 실패");
    await key(window, "Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("shows every stage still to do for a stage it does not know", async () => {
    const root = await mount(CreateDialog, props());
    await fillForm(root);
    await click(byText(root, "button", "만들기"));
    await shell.event("progress", { stage: "unpack", percent: null });
    expect(Array.from(root.querySelectorAll<HTMLElement>(".stage")).map((s) => s.dataset.state)).toEqual([
      "todo",
      "todo",
      "todo",
      "todo",
    ]);
  });

  it("installs an existing server by its id, without name or address", async () => {
    const existing = server(7, { installed: false, name: "다른 PC 서버", address: "other.play.example" });
    const root = await mount(CreateDialog, props({ server: existing }));
    expect($(root, ".dialog-title")?.textContent).toBe("이 PC에 설치");
    expect($(root, "#create-slug")).toBeNull();
    expect($(root, ".dialog-summary")?.textContent).toBe("다른 PC 서버other.play.example");
    await shell.answer(shell.last("list_versions"), ["1.21.4"]);
    await type(kindSelect(root), "fabric");
    await shell.answer(shell.last("list_versions"), ["1.21.4"]);
    await click($(root, ".eula-box"));
    await click(byText(root, "button", "설치"));
    expect(shell.last("install_server").args).toEqual({
      id: 7,
      kind: "fabric",
      version: "1.21.4",
      memoryMb: 6144,
      eula: true,
    });
    expect($(root, ".stages-view .form-hint")?.textContent).toBe("모드 로더 설치는 몇 분 걸릴 수 있어요.");
  });
});
