// What the desktop shell puts into the page before its first script runs.
interface QorShellBridge {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

interface Window {
  __QOR_ENGINE__?: unknown;
  webkit?: { messageHandlers?: { qor?: QorShellBridge } };
}

// The free-software list the build writes (vite.config.ts says where).
declare module 'qor-licences?raw' {
  const text: string;
  export default text;
}

// The world grid of the album engine (vite.config.ts says where).
declare module 'qor-world' {
  const data: unknown;
  export default data;
}
