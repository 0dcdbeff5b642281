// Every call from the page to the native side goes through this module.
// The shell provides window.__OXA__.core.invoke before the page runs.

import * as records from "./records";
import type { LoginArgs, UploadProfilesArgs } from "./records";

interface Bridge {
  core: { invoke(cmd: string, args: object | null): Promise<unknown> };
}

declare global {
  interface Window {
    __OXA__?: Bridge;
  }
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

function bridge(): Bridge {
  const found = window.__OXA__;
  if (found === undefined) throw new Error("the command bridge is missing");
  return found;
}

// A rejection becomes the text the status footer shows. The native side
// always rejects with a JSON string; anything else is shown as its JSON.
function rejectionText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value) ?? String(value);
}

// The four invocation forms. The plain forms are for commands that never reject.
export async function invoke(cmd: string, args: object): Promise<unknown> {
  return bridge().core.invoke(cmd, args);
}

export async function invokeWithoutArgs(cmd: string): Promise<unknown> {
  return bridge().core.invoke(cmd, null);
}

export async function invokeFailable(cmd: string, args: object | null): Promise<Outcome<unknown>> {
  try {
    return { ok: true, value: await bridge().core.invoke(cmd, args) };
  } catch (rejection) {
    return { ok: false, error: rejectionText(rejection) };
  }
}

export async function invokeFailableWithoutArgs(cmd: string): Promise<Outcome<unknown>> {
  return invokeFailable(cmd, null);
}

function decoded<T>(outcome: Outcome<unknown>, decoder: (v: unknown) => T): Outcome<T> {
  return outcome.ok ? records.decode(outcome.value, decoder) : outcome;
}

function decodedText<T>(outcome: Outcome<unknown>, decoder: (v: unknown) => T): Outcome<T> {
  return decoded(outcome, (v) => records.decodeJsonText(v, decoder));
}

export async function isLoggedIn(): Promise<Outcome<boolean>> {
  return decoded(await invokeFailable("is_logged_in", null), records.bool);
}

export async function getStoredCredentials(): Promise<Outcome<records.Credentials>> {
  return decodedText(await invokeFailableWithoutArgs("get_stored_credentials"), records.credentials);
}

// The chosen certificate file, or null when the dialog was cancelled.
export async function openFileDialog(): Promise<Outcome<string | null>> {
  const reply = await invokeWithoutArgs("open_file_dialog");
  return records.decode(reply, (v) => records.decodeJsonText(v, records.optionalPath));
}

// Null, or the text to show when the login stands but the password could not be saved.
export async function logIn(args: LoginArgs): Promise<Outcome<string | null>> {
  const ordered: LoginArgs = {
    host: args.host,
    port: args.port,
    user: args.user,
    password: args.password,
    cert_path: args.cert_path,
    store_password: args.store_password,
  };
  return decoded(await invokeFailable("log_in", ordered), records.optionalText);
}

export async function showErrorList(errors: string): Promise<void> {
  await invoke("show_error_list", { errors });
}

export async function setupMainView(): Promise<Outcome<records.SetupMainView>> {
  return decoded(await invokeFailableWithoutArgs("setup_main_view"), records.setupMainView);
}

export async function getFcDescription(selectedFc: number): Promise<Outcome<unknown>> {
  return invokeFailable("get_fc_description", { selected_fc: selectedFc });
}

export async function updateMainView(): Promise<Outcome<records.UpdateMainView>> {
  return decoded(await invokeFailableWithoutArgs("update_main_view"), records.updateMainView);
}

export async function openFolderDialog(): Promise<Outcome<string>> {
  return decodedText(await invokeFailableWithoutArgs("open_folder_dialog"), records.path);
}

export async function applyMask(newMask: string): Promise<Outcome<records.ProcessFolderResult>> {
  return decoded(await invokeFailable("apply_mask", { new_mask: newMask }), records.processFolderResult);
}

export async function uploadProfiles(args: UploadProfilesArgs): Promise<Outcome<records.UploadResult>> {
  // Keys in the command's order; the optional ones only when present.
  const ordered: Record<string, unknown> = {
    selected_srs_index: args.selected_srs_index,
    commit_message: args.commit_message,
    selected_attributes: args.selected_attributes,
    auto_create_attributes: args.auto_create_attributes,
  };
  if (args.link_to_lido !== undefined) ordered["link_to_lido"] = args.link_to_lido;
  if (args.gatekind !== undefined) ordered["gatekind"] = args.gatekind;
  if (args.fixed_exaggeration_value !== undefined) ordered["fixed_exaggeration_value"] = args.fixed_exaggeration_value;
  return decoded(await invokeFailable("upload_profiles", ordered), records.uploadResult);
}
