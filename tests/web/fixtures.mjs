// Files for the browser tests and the benchmark: seeded, of real shapes,
// and patches built record by record.

// A small seeded generator (xorshift32), so every run builds the same files.
export function rng(seed) {
  let s = seed >>> 0 || 1;
  const next = () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s;
  };
  return {
    int: (n) => next() % n,
    bytes(n) {
      const b = Buffer.alloc(n);
      for (let i = 0; i < n; i++) b[i] = next() & 0xff;
      return b;
    },
  };
}

// A file of real shapes: holes, runs of one byte, short repeated patterns
// and noise.
export function shapedFile(r, size) {
  const b = Buffer.alloc(size);
  for (let at = 0; at < size;) {
    const len = Math.min(size - at, 1 + r.int(40000));
    const kind = r.int(4);
    if (kind === 1) b.fill(r.int(256), at, at + len);
    if (kind === 2) b.fill(r.bytes(1 + r.int(7)), at, at + len);
    if (kind === 3) r.bytes(len).copy(b, at);
    at += len;  // kind 0 leaves a hole
  }
  return b;
}

// `b` edited: scattered bytes, overwritten runs, moved blocks, and `grow`
// bytes more at the end (a gap of zeros, then noise).
export function edited(r, b, grow = 0) {
  const m = Buffer.concat([b, Buffer.alloc(grow)]);
  for (let i = 0; i < 300; i++) {
    const at = r.int(b.length);
    const len = Math.min(1 + r.int(600), b.length - at);
    const kind = r.int(3);
    if (kind === 0) m[at] ^= 1 + r.int(255);
    if (kind === 1) m.fill(r.int(256), at, at + len);
    if (kind === 2) m.copy(m, r.int(b.length - len + 1), at, at + len);
  }
  if (grow > 0) r.bytes(Math.min(grow, 3000)).copy(m, m.length - Math.min(grow, 3000));
  return m;
}

// Patch bytes built record by record, for shapes create never writes.
export class PatchBuilder {
  constructor(description = '', method = 0) {
    const head = Buffer.alloc(56);
    head.write('QEV10', 0, 'latin1');
    head[5] = method;
    head.write(description, 6, 'utf8');
    this.parts = [head];
  }
  literal(offset, bytes) {
    const h = Buffer.alloc(5);
    h.writeInt32LE(offset, 0);
    h[4] = bytes.length;
    this.parts.push(h, bytes);
    return this;
  }
  fill(offset, value, count) {
    const h = Buffer.alloc(7);
    h.writeInt32LE(offset, 0);
    h[5] = value;
    h[6] = count;
    this.parts.push(h);
    return this;
  }
  raw(bytes) {
    this.parts.push(Buffer.from(bytes));
    return this;
  }
  bytes() {
    return Buffer.concat(this.parts);
  }
}
