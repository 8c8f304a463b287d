// The page side of the core's events: every event the core emits reaches
// every window that listens to it, in the order of emission; a page listens
// to the names it wants.

import { send } from './core.js';

export interface Event<T> {
  event: string;
  payload: T;
}
export type EventCallback<T> = (event: Event<T>) => void;
export type UnlistenFn = () => void;

const listeners = new Map<string, Map<number, EventCallback<unknown>>>();
let nextId = 1;

const validName = /^[A-Za-z0-9\-/:_]+$/;

// Called by the core for each event; `payload` is compact JSON.
function deliver(event: string, payload: string): void {
  const callbacks = listeners.get(event);
  if (!callbacks) return;
  const value: unknown = JSON.parse(payload);
  for (const callback of [...callbacks.values()]) {
    try {
      callback({ event, payload: value });
    } catch (error) {
      // One failing listener must not keep the event from the others.
      console.error(error);
    }
  }
}

if (!('__quillmarshEvent' in globalThis)) {
  Object.defineProperty(globalThis, '__quillmarshEvent', { value: deliver });
}

// The core sends a page only the events it has asked to hear: the first
// listener of a name tells it, and every `listen` of that name resolves once
// the core knows. A page without the core (or a core that sends every event
// to every page) listens all the same.
const told = new Map<string, Promise<void>>();

function tellCore(event: string): Promise<void> {
  let done = told.get(event);
  if (!done) {
    done = send({ service: 'listen', event }).then(
      () => undefined,
      () => undefined,
    );
    told.set(event, done);
  }
  return done;
}

export async function listen<T>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  if (!validName.test(event)) {
    throw 'Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.';
  }
  const id = nextId++;
  let callbacks = listeners.get(event);
  if (!callbacks) listeners.set(event, (callbacks = new Map()));
  callbacks.set(id, callback as EventCallback<unknown>);
  await tellCore(event);
  return () => unlisten(event, id);
}

function unlisten(event: string, id: number): void {
  const callbacks = listeners.get(event);
  callbacks?.delete(id);
  if (callbacks?.size === 0) listeners.delete(event);
}
