// The ES module entry: the same native module as index.js (loaded once for both), with named
// exports, so that `import { KivoFileSystem, RwMode } from 'kivo-fs'` works as the types say.
import { createRequire } from 'node:module';

const native = createRequire(import.meta.url)('./index.js');

export const { KivoFileSystem, RwMode } = native;
