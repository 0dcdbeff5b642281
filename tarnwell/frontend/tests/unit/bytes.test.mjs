import assert from "node:assert/strict";
import { test } from "node:test";
import { compareUtf8, sortedUtf8 } from "../../src/bytes.ts";

function utf8Order(a, b) {
  return Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8"));
}

test("names sort in UTF-8 byte order, not in UTF-16 order", () => {
  // U+FF21 (fullwidth A) sorts before U+1F600 by bytes, after it by UTF-16 units.
  const names = ["\u{1F600}", "\uFF21", "b", "B", "a", "ä", "", "ab", "a\u0000", "Z", "\uE000", "\u{10000}"];
  const expected = [...names].sort(utf8Order);
  assert.deepEqual(sortedUtf8(names), expected);
  assert.deepEqual(expected.slice(0, 6), ["", "B", "Z", "a", "a\u0000", "ab"]);
  assert.ok([...names].sort().indexOf("\uFF21") > [...names].sort().indexOf("\u{1F600}"));
  assert.ok(sortedUtf8(names).indexOf("\uFF21") < sortedUtf8(names).indexOf("\u{1F600}"));
});

test("the comparison agrees with byte comparison on many generated pairs", () => {
  const alphabet = ["a", "z", "\u00e9", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff", "\u{10000}", "\u{10ffff}", "\u{1f600}"];
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) % alphabet.length;
  for (let n = 0; n < 2000; n += 1) {
    const a = Array.from({ length: next() % 4 }, () => alphabet[next()]).join("");
    const b = Array.from({ length: next() % 4 }, () => alphabet[next()]).join("");
    assert.equal(Math.sign(compareUtf8(a, b)), Math.sign(utf8Order(a, b)), `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
  }
});

test("sorting leaves its input as it was", () => {
  const names = ["b", "a"];
  sortedUtf8(names);
  assert.deepEqual(names, ["b", "a"]);
});
