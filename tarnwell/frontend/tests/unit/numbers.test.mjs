import assert from "node:assert/strict";
import { test } from "node:test";
import { readExaggeration, readFloat, readLineMargin, readPort } from "../../src/numbers.ts";

const EMPTY = "cannot parse float from empty string";
const INVALID = "invalid float literal";

test("the number reader accepts the native grammar and gives its value", () => {
  const cases = [
    ["0.5", 0.5], ["+0.5", 0.5], ["-0.5", -0.5], ["5", 5], ["5.", 5], [".5", 0.5], ["-.5", -0.5],
    ["1e3", 1000], ["1E+3", 1000], ["2.5e-1", 0.25], ["1.e2", 100], [".5e1", 5], ["007", 7],
    ["1e400", Infinity], ["-1e400", -Infinity], ["1e-400", 0],
    ["inf", Infinity], ["INF", Infinity], ["-Infinity", -Infinity], ["+iNfInItY", Infinity],
  ];
  for (const [text, value] of cases) {
    const read = readFloat(text);
    assert.deepEqual(read, { ok: true, value }, text);
  }
  for (const text of ["nan", "NaN", "-nan", "+NAN"]) {
    const read = readFloat(text);
    assert.ok(read.ok && Number.isNaN(read.value), text);
  }
});

test("the number reader refuses what the native grammar refuses, with its two texts", () => {
  assert.deepEqual(readFloat(""), { ok: false, error: EMPTY });
  const invalid = [
    " 1", "1 ", " ", ".", "+", "-", "e5", ".e5", "1e", "1e+", "0x10", "1_000", "1,5", "++1", "+-1",
    "Infinity1", "infinit", "nana", "1.2.3", "abc", "١", "\u00a01", "0b1", "1f", "1d",
  ];
  for (const text of invalid) assert.deepEqual(readFloat(text), { ok: false, error: INVALID }, JSON.stringify(text));
});

test("the line checking margin must be a finite number from 0 to 1", () => {
  assert.deepEqual(readLineMargin("0.05"), { ok: true, value: 0.05 });
  assert.deepEqual(readLineMargin("0"), { ok: true, value: 0 });
  assert.deepEqual(readLineMargin("1"), { ok: true, value: 1 });
  assert.deepEqual(readLineMargin(""), { ok: false, error: `Invalid percentage for line checking: ${EMPTY}` });
  assert.deepEqual(readLineMargin("x"), { ok: false, error: `Invalid percentage for line checking: ${INVALID}` });
  for (const text of ["inf", "nan", "-inf", "1e999"]) {
    assert.deepEqual(readLineMargin(text), { ok: false, error: "Invalid percentage for line checking: the margin must be a finite number" }, text);
  }
  for (const text of ["1.0001", "-0.1", "5"]) {
    assert.deepEqual(readLineMargin(text), { ok: false, error: "Invalid percentage for line checking: the margin must lie between 0 and 1" }, text);
  }
});

test("a custom exaggeration must be a finite number above 0", () => {
  assert.deepEqual(readExaggeration("1.0"), { ok: true, value: 1 });
  assert.deepEqual(readExaggeration("2.5"), { ok: true, value: 2.5 });
  assert.deepEqual(readExaggeration("1e-9"), { ok: true, value: 1e-9 });
  assert.deepEqual(readExaggeration(""), { ok: false, error: `Invalid percentage for profile exaggeration: ${EMPTY}` });
  assert.deepEqual(readExaggeration("2x"), { ok: false, error: `Invalid percentage for profile exaggeration: ${INVALID}` });
  for (const text of ["0", "-0", "0.0", "-3"]) {
    assert.deepEqual(readExaggeration(text), { ok: false, error: "Invalid percentage for profile exaggeration: the exaggeration must be above 0" }, text);
  }
  for (const text of ["infinity", "NaN"]) {
    assert.deepEqual(readExaggeration(text), { ok: false, error: "Invalid percentage for profile exaggeration: the exaggeration must be a finite number" }, text);
  }
});

test("the port rule: an optional plus and decimal digits up to 65535", () => {
  const good = [["443", 443], ["+8080", 8080], ["08080", 8080], ["0", 0], ["65535", 65535], ["000000000065535", 65535], ["+0", 0]];
  for (const [text, value] of good) assert.deepEqual(readPort(text), { ok: true, value }, text);
  for (const text of ["65536", "-1", "80 ", " 80", "", "abc", "+", "++80", "8o", "1e3", "80.0", "99999999999999999999", "-0", "٨٠"]) {
    const read = readPort(text);
    assert.equal(read.ok, false, JSON.stringify(text));
    assert.match(read.error, /is not a port number from 0 to 65535$/);
  }
});
