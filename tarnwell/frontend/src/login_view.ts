// The login view: server address, account, certificate and "Connect".

import { boundCheckbox, boundInput, el } from "./dom";
import type { PageState } from "./frame";
import * as commands from "./invoke";
import { readPort } from "./numbers";
import { Cell, Scope, spawn } from "./state";

export function loginView(scope: Scope, page: PageState): Node[] {
  const host = new Cell("");
  const port = new Cell("50051");
  const user = new Cell("");
  const password = new Cell("");
  const certPath = new Cell("");
  const storePassword = new Cell(false);

  spawn(async () => {
    console.warn("get_stored_credentials() called");
    const stored = await scope.wait(commands.getStoredCredentials());
    if (!stored.ok) {
      console.info("no stored credentials:", stored.error);
      return;
    }
    const c = stored.value;
    host.set(c.host);
    port.set(String(c.port));
    user.set(c.user);
    password.set(c.password);
    certPath.set(c.cert_path);
    storePassword.set(c.store_password);
  });

  const browse = el("button", {}, ["Browse ..."]);
  browse.addEventListener("click", () =>
    spawn(async () => {
      const chosen = await scope.wait(commands.openFileDialog());
      if (!chosen.ok) {
        console.error("certificate dialog:", chosen.error);
        return;
      }
      if (chosen.value !== null) certPath.set(chosen.value);
    }),
  );

  const connect = el("button", {}, ["Connect"]);
  connect.addEventListener("click", () =>
    spawn(async () => {
      const portNumber = readPort(port.get());
      if (!portNumber.ok) {
        page.status.set(`Invalid port: ${portNumber.error}`);
        return;
      }
      const outcome = await scope.wait(
        commands.logIn({
          host: host.get(),
          port: portNumber.value,
          user: user.get(),
          password: password.get(),
          cert_path: certPath.get(),
          store_password: storePassword.get(),
        }),
      );
      if (!outcome.ok) {
        page.status.set(outcome.error);
        return;
      }
      page.loggedIn.set(true);
      page.status.set(outcome.value ?? "Logged in");
    }),
  );

  const tiny = (text: string): HTMLTableCellElement => el("td", { class: "tiny" }, [text]);
  const cell = (...children: Node[]): HTMLTableCellElement => el("td", {}, children);
  return [
    el("div", { class: "section" }, [
      el("table", {}, [
        el("tr", {}, [tiny("Host"), cell(boundInput(scope, host, { type: "text" })), tiny("Port"), cell(boundInput(scope, port, { type: "text" }))]),
        el("tr", {}, [tiny("User"), cell(boundInput(scope, user, { type: "text" })), tiny("Password"), cell(boundInput(scope, password, { type: "password" }))]),
        el("tr", {}, [
          tiny("SSL Cert"),
          el("td", { colspan: "2" }, [boundInput(scope, certPath, { type: "text", disabled: "", size: "50" })]),
          cell(browse),
        ]),
      ]),
      el("table", { class: "right_button" }, [el("tr", {}, [cell(boundCheckbox(scope, storePassword)), el("td", {}, ["Save Password"])])]),
      connect,
    ]),
  ];
}
