// The building blocks of the main view: select boxes, list boxes, mask rows
// and attribute lists.

import { boundInput, el, when } from "./dom";
import type { ProfileAttribute } from "./records";
import { Cell, Scope } from "./state";

// A select box's state. The chosen item is known by its index, so that two
// options with the same text are told apart.
export class SelectState {
  readonly value: Cell<string>;
  readonly index: Cell<number>;
  readonly options: Cell<string[]>;

  constructor(options: string[]) {
    this.options = new Cell(options);
    this.value = new Cell(options[0] ?? "");
    this.index = new Cell(0);
  }

  // New options: the value becomes the first option (or the empty text).
  setOptions(options: string[]): void {
    this.options.set(options);
    this.value.set(options[0] ?? "");
    this.index.set(this.positionOf(this.value.get()));
  }

  // A value set by name selects the first option of that text.
  setValue(value: string): void {
    this.value.set(value);
    this.index.set(this.positionOf(value));
  }

  // The user's (or the page's) choice of one option by position.
  pick(index: number): void {
    const options = this.options.get();
    if (index < 0 || index >= options.length) return;
    this.value.set(options[index] ?? "");
    this.index.set(index);
  }

  private positionOf(value: string): number {
    const at = this.options.get().indexOf(value);
    return at < 0 ? 0 : at;
  }
}

export function selectView(scope: Scope, state: SelectState): HTMLSelectElement {
  const select = el("select");
  scope.effect([state.options], () => {
    select.replaceChildren(...state.options.get().map((text, i) => el("option", { value: String(i) }, [text])));
    select.selectedIndex = state.index.get();
  });
  scope.effect([state.index], () => {
    select.selectedIndex = state.index.get();
  });
  select.addEventListener("input", () => state.pick(select.selectedIndex));
  return select;
}

// A list box of texts: one column as a list, two columns as a table filled row by row.
export function fileListView(scope: Scope, entries: Cell<string[]>, columns: 1 | 2): HTMLDivElement {
  const box = el("div", { class: columns === 1 ? "file_list_view" : "file_list_view max_height" });
  scope.effect([entries], () => {
    const list = entries.get();
    if (list.length === 0) {
      box.replaceChildren("No entries");
    } else if (columns === 1) {
      box.replaceChildren(el("ul", { class: "no_list" }, list.map((entry) => el("li", {}, [entry]))));
    } else {
      const rows: HTMLTableRowElement[] = [];
      for (let k = 0; k < list.length; k += 2) {
        rows.push(el("tr", {}, [el("td", {}, [list[k] ?? ""]), el("td", {}, [list[k + 1] ?? ""])]));
      }
      box.replaceChildren(el("table", { class: "wide_table" }, rows));
    }
  });
  return box;
}

export interface AttributeEntry {
  readonly name: string;
  readonly attribute: ProfileAttribute;
  readonly included: boolean;
}

// One sub-feature kind of the chosen feature class, as the main view keeps it.
export class SubfeatureKind {
  readonly attributes = new Cell<AttributeEntry[]>([]);
  readonly files = new Cell<string[]>([]);
  readonly prefix = new Cell("");
  readonly suffix = new Cell("");

  constructor(
    readonly name: string,
    readonly isPositionLine: boolean,
  ) {}
}

// The mask row of one kind. "{profile_name}" stands between the fields except on the
// position line while names come from an attribute.
export function maskRow(scope: Scope, kind: SubfeatureKind, namesFromFileName: Cell<boolean>): HTMLTableRowElement {
  const fieldAttributes = { type: "text", spellcheck: "false" };
  return el("tr", {}, [
    el("td", { class: "tiny" }, [`${kind.name}:`]),
    el("td", {}, [boundInput(scope, kind.prefix, fieldAttributes)]),
    when(scope, [namesFromFileName], () => !kind.isPositionLine || namesFromFileName.get(), () => [
      el("td", { class: "tiny" }, ["{profile_name}"]),
    ]),
    el("td", {}, [boundInput(scope, kind.suffix, fieldAttributes)]),
    el("td", { class: "tiny" }, [".shp"]),
  ]);
}

export function attributeLabel(entry: AttributeEntry): string {
  const star = entry.attribute.matched_attribute === null ? "*" : "";
  return `${star}${entry.name}: ${entry.attribute.attribute_type} (${entry.attribute.number_of_appearances})`;
}

const REMOVE = "Remove Attribute";
const ADD = "Add Attribute";

// The attributes of one kind, with a button that includes or excludes the selected one.
export function attributeListView(scope: Scope, kind: SubfeatureKind): Node {
  const selection = new Cell("");
  const label = new Cell(REMOVE);
  const entries = kind.attributes;
  const selected = (): AttributeEntry | undefined => entries.get().find((e) => attributeLabel(e) === selection.get());

  scope.effect([entries, selection], () => {
    const entry = selected();
    if (entry !== undefined) label.set(entry.included ? REMOVE : ADD);
  });

  return when(scope, [entries], () => entries.get().length > 0, (inner) => {
    const select = el("select", { class: "multi_select", multiple: "" });
    inner.effect([entries], () => {
      let marked = false;
      select.replaceChildren(
        ...entries.get().map((entry) => {
          const text = attributeLabel(entry);
          const option = el("option", entry.included ? {} : { class: "option_gray" }, [text]);
          if (!marked && text === selection.get()) {
            option.selected = true;
            marked = true;
          }
          return option;
        }),
      );
    });
    select.addEventListener("input", () => selection.set(select.value));
    const button = el("button");
    inner.effect([label], () => {
      button.textContent = label.get();
    });
    button.addEventListener("click", () => {
      const list = entries.get();
      const at = list.findIndex((e) => attributeLabel(e) === selection.get());
      if (at < 0) return;
      const flipped = list.map((e, i) => (i === at ? { ...e, included: !e.included } : e));
      entries.set(flipped);
    });
    return [el("div", {}, [select, el("br"), button])];
  });
}
