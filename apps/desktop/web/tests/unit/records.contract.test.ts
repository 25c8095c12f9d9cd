// The records' contract with the core. core/tests/data/records.json holds every record as the core
// writes it (the core's RecordsGolden test keeps the file current); each sample must read as the
// page's type of that record: no key the type lacks, no required key missing, every value of the
// declared type. The TypeScript compiler checks the samples as literals of those types.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const GOLDEN = fileURLToPath(new URL('../../../../../core/tests/data/records.json', import.meta.url));
const TYPES = fileURLToPath(new URL('../../src/shared/ipc/types', import.meta.url));
const CHECK = fileURLToPath(new URL('./records.contract.check.ts', import.meta.url));

/** Records the page declares inside another record instead of by name. */
const INNER: Record<string, string> = {
  Quota: "NonNullable<R.AccountSyncStatus['quota']>",
  BucketShare: "R.LatencyReport['buckets'][number]",
  InteractionLatency: "R.LatencyReport['interactions'][number]",
};

type Golden = Record<string, unknown[]>;

/** The compiler's complaints about reading `golden` into the page's types, each with its record's name. */
function complaints(golden: Golden): string[] {
  const names = Object.keys(golden);
  const source = [
    `import type * as R from ${JSON.stringify(TYPES)};`,
    ...names.map((name) => `export const _${name}: (${INNER[name] ?? `R.${name}`})[] = ${JSON.stringify(golden[name])};`),
  ].join('\n');
  const options: ts.CompilerOptions = {
    strict: true, noEmit: true, skipLibCheck: true, types: [],
    target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler,
  };
  const host = ts.createCompilerHost(options);
  const read = host.getSourceFile;
  host.getSourceFile = (file, language, ...rest) =>
    file === CHECK ? ts.createSourceFile(file, source, language) : read.call(host, file, language, ...rest);
  const program = ts.createProgram({ rootNames: [CHECK], options, host });
  return ts.getPreEmitDiagnostics(program).map((d) => {
    const line = d.file && d.start !== undefined ? d.file.getLineAndCharacterOfPosition(d.start).line : -1;
    return `${names[line - 1] ?? d.file?.fileName ?? '?'}: ${ts.flattenDiagnosticMessageText(d.messageText, ' ')}`;
  });
}

const golden: Golden = JSON.parse(readFileSync(GOLDEN, 'utf8'));

describe('records written by the core', () => {
  it('read as the page declares them', () => {
    expect(Object.keys(golden).length).toBeGreaterThan(25);
    expect(complaints(golden)).toEqual([]);
  });

  const [row] = golden.ThreadRow as Record<string, unknown>[];
  const { subject: _dropped, ...withoutSubject } = row;
  it.each([
    ['a key the page lacks', { ...row, folder: 'x' }, /'"folder"' does not exist in type 'ThreadRow'/],
    ['a required key missing', withoutSubject, /Property 'subject' is missing/],
    ['a value of another type', { ...row, unread: 'yes' }, /Type 'string' is not assignable to type 'boolean'/],
  ])('would fail on %s', (_what, drifted, complaint) => {
    const found = complaints({ ...golden, ThreadRow: [drifted] });
    expect(found).toHaveLength(1);
    expect(found[0]).toMatch(/^ThreadRow: /);
    expect(found[0]).toMatch(complaint);
  });
});
