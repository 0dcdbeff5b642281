// Observable values. Every write notifies the watchers, even when the value is
// unchanged: several flows of the page are started by a write as such.

export type Watcher<T> = (value: T) => void;

// Anything whose writes can be watched, whatever its value type.
export interface Source {
  watch(watcher: () => void): () => void;
}

export class Cell<T> {
  private current: T;
  private watchers: Watcher<T>[] = [];

  constructor(initial: T) {
    this.current = initial;
  }

  get(): T {
    return this.current;
  }

  set(value: T): void {
    this.current = value;
    for (const watcher of [...this.watchers]) watcher(value);
  }

  // Adds a watcher without running it; returns the function that removes it.
  watch(watcher: Watcher<T>): () => void {
    this.watchers.push(watcher);
    return () => {
      const at = this.watchers.indexOf(watcher);
      if (at >= 0) this.watchers.splice(at, 1);
    };
  }
}

// The lifetime of a view: its watchers are removed and its pending flows
// abandoned when the view is removed.
export class Scope {
  private cleanups: (() => void)[] = [];
  private live = true;

  get alive(): boolean {
    return this.live;
  }

  // Runs `effect` now and on every write of any of `cells`, while the scope lives.
  effect(cells: readonly Source[], effect: () => void): void {
    for (const cell of cells) this.cleanups.push(cell.watch(() => effect()));
    effect();
  }

  onDispose(cleanup: () => void): void {
    this.cleanups.push(cleanup);
  }

  dispose(): void {
    this.live = false;
    for (const cleanup of this.cleanups.splice(0).reverse()) cleanup();
  }

  // Waits for `pending`; once the scope is gone the waiting flow never resumes.
  async wait<T>(pending: Promise<T>): Promise<T> {
    const value = await pending;
    if (!this.live) return new Promise<T>(() => undefined);
    return value;
  }
}

// Starts an asynchronous flow after the current step; the caller does not wait.
export function spawn(flow: () => Promise<void>): void {
  queueMicrotask(() => {
    flow().catch((error: unknown) => console.error("flow failed:", error));
  });
}
