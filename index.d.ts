// Types of the kivo-fs native module.

/** The values of the `mode` setting. */
export declare const RwMode: {
  readonly Ro: 'ro';
  readonly Rw: 'rw';
};
export type RwMode = 'ro' | 'rw';

export interface JsRepoConfig {
  /** Repository name within the organisation. */
  name: string;
  /** The bookmark the repository follows; excludes `changeId`. */
  bookmark?: string;
  /** The change the repository follows, as 32 letters from "k" to "z"; excludes `bookmark`. */
  changeId?: string;
}

export interface JsDiskCacheConfig {
  /** Directory of the disk cache. */
  path: string;
  /** Size limit in bytes; without it the limit is chosen from the free space. */
  maxSizeBytes?: number;
}

export interface JsCacheConfig {
  diskCache?: JsDiskCacheConfig;
}

export interface JsTelemetryConfig {
  /** Minimum level handed to the log callback: "debug", "info" or "error"; anything else is "warn". */
  logLevel?: string;
}

export interface JsKivoFileSystemConfig {
  org: string;
  /** Sent to the service as a bearer token; never logged. */
  apiKey: string;
  /** The repositories to open, in order; may be empty. */
  repos: JsRepoConfig[];
  /** The repositories that are visible: their names, or "all" (the default). */
  mountedRepos?: string[] | 'all';
  cache?: JsCacheConfig;
  /** Base URL of the REST endpoint (http:// or https:// with a host, no query or fragment), with or without a trailing "/v1". */
  apiBaseUrl?: string;
  /** URL of the version-control endpoint (http:// or https:// with a host). */
  vcsUrl?: string;
  telemetry?: JsTelemetryConfig;
  /** "ro" mounts read-only; "rw" or absent read-write. */
  mode?: RwMode;
}

/** One log event of the instance, at or above its minimum level. */
export interface LogRecord {
  level: 'trace' | 'debug' | 'info' | 'warn' | 'error';
  /** The emitting module, e.g. "kivo_core::kivo_ll"; "log" for dependencies' own logs. */
  target: string;
  message: string;
  /** Milliseconds since the Unix epoch. */
  timestamp: number;
  /** The event's own fields, keys in ascending order. */
  fields: Record<string, string | number | boolean>;
}

export type LogCallback = (record: LogRecord) => void;

export interface JsStats {
  isFile: boolean;
  isDirectory: boolean;
  isSymbolicLink: boolean;
  /** Permission bits only: 0o644, 0o755 or 0o777. */
  mode: number;
  size: number;
  /** Milliseconds since the Unix epoch. */
  mtime: number;
}

export interface JsDirent {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymbolicLink: boolean;
}

export interface JsChangeInfo {
  /** 32 letters from "k" to "z". */
  changeId: string;
  /** 40 lower-case hexadecimal digits. */
  commitOid: string;
}

export interface JsChangeOid {
  /** The change the repository follows after the call (a change id, 32 letters). */
  changeOid: string;
}

/**
 * What `readBytes` gives: a Node.js Buffer. A project with Node's types (`@types/node`) sees it as
 * `Buffer`; one without them as the `Uint8Array` a Buffer extends, so these types need no other
 * package.
 */
type BytesRead = typeof globalThis extends { Buffer: { prototype: infer B } } ? B : Uint8Array;

export type Encoding = 'utf8' | 'utf-8' | 'ascii' | 'latin1' | 'binary' | 'base64' | 'hex';

/**
 * A file system over the repositories of one organisation. Paths are absolute:
 * "/" holds the organisation's directory, which holds the mounted repositories.
 * Every method returns a Promise except `resolvePath` and `getAllPaths`; a method whose
 * arguments have the wrong type throws at once.
 */
export declare class KivoFileSystem {
  /** Builds the instance synchronously; throws on an invalid configuration. */
  constructor(config: JsKivoFileSystemConfig, logCallback?: LogCallback | null);

  readText(path: string, encoding?: Encoding | null): Promise<string>;
  readBytes(path: string): Promise<BytesRead>;
  writeText(path: string, text: string, encoding?: Encoding | null): Promise<void>;
  /**
   * `data` is any view of bytes: a Buffer, a Uint8Array or another typed array, or a DataView;
   * the bytes it covers are written as they lie in memory. An ArrayBuffer itself is refused.
   */
  writeBytes(path: string, data: ArrayBufferView): Promise<void>;
  appendText(path: string, text: string, encoding?: Encoding | null): Promise<void>;
  /** `data` as for `writeBytes`. */
  appendBytes(path: string, data: ArrayBufferView): Promise<void>;

  stat(path: string): Promise<JsStats>;
  lstat(path: string): Promise<JsStats>;
  exists(path: string): Promise<boolean>;
  chmod(path: string, mode: number): Promise<void>;
  /** Times in milliseconds since the Unix epoch; checked, not stored. */
  utimes(path: string, atime: number, mtime: number): Promise<void>;

  readdir(path: string): Promise<string[]>;
  readdirWithFileTypes(path: string): Promise<JsDirent[]>;
  mkdir(path: string, recursive?: boolean | null): Promise<void>;
  rm(path: string, recursive?: boolean | null, force?: boolean | null): Promise<void>;
  /** Always rejects: hard links are not supported. */
  link(existingPath: string, newPath: string): Promise<void>;

  mv(source: string, destination: string): Promise<void>;
  cp(source: string, destination: string, recursive?: boolean | null): Promise<void>;

  symlink(target: string, path: string): Promise<void>;
  readlink(path: string): Promise<string>;
  realpath(path: string): Promise<string>;

  currentChange(repo: string): Promise<JsChangeInfo>;
  listChanges(repo: string, limit?: number | null): Promise<JsChangeInfo[]>;
  newChange(repo: string, bookmark?: string | null, changeId?: string | null): Promise<JsChangeOid>;
  editChange(repo: string, bookmark?: string | null, changeId?: string | null): Promise<JsChangeOid>;

  listBookmarks(repo: string): Promise<string[]>;
  createBookmark(repo: string, bookmark: string): Promise<void>;
  moveBookmark(repo: string, bookmark: string, changeId: string): Promise<void>;

  /** Joins `path` to `base` (unless absolute) and normalises it lexically; follows no links. */
  resolvePath(base: string, path: string): string;
  /** Always an empty array. */
  getAllPaths(): string[];
}

// Only the declarations marked `export` above are the module's.
export {};
