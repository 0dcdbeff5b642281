// Shared by the browser tests: starting Debian's chromium through playwright-core,
// serving the built page, and where screenshots go.

import fs from "node:fs";
import http from "node:http";
import path from "node:path";

export const SKIP = 77;
const CHROMIUM = "/usr/bin/chromium";

// Switches that keep chromium from reaching out to the network on its own.
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-default-apps",
  "--disable-extensions",
  "--metrics-recording-only",
];

// Starts the browser, or ends the process as skipped when it or playwright-core is missing.
export async function launchOrSkip() {
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`skipped: ${CHROMIUM} is not installed`);
    process.exit(SKIP);
  }
  let playwright;
  try {
    playwright = await import("playwright-core");
  } catch {
    console.log("skipped: playwright-core is not installed (run npm ci in tarnwell/frontend/tests/e2e)");
    process.exit(SKIP);
  }
  const chromium = playwright.chromium ?? playwright.default.chromium;
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the tests are run by ctest)`);
  return value;
}

export function artifactPath(name) {
  const dir = process.env.TARNWELL_TEST_ARTIFACTS ?? path.join(process.cwd(), "test-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

// Serves the three files of the built page on 127.0.0.1; anything else is 404.
export async function servePage(distDir) {
  const files = new Set(["index.html", "app.js", "app.css"]);
  const server = http.createServer((request, response) => {
    const name = new URL(request.url ?? "/", "http://127.0.0.1").pathname.replace(/^\/+/, "") || "index.html";
    if (!files.has(name)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": TYPES[path.extname(name)] });
    response.end(fs.readFileSync(path.join(distDir, name)));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Collects what the page says on its console, and every problem it reports.
export function watchConsole(page) {
  const lines = [];
  page.on("console", (message) => lines.push({ type: message.type(), text: message.text() }));
  page.on("pageerror", (error) => lines.push({ type: "pageerror", text: String(error) }));
  return lines;
}

// Counts the command calls the page has in flight over HTTP; `idle()` waits
// until none has been pending for a while, since watchers start flows of their own.
export function trackCalls(page) {
  let pending = 0;
  let lastChange = Date.now();
  const log = [];
  const isCall = (request) => request.method() === "POST" && new URL(request.url()).pathname.endsWith("/invoke");
  page.on("request", (r) => {
    if (isCall(r)) {
      pending += 1;
      lastChange = Date.now();
      log.push(`-> ${r.postData()}`);
    }
  });
  const done = (r) => {
    if (isCall(r)) {
      pending -= 1;
      lastChange = Date.now();
    }
  };
  page.on("requestfinished", async (r) => {
    if (isCall(r)) {
      const response = await r.response();
      log.push(`<- ${response ? await response.text().catch(() => "?") : "?"}`);
    }
    done(r);
  });
  page.on("requestfailed", done);
  return {
    log,
    async idle(quietMs = 300, timeoutMs = 30000) {
      const start = Date.now();
      while (pending > 0 || Date.now() - lastChange < quietMs) {
        if (Date.now() - start > timeoutMs) throw new Error(`${pending} command calls still pending`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
  };
}
