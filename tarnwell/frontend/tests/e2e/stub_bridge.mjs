// A stand-in for the shell's command bridge that answers like the real
// commands, records every call, and can hold chosen replies until released.
// It runs inside the page (playwright's addInitScript), so it must not use
// anything outside its own body.
export function installStub(config) {
  const calls = [];
  const held = {};
  const hold = new Set(config.hold ?? []);
  // Commands whose answer is taken when the call arrives, even while it is held.
  const early = new Set(config.answerOnArrival ?? []);
  let loggedIn = config.loggedIn ?? false;
  let folder = null;
  let scanned = false;
  let setupDone = false;
  let described = false;
  const certPicks = [...(config.certPicks ?? [])];
  const folderPicks = [...(config.folderPicks ?? [])];
  const kinds = config.kinds ?? [["P", true], ["S", false]];

  const answer = (cmd, args) => {
    switch (cmd) {
      case "is_logged_in":
        return { ok: loggedIn };
      case "get_stored_credentials":
        return config.credentials ? { ok: JSON.stringify(config.credentials) } : { err: "Could not read the credentials file" };
      case "open_file_dialog":
        return { ok: JSON.stringify(certPicks.length > 0 ? certPicks.shift() : null) };
      case "log_in":
        if (args.password === "unsealable") {
          loggedIn = true;
          return { ok: "The password was not saved: the password key file is damaged" };
        }
        if (args.password !== "secret") {
          loggedIn = false;
          return { err: "Login failed: invalid credentials" };
        }
        loggedIn = true;
        return { ok: null };
      case "setup_main_view":
        setupDone = true;
        described = false;
        return { ok: config.setup };
      case "get_fc_description":
        if (!setupDone) return { err: "No userdata retrieved" };
        described = true;
        scanned = false;
        return { ok: null };
      case "open_folder_dialog":
        folder = folderPicks.length > 0 ? folderPicks.shift() : null;
        scanned = false;
        if (folder === null) return { err: "No folder selected!" };
        if (!described) return { err: "No feature class selected!" };
        scanned = true;
        return { ok: JSON.stringify(folder) };
      case "apply_mask":
        if (folder === null) return { err: "No folder selected!" };
        if (!described) return { err: "No feature class selected!" };
        scanned = true;
        return { ok: config.scan };
      case "update_main_view":
        return {
          ok: {
            subfeature_files: scanned ? config.files : described ? kinds.map(() => []) : [],
            attributes: scanned ? config.attributes : described ? kinds.map(() => ({})) : [],
            subfeature_kinds: described ? kinds : [],
          },
        };
      case "upload_profiles":
        return { ok: config.uploadResult };
      case "show_error_list":
        return { ok: null };
      default:
        return { err: `Command ${cmd} not found` };
    }
  };

  window.__stub = {
    calls,
    release(cmd) {
      const waiting = held[cmd] ?? [];
      held[cmd] = [];
      for (const settle of waiting) settle();
      return waiting.length;
    },
    heldCount(cmd) {
      return (held[cmd] ?? []).length;
    },
  };
  window.__OXA__ = {
    core: {
      invoke(cmd, args) {
        calls.push({ cmd, json: JSON.stringify(args) });
        const onArrival = early.has(cmd) ? answer(cmd, args) : null;
        return new Promise((resolve, reject) => {
          const settle = () => {
            const reply = onArrival ?? answer(cmd, args);
            if ("err" in reply) reject(reply.err);
            else resolve(reply.ok);
          };
          if (hold.has(cmd)) (held[cmd] ??= []).push(settle);
          else setTimeout(settle, 0);
        });
      },
    },
  };
}
