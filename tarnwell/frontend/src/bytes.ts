// Ordering of texts by their UTF-8 bytes, as the native side sorts names.
// UTF-8 byte order equals code point order; JavaScript's default comparison
// works on UTF-16 code units and puts U+E000..U+FFFF after the astral planes.
export function compareUtf8(a: string, b: string): number {
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    const ca = a.codePointAt(i) as number;
    const cb = b.codePointAt(j) as number;
    if (ca !== cb) return ca < cb ? -1 : 1;
    i += ca > 0xffff ? 2 : 1;
    j += cb > 0xffff ? 2 : 1;
  }
  if (i < a.length) return 1;
  if (j < b.length) return -1;
  return 0;
}

export function sortedUtf8(texts: readonly string[]): string[] {
  return [...texts].sort(compareUtf8);
}
