// Small helpers to build elements and bind them to cells.

import { Cell, Scope, Source } from "./state";

export type Child = Node | string;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attributes: Record<string, string> = {},
  children: readonly Child[] = [],
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
  for (const child of children) element.append(child);
  return element;
}

// A text node that shows `render()` and follows every write of `cells`.
export function boundText(scope: Scope, cells: readonly Source[], render: () => string): Text {
  const node = document.createTextNode("");
  scope.effect(cells, () => {
    node.data = render();
  });
  return node;
}

// A text field bound both ways to `cell`: the field shows the cell, each "input" writes it.
export function boundInput(scope: Scope, cell: Cell<string>, attributes: Record<string, string> = {}): HTMLInputElement {
  const input = el("input", attributes);
  scope.effect([cell], () => {
    if (input.value !== cell.get()) input.value = cell.get();
  });
  input.addEventListener("input", () => cell.set(input.value));
  return input;
}

export function boundCheckbox(scope: Scope, cell: Cell<boolean>): HTMLInputElement {
  const input = el("input", { type: "checkbox" });
  scope.effect([cell], () => {
    input.checked = cell.get();
  });
  input.addEventListener("change", () => cell.set(input.checked));
  return input;
}

// A region of a parent whose content is rebuilt by `build` on every write of
// `cells`; each build gets its own scope, disposed before the next.
export function dynamic(scope: Scope, cells: readonly Source[], build: (inner: Scope) => Child[]): Node {
  const start = document.createComment("");
  const end = document.createComment("");
  const fragment = document.createDocumentFragment();
  fragment.append(start, end);
  let inner: Scope | null = null;
  const rebuild = (): void => {
    inner?.dispose();
    const parent = start.parentNode;
    if (parent !== null) {
      while (start.nextSibling !== null && start.nextSibling !== end) parent.removeChild(start.nextSibling);
    }
    inner = new Scope();
    const nodes = build(inner);
    if (parent !== null) for (const node of nodes) parent.insertBefore(typeof node === "string" ? document.createTextNode(node) : node, end);
    else for (const node of nodes) fragment.insertBefore(typeof node === "string" ? document.createTextNode(node) : node, end);
  };
  scope.effect(cells, rebuild);
  scope.onDispose(() => inner?.dispose());
  return fragment;
}

// Shows the nodes of `build` exactly while `shown()` holds.
export function when(scope: Scope, cells: readonly Source[], shown: () => boolean, build: (inner: Scope) => Child[]): Node {
  let last: boolean | null = null;
  const gate = new Cell(0);
  scope.effect(cells, () => {
    const now = shown();
    if (now !== last) {
      last = now;
      gate.set(gate.get() + 1);
    }
  });
  return dynamic(scope, [gate], (inner) => (last === true ? build(inner) : []));
}
