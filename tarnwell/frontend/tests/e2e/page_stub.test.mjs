// The built page in headless chromium against a stand-in bridge that answers
// like the real commands: labels, defaults, the JSON of every call and the
// rules of both views.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { artifactPath, launchOrSkip, requireEnv, servePage, watchConsole } from "./harness.mjs";
import { installStub } from "./stub_bridge.mjs";

const browser = await launchOrSkip();
let server;

before(async () => {
  server = await servePage(requireEnv("TARNWELL_DIST_DIR"));
});
after(async () => {
  await browser.close();
  await server.close();
});

const matched = (id, subkind) => ({ id, subkind });
const attribute = (n, match, type) => ({ number_of_appearances: n, matched_attribute: match, attribute_type: type });

const BASE = {
  credentials: { host: "oxa.example", port: 443, user: "anna", password: "pw1", cert_path: "", store_password: true },
  setup: {
    fc_names: ["Profiles", "Profiles"],
    srs_names: ["ETRS89 / UTM 32N", "WGS 84", "ETRS89 / UTM 32N"],
    lido_names: ["Surveys", "\u2800\u28002026", "Surveys"],
    fc_srs_indices: [1, 2],
  },
  scan: { found_profile_names: ["a", "b", "c"], remaining_files: ["notes.shp"] },
  files: [["a_pos.shp", "b_pos.shp", "c_pos.shp"], ["a_top.shp", "c_top.shp"]],
  attributes: [
    {
      Zeta: attribute(3, null, "Int"),
      "\u00c9lan": attribute(1, matched(17, "P"), "Float"),
      Depth: attribute(2, matched(5, "P"), "Int"),
    },
    { name: attribute(2, null, "String") },
  ],
  uploadResult: { num_create_profiles: 2, num_input_profiles: 3, error_messages: ["b: broken geometry"] },
  folderPicks: ["/data/survey \u00e4"],
};

async function openPage(config) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 1400 } });
  page.setDefaultTimeout(10000);
  const consoleLines = watchConsole(page);
  await page.addInitScript(installStub, { ...BASE, ...config });
  await page.goto(server.url);
  return { page, consoleLines };
}

const calls = (page) => page.evaluate(() => window.__stub.calls);
const callsOf = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd).map((c) => JSON.parse(c.json));
const release = (page, cmd) => page.evaluate((name) => window.__stub.release(name), cmd);
const status = (page) => page.locator(".error > div").first();

function assertNoPolicyViolation(consoleLines) {
  const bad = consoleLines.filter((l) => l.type === "pageerror" || /Content Security Policy|Refused to/.test(l.text));
  assert.deepEqual(bad, []);
}

