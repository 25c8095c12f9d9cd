// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PickItem } from '../../shared/commands/overlay';
import { CommandPalette, type CommandPaletteProps } from './CommandPalette';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLElement;
let root: Root;
let before: HTMLButtonElement;
let log: string[];

const item = (title: string): PickItem => ({ id: title, title, run: () => { log.push(`run ${title}`); } });
const ITEMS = ['Archive', 'Mark read', 'Go to inbox'].map(item);

function draw(p: Partial<CommandPaletteProps> = {}) {
  act(() => root.render(createElement(CommandPalette, { placeholder: 'Type', items: ITEMS, onClose: () => log.push('close'), ...p })));
}
const input = () => host.querySelector('input')!;
const rows = () => [...host.querySelectorAll('.res')].map((r) => r.querySelector('.title')!.textContent);
const active = () => host.querySelector('.res.on .title')?.textContent ?? null;

function press(key: string, init: KeyboardEventInit = {}) {
  const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  act(() => { input().dispatchEvent(e); });
  return e;
}
function type(text: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    set.call(input(), text);
    input().dispatchEvent(new Event('input', { bubbles: true }));
  });
}

beforeEach(() => {
  log = [];
  before = document.createElement('button');
  host = document.createElement('div');
  document.body.append(before, host);
  before.focus();
  root = createRoot(host);
});
afterEach(() => {
  vi.unstubAllGlobals();
  act(() => root.unmount());
  document.body.replaceChildren();
});

