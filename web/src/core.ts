// The page side of the command bridge: calls a core command by name and
// resolves with its reply, or rejects with the core's sentence unchanged.

interface BridgeHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type BridgeWindow = { webkit?: { messageHandlers?: Record<string, BridgeHandler | undefined> } };

function bridge(): BridgeHandler {
  const handler = (globalThis as BridgeWindow).webkit?.messageHandlers?.quillmarsh;
  if (!handler) throw 'This page is not running inside Quillmarsh.';
  return handler;
}

// Sends one message and gives back the reply text, rejecting with a plain
// sentence whatever form the rejection took on its way.
export async function send(message: unknown): Promise<string> {
  try {
    return String(await bridge().postMessage(message));
  } catch (error) {
    throw error instanceof Error ? error.message : String(error);
  }
}

export type InvokeArgs = Record<string, unknown> | Uint8Array;

// Arguments go as one JSON text, or raw bytes as an array of numbers (typed
// arrays do not survive the trip); the reply is compact JSON.
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const message =
    args instanceof Uint8Array ? { cmd, bytes: Array.from(args) } : { cmd, args: JSON.stringify(args) };
  return JSON.parse(await send(message)) as T;
}

// The program's version, as the core reports it.
export async function getVersion(): Promise<string> {
  return send({ service: 'app_version' });
}