test("login view: layout, prefill, port rule, certificate picker and connect", async () => {
  const { page, consoleLines } = await openPage({
    certPicks: ["C:\\certs\\Z\u00fcrich \"root\".crt", null],
    hold: ["setup_main_view", "apply_mask", "update_main_view"],
  });
  await assert.doesNotReject(page.locator("input[type=password]").waitFor());
  const inputs = page.locator(".section input");
  await page.waitForFunction(() => document.querySelectorAll(".section input")[0]?.value === "oxa.example");
  assert.deepEqual(await inputs.evaluateAll((list) => list.map((i) => [i.type, i.value])), [
    ["text", "oxa.example"], ["text", "443"], ["text", "anna"], ["password", "pw1"], ["text", ""], ["checkbox", "on"],
  ]);
  assert.equal(await page.locator("input[type=checkbox]").isChecked(), true);
  assert.equal(await inputs.nth(4).isDisabled(), true);
  assert.equal(await inputs.nth(4).getAttribute("size"), "50");
  assert.deepEqual(await page.locator("td.tiny").allTextContents(), ["Host", "Port", "User", "Password", "SSL Cert"]);
  assert.equal(await page.title(), "Tarnwell");
  assert.equal(await status(page).textContent(), "Status: Idle");
  assert.equal(await page.locator("button", { hasText: "Show errors" }).count(), 0);
  assert.ok(consoleLines.some((l) => l.type === "warning" && l.text === "get_stored_credentials() called"));
  await page.screenshot({ path: artifactPath("page-stub-login.png") });

  // Ports the rule refuses: nothing is sent and the view stays.
  const port = inputs.nth(1);
  for (const text of ["65536", "-1", "80 ", "", "abc"]) {
    await port.fill(text);
    await page.getByRole("button", { name: "Connect" }).click();
    await page.waitForFunction((t) => document.querySelector(".error > div").textContent.startsWith("Status: Invalid port:") && document.querySelector(".error > div").textContent.includes(t), JSON.stringify(text));
  }
  assert.deepEqual(await callsOf(page, "log_in"), []);

  // Certificate: the chosen path exactly as given; a cancelled dialog keeps it.
  const browse = page.getByRole("button", { name: "Browse ..." });
  await browse.click();
  await page.waitForFunction(() => document.querySelectorAll(".section input")[4].value !== "");
  assert.equal(await inputs.nth(4).inputValue(), "C:\\certs\\Z\u00fcrich \"root\".crt");
  await browse.click();
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "open_file_dialog").length === 2);
  await page.waitForTimeout(50);
  assert.equal(await inputs.nth(4).inputValue(), "C:\\certs\\Z\u00fcrich \"root\".crt");

  // A rejected login shows its text exactly.
  await port.fill("+8080");
  await page.getByRole("button", { name: "Connect" }).click();
  await page.waitForFunction(() => document.querySelector(".error > div").textContent === "Status: Login failed: invalid credentials");
  await port.fill("08080");
  await inputs.nth(3).fill("secret");
  await page.locator("input[type=checkbox]").uncheck();
  await page.getByRole("button", { name: "Connect" }).click();
  await page.getByRole("button", { name: "Reload" }).waitFor();
  assert.equal(await status(page).textContent(), "Status: Logged in");
  const logins = (await calls(page)).filter((c) => c.cmd === "log_in").map((c) => c.json);
  assert.deepEqual(logins, [
    '{"host":"oxa.example","port":8080,"user":"anna","password":"pw1","cert_path":"C:\\\\certs\\\\Zürich \\"root\\".crt","store_password":true}',
    '{"host":"oxa.example","port":8080,"user":"anna","password":"secret","cert_path":"C:\\\\certs\\\\Zürich \\"root\\".crt","store_password":false}',
  ]);
  assert.equal(await page.locator("input[type=password]").count(), 0);
  assertNoPolicyViolation(consoleLines);
  await page.close();
});

test("a login whose password could not be saved goes on and shows why", async () => {
  const { page } = await openPage({ hold: ["setup_main_view", "apply_mask", "update_main_view"] });
  await page.locator("input[type=password]").waitFor();
  await page.waitForFunction(() => document.querySelectorAll(".section input")[0]?.value === "oxa.example");
  await page.locator("input[type=password]").fill("unsealable");
  await page.getByRole("button", { name: "Connect" }).click();
  await page.getByRole("button", { name: "Reload" }).waitFor();
  assert.equal(await status(page).textContent(), "Status: The password was not saved: the password key file is damaged");
  await page.close();
});

test("a page reloaded during a login shows the main view without Connect; unreadable credentials leave the defaults", async () => {
  const { page } = await openPage({ credentials: null, loggedIn: true, hold: ["is_logged_in"] });
  await page.locator("input[type=password]").waitFor();
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === "get_stored_credentials"));
  await page.waitForTimeout(50);
  assert.deepEqual(await page.locator(".section input").evaluateAll((l) => l.map((i) => i.value)), ["", "50051", "", "", "", "on"]);
  assert.equal(await status(page).textContent(), "Status: Idle");
  await release(page, "is_logged_in");
  await page.getByRole("button", { name: "Reload" }).waitFor();
  assert.equal((await callsOf(page, "log_in")).length, 0);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "is_logged_in"), [{ cmd: "is_logged_in", json: "null" }]);
  await page.close();
});

