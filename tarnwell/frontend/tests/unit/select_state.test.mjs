import assert from "node:assert/strict";
import { test } from "node:test";
import { Cell } from "../../src/state.ts";
import { SelectState } from "../../src/widgets.ts";

function record(state) {
  const writes = [];
  state.value.watch((v) => writes.push(["value", v]));
  state.index.watch((i) => writes.push(["index", i]));
  return writes;
}

test("a cell notifies its watchers on every write, also of an unchanged value", () => {
  const cell = new Cell(1);
  const seen = [];
  const stop = cell.watch((v) => seen.push(v));
  cell.set(1);
  cell.set(1);
  cell.set(2);
  stop();
  cell.set(3);
  assert.deepEqual(seen, [1, 1, 2]);
});

test("new options reset the value to the first option and write the index anew", () => {
  const state = new SelectState(["Loading ..."]);
  assert.equal(state.value.get(), "Loading ...");
  assert.equal(state.index.get(), 0);
  const writes = record(state);
  state.setOptions(["x", "y"]);
  state.setOptions(["x", "y"]);
  state.setOptions([]);
  assert.deepEqual(writes, [["value", "x"], ["index", 0], ["value", "x"], ["index", 0], ["value", ""], ["index", 0]]);
});

test("a value set by name selects the first equal option, or 0", () => {
  const state = new SelectState(["a", "b", "b"]);
  state.setValue("b");
  assert.equal(state.index.get(), 1);
  state.setValue("none");
  assert.equal(state.index.get(), 0);
});

test("picking an option by position tells equal names apart", () => {
  const state = new SelectState(["Profiles", "Profiles", "Other"]);
  const writes = record(state);
  state.pick(1);
  assert.equal(state.value.get(), "Profiles");
  assert.equal(state.index.get(), 1);
  state.pick(7);
  assert.equal(state.index.get(), 1);
  assert.deepEqual(writes, [["value", "Profiles"], ["index", 1]]);
});
