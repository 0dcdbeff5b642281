// The page as the program serves it in its HTTP test mode, with the real
// commands, against the OXA test server: log in, choose the class and SRS,
// pick a folder of generated profile shapefiles, mask, choose attributes and
// upload three profiles of which two import.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { artifactPath, launchOrSkip, requireEnv, trackCalls, watchConsole } from "./harness.mjs";
import { run, startProgram, stopProgram } from "./processes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const appProgram = requireEnv("TARNWELL_HTTP_TEST_PROGRAM");
const serverProgram = requireEnv("OXA_TEST_SERVER_PROGRAM");

const browser = await launchOrSkip();
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwell-page-"));
const folder = path.join(tmp, "profiles");
let server;
let app;

before(async () => {
  await run("/usr/bin/python3", [path.join(here, "make_profiles.py"), folder]);
  server = await startProgram(serverProgram, ["--demo-profiles", "--pki-dir", path.join(tmp, "pki")], {
    ready: (lines) => {
      const text = lines.join("\n");
      const port = /listening on [^\n]*:(\d+)/.exec(text);
      const ca = /CA certificate: (.+)/.exec(text);
      return port && ca ? { port: port[1], ca: ca[1] } : undefined;
    },
  });
  const home = path.join(tmp, "home");
  fs.mkdirSync(home);
  app = await startProgram(appProgram, ["--pick-folder", folder, "--pick-file", server.value.ca], {
    env: { HOME: home, XDG_CONFIG_HOME: path.join(home, ".config") },
    ready: (lines) => lines[0],
  });
});

after(async () => {
  await browser.close();
  await stopProgram(app);
  await stopProgram(server);
  fs.rmSync(tmp, { recursive: true, force: true });
});

const statusText = (page) => page.locator(".error > div").first().textContent();
const waitStatus = (page, text) =>
  page.waitForFunction((t) => document.querySelector(".error > div").textContent === `Status: ${t}`, text, { timeout: 30000 });

test("two of three profiles uploaded, with the failure of the third in the error list", async () => {
  const page = await browser.newPage({ viewport: { width: 1100, height: 1500 } });
  page.setDefaultTimeout(15000);
  const consoleLines = watchConsole(page);
  const calls = trackCalls(page);
  try {
    await uploadThroughThePage(page, consoleLines, calls);
  } catch (error) {
    // What the page showed when it went wrong.
    await page.screenshot({ path: artifactPath("page-real-failure.png"), fullPage: true }).catch(() => undefined);
    console.log(`status: ${await statusText(page).catch(() => "?")}`);
    for (const line of consoleLines) console.log(`console ${line.type}: ${line.text}`);
    for (const line of calls.log) console.log(`call ${line.slice(0, 600)}`);
    throw error;
  } finally {
    await page.close();
  }
});

