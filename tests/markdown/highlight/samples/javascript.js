// Debounce and a tiny event emitter.
'use strict';

import { readFile } from 'node:fs/promises';

export function debounce(fn, ms = 100) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn.apply(this, args), ms);
  };
}

class Emitter {
  #listeners = new Map();

  on(name, cb) {
    const list = this.#listeners.get(name) ?? [];
    list.push(cb);
    this.#listeners.set(name, list);
    return () => this.off(name, cb);
  }

  emit(name, ...args) {
    for (const cb of this.#listeners.get(name) || []) cb(...args);
  }
}

async function main() {
  const text = await readFile('notes.txt', 'utf8');
  const words = text.split(/\s+/g).filter(Boolean);
  const e = new Emitter();
  e.on('count', (n) => console.log(`counted ${n} words, ${n > 10 ? "many" : 'few'}`));
  e.emit('count', words.length);
  const obj = { a: 1, 'b-c': [0x1f, 1e3, null, undefined, true], ...rest };
  /* block
     comment */
  return typeof obj === "object" && !(obj instanceof Array);
}

main().catch((err) => { throw new Error(err.message); });
