// Text-to-number rules of the page. They follow the native side's readers
// exactly, which a browser's Number() and parseFloat() do not: those skip
// blanks, read hex and stop at the first bad character.

export type Read<T> = { ok: true; value: T } | { ok: false; error: string };

export const EMPTY_FLOAT_TEXT = "cannot parse float from empty string";
export const INVALID_FLOAT_TEXT = "invalid float literal";

const DECIMAL = /^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$/;
const WORDS = /^([+-]?)(inf|infinity|nan)$/i;

// Reads a 64-bit float: optional sign, digits with an optional point (digits may
// be missing on one side), optional exponent, or inf, infinity, nan in any case.
export function readFloat(text: string): Read<number> {
  if (text.length === 0) return { ok: false, error: EMPTY_FLOAT_TEXT };
  const named = WORDS.exec(text);
  if (named !== null) {
    if ((named[2] ?? "").toLowerCase() === "nan") return { ok: true, value: NaN };
    return { ok: true, value: named[1] === "-" ? -Infinity : Infinity };
  }
  if (!DECIMAL.test(text)) return { ok: false, error: INVALID_FLOAT_TEXT };
  // The grammar above is a subset of what Number() reads, with the same value.
  return { ok: true, value: Number(text) };
}

const PORT = /^\+?[0-9]+$/;

// Reads a port: an optional "+" and decimal digits (leading zeros allowed), at most 65535.
export function readPort(text: string): Read<number> {
  if (!PORT.test(text)) return { ok: false, error: `"${text}" is not a port number from 0 to 65535` };
  const digits = text.replace(/^\+?0*/, "");
  if (digits.length > 5 || Number(digits) > 65535) {
    return { ok: false, error: `"${text}" is not a port number from 0 to 65535` };
  }
  return { ok: true, value: Number(digits) };
}

export const LINE_CHECKING_PREFIX = "Invalid percentage for line checking: ";
export const EXAGGERATION_PREFIX = "Invalid percentage for profile exaggeration: ";

// The margin of "Within margin and cutoff": a finite number from 0 to 1.
// Outside that range the native side would change how lines are checked, so it is refused here.
export function readLineMargin(text: string): Read<number> {
  const read = readFloat(text);
  if (!read.ok) return { ok: false, error: LINE_CHECKING_PREFIX + read.error };
  if (!Number.isFinite(read.value)) {
    return { ok: false, error: LINE_CHECKING_PREFIX + "the margin must be a finite number" };
  }
  if (read.value < 0 || read.value > 1) {
    return { ok: false, error: LINE_CHECKING_PREFIX + "the margin must lie between 0 and 1" };
  }
  return read;
}

// A custom exaggeration: a finite number above 0 (its reciprocal scales the depths).
export function readExaggeration(text: string): Read<number> {
  const read = readFloat(text);
  if (!read.ok) return { ok: false, error: EXAGGERATION_PREFIX + read.error };
  if (!Number.isFinite(read.value)) {
    return { ok: false, error: EXAGGERATION_PREFIX + "the exaggeration must be a finite number" };
  }
  if (!(read.value > 0)) {
    return { ok: false, error: EXAGGERATION_PREFIX + "the exaggeration must be above 0" };
  }
  return read;
}