async function uploadThroughThePage(page, consoleLines, calls) {
  await page.goto(app.value);

  // Login view.
  const fields = page.locator(".section input");
  await fields.first().waitFor();
  // The stored credentials arrive after the fields show and fill them in;
  // typing before that loses what was typed on a slow machine.
  await calls.idle();
  await fields.nth(0).fill("localhost");
  await fields.nth(1).fill(server.value.port);
  await fields.nth(2).fill("oxa-user");
  await fields.nth(3).fill("oxa-password");
  await page.getByRole("button", { name: "Browse ..." }).click();
  await page.waitForFunction(() => document.querySelectorAll(".section input")[4].value !== "");
  assert.equal(await fields.nth(4).inputValue(), server.value.ca);
  assert.equal(await statusText(page), "Status: Idle");
  await page.screenshot({ path: artifactPath("page-login.png") });
  await page.getByRole("button", { name: "Connect" }).click();
  await page.getByRole("button", { name: "Reload" }).waitFor();

  // Class and SRS: the demo class sits behind the server's own Profiles class.
  const classSelect = page.locator("select").nth(0);
  const srsSelect = page.locator("select").nth(1);
  await page.waitForFunction(() => [...document.querySelector("select").options].some((o) => o.text === "Seismic Profiles"));
  // The main view's first class requests may still be running; a choice made
  // before they end can be overtaken by them on a slow machine.
  await calls.idle();
  assert.deepEqual(await classSelect.locator("option").allTextContents(), ["Profiles", "Seismic Profiles"]);
  await classSelect.selectOption({ label: "Seismic Profiles" });
  await page.waitForFunction(() => document.querySelectorAll(".wrapper tr").length === 3);
  await page.getByRole("button", { name: "Apply Class SRS" }).click();
  assert.equal(await srsSelect.evaluate((s) => s.selectedOptions[0].text), "ETRS89 / UTM zone 32N");

  // Folder: every shapefile is unmatched while the masks are empty.
  await page.getByRole("button", { name: "Select folder" }).click();
  await waitStatus(page, "Mask applied");
  assert.ok((await page.locator(".section").nth(1).textContent()).includes(`: ${folder}`));
  await page.waitForFunction(() => document.querySelectorAll(".section")[1].querySelectorAll("td").length === 8);

  // Masks, one per kind.
  const mask = page.locator(".section").nth(2);
  assert.deepEqual(await mask.locator("td.tiny").allTextContents(), [
    "line:", "{profile_name}", ".shp", "horizon:", "{profile_name}", ".shp", "wells:", "{profile_name}", ".shp",
  ]);
  const maskFields = mask.locator("input[type=text]");
  await maskFields.nth(1).fill("_line");
  await maskFields.nth(3).fill("_horizon");
  await maskFields.nth(5).fill("_wells");
  await page.getByRole("button", { name: "Apply mask" }).click();
  const uploadButton = page.getByRole("button", { name: "Upload 3 Profiles" });
  await uploadButton.waitFor();
  // New attribute names reset both attribute selects, which starts two more mask flows.
  await calls.idle();
  assert.equal(await statusText(page), "Status: Mask applied");
  assert.deepEqual(await page.locator(".section").nth(1).locator(".file_list_view td").allTextContents(), ["notes.shp", ""]);
  // Names and files come in the order the folder lists them.
  assert.deepEqual((await mask.locator(".file_list_view td").allTextContents()).sort(), ["", "a", "b", "c"]);

  // Files and attributes per kind; "*" marks what the class lacks.
  const results = page.locator(".wrapper table.wide_table > tr");
  assert.deepEqual(await results.locator("> td:first-child").allTextContents(), ["line (3): ", "horizon (3): ", "wells (1): "]);
  assert.deepEqual((await results.nth(0).locator("li").allTextContents()).sort(), ["a_line.shp", "b_line.shp", "c_line.shp"]);
  const lists = page.locator("select.multi_select");
  // How often c's point file counts is the survey's business; the labels' form is the page's.
  const lineAttributes = await lists.nth(0).locator("option").allTextContents();
  assert.equal(lineAttributes.length, 2);
  assert.match(lineAttributes[0], /^\*exag: Float \([23]\)$/);
  assert.match(lineAttributes[1], /^name: String \([23]\)$/);
  assert.deepEqual(await lists.nth(1).locator("option").allTextContents(), ["*Depth_M: Int (3)", "age: Float (3)"]);
  // The wells' point file brings no attribute of its own, so that row shows no list.
  assert.equal(await lists.count(), 2);
  await lists.nth(1).selectOption("*Depth_M: Int (3)");
  const toggle = results.nth(1).getByRole("button");
  assert.equal(await toggle.textContent(), "Remove Attribute");
  await toggle.click();
  assert.equal(await toggle.textContent(), "Add Attribute");
  assert.deepEqual(await lists.nth(1).locator("option.option_gray").allTextContents(), ["*Depth_M: Int (3)"]);

  // Final upload: the missing attribute exag created, each feature linked under Line 7.
  const final = page.locator(".section").nth(4);
  await final.locator("input[type=text]").fill("profiles of survey A");
  await final.locator("input[type=checkbox]").nth(0).check();
  await final.locator("input[type=checkbox]").nth(1).check();
  const lido = final.locator("select");
  assert.deepEqual(await lido.locator("option").allTextContents(), ["Projects", "\u2800\u2800Survey A", "\u2800\u2800\u2800\u2800Line 7"]);
  await lido.selectOption({ index: 2 });
  await uploadButton.click();
  await waitStatus(page, "2/3 Profiles successfully uploaded.");
  await page.getByRole("button", { name: "Show errors" }).waitFor();
  const logged = consoleLines.find((l) => l.text.startsWith("Uploaded errors: "));
  assert.ok(logged, "the error list is written to the console");
  const errors = JSON.parse(logged.text.slice("Uploaded errors: ".length));
  assert.equal(errors.length, 1);
  assert.match(errors[0], /^c: ./);
  // "Show errors" opens the error message box; the test mode records it.
  await page.getByRole("button", { name: "Show errors" }).click();
  const messages = async () => (await fetch(new URL("test/messages", app.value))).json();
  for (let tries = 0; (await messages()).length === 0 && tries < 100; tries += 1) await page.waitForTimeout(50);
  assert.deepEqual(await messages(), [{ title: "Errors", message: `${errors[0]}\n`, kind: "error" }]);
  await page.screenshot({ path: artifactPath("page-main-after-upload.png"), fullPage: true });
}