describe('CommandPalette as palette and picker', () => {
  it('takes the focus, filters and ranks as typed, and gives the focus back when it closes', () => {
    draw();
    expect(document.activeElement).toBe(input());
    expect(rows()).toEqual(['Archive', 'Mark read', 'Go to inbox']);
    type('ar');
    expect(rows()).toEqual(['Archive', 'Mark read']);
    expect(input().getAttribute('aria-activedescendant')).toBe(host.querySelector('.res.on')!.id);
    type('zz');
    expect(host.querySelector('.pal-empty')?.textContent).toBe('No command matches.');
    press('Enter');
    expect(log).toEqual([]);
    draw({ open: false });
    expect(document.activeElement).toBe(before);
    expect(input().value).toBe(''); // the query resets at each closing
    expect(host.querySelector('.field-host')!.classList.contains('off')).toBe(true);
  });

  it('made closed, shows its box at the opening and the veil a frame later; one mounted open is veiled at once', () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    const veils: boolean[] = [];
    const onVeil = (v: boolean) => veils.push(v);
    const fieldHost = () => host.querySelector('.field-host')!;
    const frame = () => act(() => { for (const cb of frames.splice(0)) cb(0); });
    draw({ open: false, onVeil });
    for (let opening = 0; opening < 2; opening++) {
      draw({ open: true, onVeil });
      expect(document.activeElement).toBe(input());
      expect([fieldHost().classList.contains('off'), fieldHost().classList.contains('veiled')]).toEqual([false, false]);
      frame();
      expect(fieldHost().classList.contains('veiled')).toBe(false);
      frame();
      expect(fieldHost().classList.contains('veiled')).toBe(true);
      expect(veils.at(-1)).toBe(true);
      draw({ open: false, onVeil });
      expect(fieldHost().classList.contains('veiled')).toBe(false);
      expect(veils.at(-1)).toBe(false);
    }
    act(() => root.render(null));
    draw({ onVeil });
    expect(fieldHost().classList.contains('veiled')).toBe(true);
    expect(veils.at(-1)).toBe(true);
  });

  it('gives the focus back when it goes away while open (a picker closing)', () => {
    draw();
    expect(document.activeElement).toBe(input());
    act(() => root.render(null));
    expect(document.activeElement).toBe(before);
  });

  it('moves the active row with the arrows and Ctrl+N / Ctrl+P, never past either end', () => {
    draw();
    const steps: [string, KeyboardEventInit, string][] = [
      ['ArrowUp', {}, 'Archive'],
      ['ArrowDown', {}, 'Mark read'],
      ['n', { ctrlKey: true }, 'Go to inbox'],
      ['ArrowDown', {}, 'Go to inbox'],
      ['p', { ctrlKey: true }, 'Mark read'],
    ];
    for (const [key, init, want] of steps) {
      const e = press(key, init);
      expect(e.defaultPrevented, key).toBe(true);
      expect(active(), `${key} ${JSON.stringify(init)}`).toBe(want);
    }
    type('o'); // typing makes the first row active
    expect(active()).toBe(rows()[0]);
  });

  it('draws only the rows in sight of a long list; the active row is among them and Enter runs it', () => {
    const many = Array.from({ length: 60 }, (_, n) => item(`Command ${n}`));
    draw({ items: many });
    expect(rows().length).toBeLessThan(20);
    expect(rows()[0]).toBe('Command 0');
    for (let n = 0; n < 30; n++) press('ArrowDown');
    expect(active()).toBe('Command 30');
    expect(rows().length).toBeLessThan(20);
    const on = host.querySelector('.res.on')!;
    expect(input().getAttribute('aria-activedescendant')).toBe(on.id);
    expect([on.getAttribute('aria-posinset'), on.getAttribute('aria-setsize')]).toEqual(['31', '60']);
    type('command 5'); // the filtered list starts again at its top
    expect(active()).toBe('Command 5');
    press('Enter');
    expect(log).toEqual(['close', 'run Command 5']);
  });

  it('Enter closes first and then runs the active row; Escape and Ctrl+K close', () => {
    draw();
    press('ArrowDown');
    press('Enter');
    expect(log).toEqual(['close', 'run Mark read']);
    for (const [key, init] of [['Escape', {}], ['k', { ctrlKey: true }], ['k', { metaKey: true }]] as const) {
      log = [];
      const e = press(key, init);
      expect(log).toEqual(['close']);
      expect(e.defaultPrevented).toBe(true);
    }
  });

  it('keeps the keys it handles from the window, and lets the others through', () => {
    draw();
    const reached: string[] = [];
    const onWindow = (e: KeyboardEvent) => reached.push(e.key);
    window.addEventListener('keydown', onWindow);
    try {
      for (const k of ['ArrowDown', 'Tab', 'Escape', 'j']) press(k);
    } finally {
      window.removeEventListener('keydown', onWindow);
    }
    expect(reached).toEqual(['j']);
  });

  it('Command with Backspace deletes everything before the caret and puts the caret at the start', async () => {
    draw();
    type('abcdef');
    input().setSelectionRange(3, 3);
    press('Backspace', { metaKey: true });
    expect(input().value).toBe('def');
    await new Promise((r) => requestAnimationFrame(r));
    expect([input().selectionStart, input().selectionEnd]).toEqual([0, 0]);
  });

  it('a mouse press outside the panel closes it; a row clicked runs', () => {
    draw();
    act(() => { host.querySelectorAll('.res')[2].dispatchEvent(new MouseEvent('click', { bubbles: true })); });
    expect(log).toEqual(['close', 'run Go to inbox']);
    log = [];
    act(() => { host.querySelector('.field-host')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); });
    expect(log).toEqual(['close']);
  });
});

describe('CommandPalette as prompt', () => {
  const answers: string[] = [];
  const prompt = (p: Partial<CommandPaletteProps> = {}) =>
    draw({ items: [], submit: (t) => { answers.push(t); log.push('submit'); }, ...p });
  beforeEach(() => { answers.length = 0; });

  it('answers the trimmed text after closing, and refuses an empty answer unless allowed', () => {
    prompt({ initial: 'Work' });
    expect(input().value).toBe('Work');
    expect(host.querySelector('.pal-list')).toBeNull();
    type('   ');
    press('Enter');
    expect(log).toEqual([]); // stays open
    type('  Receipts ');
    press('Enter');
    expect(log).toEqual(['close', 'submit']);
    expect(answers).toEqual(['Receipts']);
  });

  it('takes an empty answer where that is allowed', () => {
    prompt({ allowEmpty: true });
    press('Enter');
    expect(answers).toEqual(['']);
  });
});
