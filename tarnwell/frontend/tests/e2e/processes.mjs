// Helper programs of the browser test against the real commands: starting
// them, reading what they print first, and stopping them again.

import { spawn } from "node:child_process";
import readline from "node:readline";

// Starts `program` and waits until `ready` accepts the lines printed so far;
// returns the child and what `ready` returned.
export function startProgram(program, args, { env, ready, timeoutMs = 30000 }) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail(new Error(`${program} printed no ready line in ${timeoutMs} ms`)), timeoutMs);
    const fail = (error) => {
      clearTimeout(timer);
      child.kill("SIGTERM");
      reject(new Error(`${error.message}\nstdout: ${lines.join("\n")}\nstderr: ${stderr}`));
    };
    child.on("error", fail);
    child.on("exit", (code) => fail(new Error(`${program} ended with ${code} before it was ready`)));
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      lines.push(line);
      const value = ready(lines);
      if (value !== undefined) {
        clearTimeout(timer);
        child.removeAllListeners("exit");
        resolve({ child, value, stderr: () => stderr });
      }
    });
  });
}

export async function stopProgram(started) {
  if (!started || started.child.exitCode !== null) return;
  const ended = new Promise((resolve) => started.child.on("exit", resolve));
  started.child.kill("SIGTERM");
  const timer = setTimeout(() => started.child.kill("SIGKILL"), 5000);
  await ended;
  clearTimeout(timer);
}

export function run(program, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (c) => (output += c));
    child.stderr.on("data", (c) => (output += c));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve(output) : reject(new Error(`${program} ended with ${code}: ${output}`))));
  });
}
