// The IPC surface's contract with the shell. apps/desktop/native/tests/data/commands.json holds every
// command the shell serves with its argument keys (the shell's CommandsGolden test keeps the file
// current). The page's client must send each command it calls with exactly those keys, and the demo
// core may answer only those commands and read only those keys.
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { DemoCore } from '../../src/demo/core';
import { installTransport, ipc } from '../../src/shared/ipc/client';
import { type ShellBridge, shellTransport } from '../../src/shared/ipc/shell';

const GOLDEN = fileURLToPath(new URL('../../../native/tests/data/commands.json', import.meta.url));
const DEMO = fileURLToPath(new URL('../../src/demo/', import.meta.url));

/** Argument keys by command name. */
type Surface = Record<string, string[]>;

const golden: Surface = JSON.parse(readFileSync(GOLDEN, 'utf8'));

/** What the client sends: every wrapper called once, in the shell, through a transport that records. */
async function clientSurface(): Promise<Surface> {
  const sent: Surface = {};
  const record = async (name: string, args: Record<string, unknown>) => {
    sent[name] = Object.keys(args);
    return null;
  };
  const bridge: ShellBridge = { call: record, listen: async () => () => {}, openUrl: async () => {}, startDrag: () => {} };
  installTransport(shellTransport(bridge));
  for (const wrapper of Object.values(ipc)) await (wrapper as () => unknown)();
  await shellTransport(bridge).chooseFiles?.();
  return sent;
}

/** The keys a function reads of its parameter `index`, following it into functions of the same file. */
function keysRead(fn: ts.FunctionLikeDeclaration, index: number, file: ts.SourceFile, seen = new Set<ts.Node>()): string[] {
  if (seen.has(fn)) return [];
  seen.add(fn);
  const param = fn.parameters[index];
  if (!param) return [];
  if (ts.isObjectBindingPattern(param.name)) return bindingKeys(param.name);
  const name = param.name.getText(file);
  const keys: string[] = [];
  const isParam = (n: ts.Node) => ts.isIdentifier(n) && n.text === name;
  const visit = (n: ts.Node): void => {
    if (ts.isPropertyAccessExpression(n) && isParam(n.expression)) keys.push(n.name.text);
    else if (ts.isElementAccessExpression(n) && isParam(n.expression) && ts.isStringLiteral(n.argumentExpression)) {
      keys.push(n.argumentExpression.text);
    } else if (ts.isVariableDeclaration(n) && n.initializer && isParam(n.initializer) && ts.isObjectBindingPattern(n.name)) {
      keys.push(...bindingKeys(n.name));
    } else if (ts.isCallExpression(n) && ts.isIdentifier(n.expression)) {
      const callee = functionNamed(n.expression.text, file);
      n.arguments.forEach((arg, i) => {
        if (callee && isParam(arg)) keys.push(...keysRead(callee, i, file, seen));
      });
    }
    ts.forEachChild(n, visit);
  };
  if (fn.body) visit(fn.body);
  return keys;
}

function bindingKeys(pattern: ts.ObjectBindingPattern): string[] {
  return pattern.elements.map((e) => ((e.propertyName ?? e.name) as ts.Identifier).text);
}

/** The function declared under `name` in `file` (a function declaration, or a constant holding one). */
function functionNamed(name: string, file: ts.SourceFile): ts.FunctionLikeDeclaration | undefined {
  let found: ts.FunctionLikeDeclaration | undefined;
  const visit = (n: ts.Node): void => {
    if (found) return;
    if (ts.isFunctionDeclaration(n) && n.name?.text === name) found = n;
    else if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name) && n.name.text === name && n.initializer &&
      (ts.isArrowFunction(n.initializer) || ts.isFunctionExpression(n.initializer))) found = n.initializer;
    else ts.forEachChild(n, visit);
  };
  visit(file);
  return found;
}

/** What the demo core reads: each handler of the functions that answer `Commands`, with the keys it reads. */
function demoSurface(): Surface {
  const read: Surface = {};
  for (const entry of readdirSync(DEMO).filter((f) => f.endsWith('.ts') && !f.endsWith('.test.ts'))) {
    const file = ts.createSourceFile(entry, readFileSync(DEMO + entry, 'utf8'), ts.ScriptTarget.ES2022, true);
    const visit = (n: ts.Node): void => {
      if (ts.isFunctionDeclaration(n) && n.type?.getText(file) === 'Commands' && n.body) {
        const answer = n.body.statements.find(ts.isReturnStatement)?.expression;
        if (answer && ts.isObjectLiteralExpression(answer)) {
          for (const p of answer.properties) {
            if (!ts.isPropertyAssignment(p)) continue;
            const handler = p.initializer;
            if (!ts.isArrowFunction(handler) && !ts.isFunctionExpression(handler)) continue;
            read[p.name.getText(file)] = [...new Set(keysRead(handler, 0, file))];
          }
        }
      }
      ts.forEachChild(n, visit);
    };
    visit(file);
  }
  return read;
}

/** How `side` differs from the shell's surface, one line per command or key; `exact`: it must send every key. */
function differences(shell: Surface, side: Surface, who: string, exact: boolean): string[] {
  const found: string[] = [];
  for (const [name, keys] of Object.entries(side)) {
    const served = shell[name];
    if (!served) {
      found.push(`${who} ${name}: the shell has no such command`);
      continue;
    }
    for (const key of keys) if (!served.includes(key)) found.push(`${who} ${name}: key "${key}" is not one the shell reads`);
    if (exact) for (const key of served) if (!keys.includes(key)) found.push(`${who} ${name}: key "${key}" is not sent`);
  }
  return found;
}

describe('the IPC surface the shell serves', () => {
  it('is what the client sends', async () => {
    const sent = await clientSurface();
    expect(Object.keys(sent).length).toBe(Object.keys(ipc).length + 1);
    expect(differences(golden, sent, 'client', true)).toEqual([]);
  });

  it('holds what the demo core answers', () => {
    const read = demoSurface();
    expect(Object.keys(read).sort()).toEqual(new DemoCore(10).commandNames().sort());
    expect(differences(golden, read, 'demo', false)).toEqual([]);
  });

  it('answers, in the demo core, every command the client sends outside the shell', async () => {
    const answered = new DemoCore(10).commandNames();
    const shellOnly = ['app_ready', 'choose_files'];
    expect(Object.keys(await clientSurface()).filter((n) => !answered.includes(n))).toEqual(shellOnly);
  });

  it.each([
    ['a command renamed', { get_threads: ['threadId'] }, true, ['client get_threads: the shell has no such command']],
    ['a key renamed', { get_thread: ['thread'] }, true,
      ['client get_thread: key "thread" is not one the shell reads', 'client get_thread: key "threadId" is not sent']],
    ['a key left out', { get_message_body: ['messageId'] }, true, ['client get_message_body: key "allowRemote" is not sent']],
    ['a key the demo ignores', { get_message_body: ['messageId'] }, false, []],
  ])('names %s', (_what, side: Surface, exact, want) => {
    expect(differences(golden, side, 'client', exact)).toEqual(want);
  });
});