test("a late 'no' from the login check neither undoes a login nor rebuilds the login view", async () => {
  // The check's answer is taken when it arrives at the native side, before "Connect".
  const late = { hold: ["is_logged_in"], answerOnArrival: ["is_logged_in"] };
  const { page } = await openPage(late);
  await page.waitForFunction(() => document.querySelectorAll(".section input")[0]?.value === "oxa.example");
  const inputs = page.locator(".section input");
  await inputs.nth(0).fill("typed.example");
  await inputs.nth(3).fill("secret");
  await page.getByRole("button", { name: "Connect" }).click();
  await page.getByRole("button", { name: "Reload" }).waitFor();
  assert.equal(await release(page, "is_logged_in"), 1);
  await page.waitForTimeout(100);
  assert.equal(await page.getByRole("button", { name: "Reload" }).count(), 1);
  assert.equal(await page.locator("input[type=password]").count(), 0);
  await page.close();

  // Without a login meanwhile the same answer leaves the login view as the user left it.
  const second = await openPage(late);
  await second.page.waitForFunction(() => document.querySelectorAll(".section input")[0]?.value === "oxa.example");
  await second.page.locator(".section input").nth(0).fill("typed.example");
  assert.equal(await release(second.page, "is_logged_in"), 1);
  await second.page.waitForTimeout(100);
  assert.equal(await second.page.locator(".section input").nth(0).inputValue(), "typed.example");
  assert.equal((await callsOf(second.page, "get_stored_credentials")).length, 1);
  await second.page.close();
});

test("a fresh main view: placeholders, empty lists, and the first flows", async () => {
  const { page } = await openPage({ loggedIn: true, hold: ["setup_main_view"] });
  await page.getByRole("button", { name: "Reload" }).waitFor();
  await page.waitForFunction(() => document.querySelector(".error > div").textContent === "Status: No folder selected!");
  const selects = page.locator("select");
  assert.deepEqual(await selects.evaluateAll((l) => l.map((s) => [...s.options].map((o) => o.text))), [["Loading ..."], ["Loading ..."]]);
  assert.deepEqual(await page.locator(".file_list_view").allTextContents(), ["No entries", "No entries"]);
  assert.equal(await page.locator(".wrapper tr").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Upload 0 Profiles" }).count(), 1);
  // The hidden selects show their placeholders once shown.
  await page.locator("#attribute").click();
  await page.locator("#exaggeration_attribute").click();
  await page.locator("input[type=checkbox]").nth(1).check();
  assert.deepEqual(await selects.evaluateAll((l) => l.map((s) => s.options[0].text)), [
    "Loading ...", "Loading ...", "Define location files first", "Define location files first", "Loading ...",
  ]);
  const start = (await calls(page)).map((c) => c.cmd);
  assert.deepEqual(start.slice(start.indexOf("setup_main_view"), start.indexOf("setup_main_view") + 3), ["setup_main_view", "get_fc_description", "apply_mask"]);

  await release(page, "setup_main_view");
  await page.waitForFunction(() => document.querySelector("select").options.length === 2);
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "get_fc_description").length === 3);
  assert.deepEqual(await callsOf(page, "get_fc_description"), [{ selected_fc: 0 }, { selected_fc: 0 }, { selected_fc: 0 }]);
  await page.close();
});

