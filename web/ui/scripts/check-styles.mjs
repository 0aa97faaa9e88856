// Fails on a style sheet the minifier has to guess about: a block left open
// or closed twice still builds, with a warning nobody reads, and every rule
// after it silently stops applying.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { transform } from 'esbuild';

const root = new URL('../src/', import.meta.url).pathname;

function styleSheets(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return styleSheets(path);
    return entry.name.endsWith('.css') ? [path] : [];
  });
}

let problems = 0;
for (const path of styleSheets(root)) {
  const { warnings } = await transform(readFileSync(path, 'utf8'), { loader: 'css', minify: true, sourcefile: path });
  for (const warning of warnings) {
    problems += 1;
    const where = warning.location ? `${warning.location.file}:${warning.location.line}` : path;
    console.error(`${where}: ${warning.text}`);
  }
}
if (problems > 0) process.exit(1);
console.log('style sheets: no warnings');
