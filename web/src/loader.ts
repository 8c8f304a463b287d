// Loaders that apply only their newest reply. Lists are reloaded after every
// change, and two quick reloads can be answered out of order: a reply that a
// newer request has overtaken is dropped, so it never overwrites the newer
// view. A dropped reply's promise never settles.
export function newestReplyOnly<A extends unknown[], T>(request: (...args: A) => Promise<T>): (...args: A) => Promise<T> {
  let issued = 0;
  return (...args: A) => {
    const mine = ++issued;
    return new Promise<T>((resolve, reject) => {
      request(...args).then(
        (value) => mine === issued && resolve(value),
        (error: unknown) => mine === issued && reject(error),
      );
    });
  };
}

// The same, one order per key (such as the element that a loader fills).
export function newestReplyPerKey<K extends object, A extends unknown[], T>(
  request: (...args: A) => Promise<T>,
): (key: K, ...args: A) => Promise<T> {
  const loaders = new WeakMap<K, (...args: A) => Promise<T>>();
  return (key: K, ...args: A) => {
    let loader = loaders.get(key);
    if (!loader) loaders.set(key, (loader = newestReplyOnly(request)));
    return loader(...args);
  };
}