test("main view: class, SRS, folder, masks, attributes, refused numbers, and an upload pressed twice", async () => {
  const { page, consoleLines } = await openPage({ loggedIn: true, hold: ["upload_profiles"] });
  await page.waitForFunction(() => document.querySelector("select").options.length === 2);
  const fc = page.locator("select").nth(0);
  const srs = page.locator("select").nth(1);

  // Two classes of the same name: the second is chosen by its position.
  await fc.selectOption({ index: 1 });
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === "get_fc_description" && c.json === '{"selected_fc":1}'));
  await page.getByRole("button", { name: "Apply Class SRS" }).click();
  assert.equal(await srs.evaluate((s) => s.selectedIndex), 2);

  await page.getByRole("button", { name: "Select folder" }).click();
  await page.waitForFunction(() => document.querySelector(".error > div").textContent === "Status: Mask applied");
  assert.ok((await page.locator(".section").nth(1).textContent()).includes(": /data/survey \u00e4"));
  // Kinds P and S with empty fields and names from the file names.
  assert.equal((await callsOf(page, "apply_mask")).at(-1).new_mask, '[[["",""],["",""]],null,null]');

  // Masks: the position line row in its own table, "{profile_name}" in both rows.
  const maskFields = page.locator(".section").nth(2).locator("input[type=text]");
  assert.equal(await maskFields.count(), 4);
  assert.equal(await page.locator("td", { hasText: "{profile_name}" }).count(), 2);
  await maskFields.nth(1).fill("_pos");
  await maskFields.nth(3).fill("_top");
  await page.getByRole("button", { name: "Apply mask" }).click();
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "apply_mask").at(-1).json.includes("_top"));
  const lastMask = async () => (await callsOf(page, "apply_mask")).at(-1).new_mask;
  assert.equal(await lastMask(), '[["","_pos"],["","_top"]],null,null]'.replace(/^/, "["));

  await page.getByRole("button", { name: "Upload 3 Profiles" }).waitFor();
  assert.ok((await page.textContent("body")).includes("Profile names (3): "));
  const namesBox = page.locator(".section").nth(2).locator(".file_list_view tr");
  assert.deepEqual(await namesBox.evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent))), [["a", "b"], ["c", ""]]);
  assert.deepEqual(await page.locator(".section").nth(1).locator(".file_list_view td").allTextContents(), ["notes.shp", ""]);

  // Results: one row per kind, attributes sorted by bytes, "*" for unmatched ones.
  assert.deepEqual(await page.locator(".wrapper table.wide_table > tr > td:first-child").allTextContents(), ["P (3): ", "S (2): "]);
  const lists = page.locator("select.multi_select");
  assert.deepEqual(await lists.nth(0).locator("option").allTextContents(), ["Depth: Int (2)", "*Zeta: Int (3)", "\u00c9lan: Float (1)"]);
  assert.deepEqual(await lists.nth(1).locator("option").allTextContents(), ["*name: String (2)"]);

  // "From Attribute": the name select appears, the position line loses "{profile_name}".
  await page.locator("#attribute").click();
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "apply_mask").at(-1).json.includes("Depth"));
  assert.equal(await lastMask(), '[["","_pos"],["","_top"]],"Depth",null]'.replace(/^/, "["));
  assert.equal(await page.locator("td", { hasText: "{profile_name}" }).count(), 1);
  await page.locator("#filename").click();
  await page.waitForFunction(() => document.querySelectorAll("td.tiny").length > 0 && [...document.querySelectorAll("td")].filter((t) => t.textContent === "{profile_name}").length === 2);

  // Numbers that are refused: nothing is sent and the button works again.
  const gate = page.locator("input[type=number]").nth(0);
  const exaggeration = page.locator("input[type=number]").nth(1);
  const uploadButton = page.getByRole("button", { name: "Upload 3 Profiles" });
  assert.equal(await exaggeration.isDisabled(), true);
  const refusals = [
    [async () => gate.fill(""), "Invalid percentage for line checking: cannot parse float from empty string"],
    [async () => gate.fill("1.5"), "Invalid percentage for line checking: the margin must lie between 0 and 1"],
    [async () => { await gate.fill("0.5"); await page.locator("#exaggeration_manual").click(); await exaggeration.fill("0"); },
      "Invalid percentage for profile exaggeration: the exaggeration must be above 0"],
  ];
  for (const [enter, text] of refusals) {
    await enter();
    await uploadButton.click();
    await page.waitForFunction((t) => document.querySelector(".error > div").textContent === `Status: ${t}`, text);
    assert.equal(await uploadButton.isEnabled(), true);
  }
  assert.deepEqual(await callsOf(page, "upload_profiles"), []);

  await exaggeration.fill("2.5");
  // Leave out an attribute (after the last mask flow, which includes all again):
  // gray, and the button offers to add it again.
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "update_main_view").length >= 4);
  await page.waitForTimeout(50);
  await lists.nth(0).selectOption("*Zeta: Int (3)");
  const toggle = page.locator(".wrapper button").first();
  assert.equal(await toggle.textContent(), "Remove Attribute");
  await toggle.click();
  assert.equal(await toggle.textContent(), "Add Attribute");
  assert.deepEqual(await lists.nth(0).locator("option.option_gray").allTextContents(), ["*Zeta: Int (3)"]);

  await page.locator(".section").nth(4).locator("input[type=checkbox]").nth(0).check();
  await page.locator(".section").nth(4).locator("input[type=checkbox]").nth(1).check();
  await page.locator(".section").nth(4).locator("select").selectOption({ index: 2 });
  await page.locator(".section").nth(4).locator("input[type=text]").fill("import of line 7");

  // One press uploads once, even when another flow rewrites the status meanwhile.
  await uploadButton.click();
  await page.waitForFunction(() => window.__stub.heldCount("upload_profiles") === 1);
  assert.equal(await status(page).textContent(), "Status: Uploading profiles ...");
  assert.equal(await uploadButton.isDisabled(), true);
  await page.getByRole("button", { name: "Apply mask" }).click();
  await page.waitForFunction(() => document.querySelector(".error > div").textContent === "Status: Mask applied");
  assert.equal(await uploadButton.isDisabled(), true);
  await uploadButton.evaluate((b) => { b.disabled = false; b.click(); });
  await page.waitForTimeout(50);
  const uploads = (await calls(page)).filter((c) => c.cmd === "upload_profiles").map((c) => c.json);
  assert.equal(uploads.length, 1);
  const all = JSON.stringify([
    [["Depth", attribute(2, matched(5, "P"), "Int")], ["Zeta", attribute(3, null, "Int")], ["\u00c9lan", attribute(1, matched(17, "P"), "Float")]],
    [["name", attribute(2, null, "String")]],
  ]);
  const expectedUpload = {
    selected_srs_index: 2, commit_message: "import of line 7", selected_attributes: "", auto_create_attributes: true,
    link_to_lido: 2, gatekind: 0.5, fixed_exaggeration_value: 2.5,
  };
  const sent = JSON.parse(uploads[0]);
  assert.deepEqual(Object.keys(sent), Object.keys(expectedUpload));
  const withoutZeta = JSON.stringify([JSON.parse(all)[0].filter(([n]) => n !== "Zeta"), JSON.parse(all)[1]]);
  assert.equal(sent.selected_attributes, withoutZeta);
  assert.deepEqual({ ...sent, selected_attributes: "" }, expectedUpload);

  await release(page, "upload_profiles");
  await page.waitForFunction(() => document.querySelector(".error > div").textContent === "Status: 2/3 Profiles successfully uploaded.");
  assert.ok(consoleLines.some((l) => l.text === 'Uploaded errors: ["b: broken geometry"]'));
  await page.getByRole("button", { name: "Show errors" }).click();
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === "show_error_list"));
  assert.deepEqual(await callsOf(page, "show_error_list"), [{ errors: "b: broken geometry\n" }]);
  assert.equal(await page.getByRole("button", { name: "Show errors" }).count(), 1);
  await page.screenshot({ path: artifactPath("page-stub-main-after-upload.png"), fullPage: true });

  // The other modes: no margin, the exaggeration from an attribute, no Lido link.
  await page.locator("#gatekind_scale").click();
  await page.locator("#exaggeration_attribute").click();
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "apply_mask").at(-1).json.endsWith(',null,\\"Depth\\"]"}'));
  await page.locator(".section").nth(4).locator("input[type=checkbox]").nth(1).uncheck();
  assert.equal(await gate.isDisabled(), true);
  await uploadButton.click();
  await page.waitForFunction(() => window.__stub.heldCount("upload_profiles") === 1);
  assert.equal(await page.getByRole("button", { name: "Show errors" }).count(), 0);
  const second = JSON.parse((await calls(page)).filter((c) => c.cmd === "upload_profiles").at(-1).json);
  assert.deepEqual(Object.keys(second), ["selected_srs_index", "commit_message", "selected_attributes", "auto_create_attributes"]);
  assert.equal(second.selected_attributes, all);
  await release(page, "upload_profiles");
  assertNoPolicyViolation(consoleLines);
  await page.close();
});

test("a reply that does not decode as its record puts the decoder's text in the status", async () => {
  const { page } = await openPage({ loggedIn: true, setup: { fc_names: "Profiles", srs_names: [], lido_names: [], fc_srs_indices: [] } });
  await page.getByRole("button", { name: "Reload" }).waitFor();
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "setup_main_view").length === 1);
  await page.waitForTimeout(100);
  await page.getByRole("button", { name: "Reload" }).click();
  await page.waitForFunction(() => document.querySelector(".error > div").textContent === 'Status: invalid type: string "Profiles", expected a sequence');
  assert.deepEqual(await page.locator("select").first().locator("option").allTextContents(), ["Loading ..."]);
  await page.close();
});
