// Entry of the page: the frame, then the check whether the native side still holds a login.

import { createPageState, mountFrame } from "./frame";
import * as commands from "./invoke";
import { spawn } from "./state";

function start(): void {
  const page = createPageState();
  mountFrame(document.body, page);
  spawn(async () => {
    const reply = await commands.isLoggedIn();
    if (!reply.ok) console.error("is_logged_in:", reply.error);
    // Only ever switches to the main view: an answer that the native side gave
    // before a "Connect" succeeded must not bring the login view back.
    else if (reply.value) page.loggedIn.set(true);
  });
}

start();
