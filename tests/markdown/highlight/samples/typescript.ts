// Typed settings store.
type Value = string | number | boolean;

export interface Store<K extends string = string> {
  get<T extends Value>(key: K, fallback: T): Promise<T>;
  set(key: K, value: Value): Promise<void>;
}

enum Kind { Text = 'text', Number = 1 }

export class MemoryStore implements Store {
  private readonly data = new Map<string, Value>();
  static readonly instance: MemoryStore = new MemoryStore();

  async get<T extends Value>(key: string, fallback: T): Promise<T> {
    const v = this.data.get(key) as T | undefined;
    return v ?? fallback;
  }

  async set(key: string, value: Value): Promise<void> {
    this.data.set(key, value);
  }
}

function isKind(x: unknown): x is Kind {
  return x === Kind.Text || x === Kind.Number;
}

const store: Store = MemoryStore.instance;
let count = await store.get('count', 0);
const label = `count is ${count + 1}`;
export default { store, label, isKind } satisfies Record<string, unknown>;
declare module 'x' { export const y: number[]; }
