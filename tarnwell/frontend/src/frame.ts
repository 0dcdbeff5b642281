// The frame: one view at a time and the status footer.

import { boundText, el, when } from "./dom";
import * as commands from "./invoke";
import { loginView } from "./login_view";
import { mainView } from "./main_view";
import { Cell, Scope, spawn } from "./state";

// What lives as long as the page and is shared by both views.
export interface PageState {
  readonly loggedIn: Cell<boolean>;
  readonly status: Cell<string>;
  readonly errors: Cell<string[]>;
}

export function createPageState(): PageState {
  return { loggedIn: new Cell(false), status: new Cell("Idle"), errors: new Cell<string[]>([]) };
}

export function mountFrame(root: HTMLElement, page: PageState): void {
  const scope = new Scope();
  const body = el("div", { class: "custom_body" });
  let shown: boolean | null = null;
  let view: Scope | null = null;
  scope.effect([page.loggedIn], () => {
    const loggedIn = page.loggedIn.get();
    if (loggedIn === shown) return;
    shown = loggedIn;
    view?.dispose();
    body.replaceChildren();
    view = new Scope();
    body.append(...(loggedIn ? mainView(view, page) : loginView(view, page)));
  });

  const showErrors = (): void => {
    const text = page.errors.get().map((message) => `${message}\n`).join("");
    spawn(() => commands.showErrorList(text));
  };
  const footer = el("div", { class: "error" }, [
    el("div", {}, [boundText(scope, [page.status], () => `Status: ${page.status.get()}`)]),
    when(scope, [page.errors], () => page.errors.get().length > 0, () => {
      const button = el("button", { class: "right_button" }, ["Show errors"]);
      button.addEventListener("click", showErrors);
      return [button];
    }),
  ]);
  root.append(body, footer);
}
