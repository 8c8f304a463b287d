// What the stand-in keeps from one run to the next when it is given a state
// folder (--state-dir): one JSON file per name, for this user only, replaced
// whole at every change. Without a folder nothing is kept.
import fs from 'node:fs';
import path from 'node:path';

export function keptState(folder, name) {
  if (!folder) return { load: () => null, save: () => {} };
  const file = path.join(folder, `${name}.json`);
  return {
    load() {
      try {
        return JSON.parse(fs.readFileSync(file, 'utf8'));
      } catch {
        return null; // nothing kept yet, or a file cut short: start afresh
      }
    },
    save(value) {
      const part = `${file}.part`;
      fs.rmSync(part, { force: true });
      fs.writeFileSync(part, JSON.stringify(value), { mode: 0o600 });
      fs.renameSync(part, file);
    },
  };
}

// The state folder, made for this user only.
export function makeStateFolder(folder) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  fs.chmodSync(folder, 0o700);
}
