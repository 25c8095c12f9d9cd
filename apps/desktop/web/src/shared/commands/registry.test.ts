import { afterEach, describe, expect, it } from 'vitest';
import {
  CommandRegistry, applyKeymap, bindings, buildBindings, commandById, displayKey, firesWhileTyping, keyFromEvent,
  keymapWithKey, rebindProblem, sanitizeKeymap,
} from './registry';

function ev(key: string, code = '', mods: Partial<Record<'meta' | 'ctrl' | 'alt' | 'shift', boolean>> = {}) {
  return { key, code, metaKey: !!mods.meta, ctrlKey: !!mods.ctrl, altKey: !!mods.alt, shiftKey: !!mods.shift };
}

afterEach(() => applyKeymap({}));

describe('registry table', () => {
  it('binds each key once, and no single key that starts a sequence', () => {
    const ids = CommandRegistry.map(c => c.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(() => buildBindings(CommandRegistry)).not.toThrow();
  });

  it('gives the commands that work while typing only keys that fire there', () => {
    const typing = CommandRegistry.filter(c => c.inInput);
    expect(typing.map(c => c.id)).toContain('send');
    for (const c of typing) for (const k of c.keys) expect(firesWhileTyping(k, c), `${c.id} on ${k}`).toBe(true);
  });

  it('finds a command by its id', () => {
    expect(commandById('split-3')?.keys).toEqual(['3', 'Mod+3']);
    expect(commandById('nope')).toBeUndefined();
  });
});

describe('keyFromEvent', () => {
  it.each([
    [ev('J', 'KeyJ', { shift: true }), 'Shift+j'],
    [ev('J', 'KeyJ'), 'j'], // Caps Lock alone
    [ev('#', 'Digit3', { shift: true }), '#'],
    [ev('?', 'Slash', { shift: true }), '?'],
    [ev('!', 'Digit1', { shift: true }), '!'],
    [ev('^', 'Digit6', { meta: true, shift: true }), 'Mod+Shift+6'],
    [ev('!', 'Digit1', { ctrl: true, shift: true }), 'Mod+Shift+1'],
    [ev('k', 'KeyK', { ctrl: true }), 'Mod+k'],
    [ev(' ', 'Space', { shift: true }), 'Shift+Space'],
    [ev(' ', 'Space'), 'Space'],
    [ev('Tab', 'Tab', { shift: true }), 'Shift+Tab'],
    [ev('Enter', 'Enter', { meta: true }), 'Mod+Enter'],
    [ev('=', 'Equal', { meta: true }), 'Mod+='],
    [ev('-', 'Minus', { ctrl: true }), 'Mod+-'],
    [ev('0', 'Digit0', { ctrl: true }), 'Mod+0'],
    [ev('L', 'KeyL', { meta: true, shift: true }), 'Mod+Shift+l'],
    [ev('å', 'KeyA', { alt: true }), 'Alt+å'],
    [ev('ArrowDown', 'ArrowDown', { shift: true }), 'Shift+ArrowDown'],
  ])('%o gives %s', (e, want) => expect(keyFromEvent(e)).toBe(want));

  it('gives no key for a modifier alone', () => {
    for (const k of ['Meta', 'Control', 'Shift', 'Alt', 'CapsLock']) expect(keyFromEvent(ev(k))).toBeNull();
  });
});

describe('displayKey', () => {
  it.each([
    ['Mod+Shift+l', 'Ctrl+Shift+L'], ['g i', 'G I'], ['Shift+Tab', 'Shift+Tab'], ['Mod+,', 'Ctrl+,'],
    ['Mod+Enter', 'Ctrl+Enter'], ['Escape', 'Esc'], ['ArrowLeft', 'Left'], ['#', '#'],
    ['ArrowUp', 'Up'], ['Shift+ArrowDown', 'Shift+Down'], ['Alt+Space', 'Alt+Space'], ['Mod++', 'Ctrl++'],
    ['Mod+Alt+Shift+Backspace', 'Ctrl+Alt+Shift+Backspace'], ['Mod', 'Ctrl'], ['g Shift+i', 'G Shift+I'],
  ])('%s shows as %s', (k, want) => expect(displayKey(k)).toBe(want));
});

describe('buildBindings and applyKeymap', () => {
  it('names the duplicate and the sequence-start clashes', () => {
    expect(() => buildBindings([{ id: 'a', keys: ['j'] }, { id: 'b', keys: ['j'] }]))
      .toThrow('Key j is bound to both a and b');
    expect(() => buildBindings([{ id: 'a', keys: ['g'] }, { id: 'b', keys: ['g i'] }]))
      .toThrow('Key g is bound to a and starts g i of b');
  });

  it('applies all or nothing', () => {
    applyKeymap({ archive: ['Mod+e'] });
    expect(bindings.get('Mod+e')?.id).toBe('archive');
    expect(bindings.has('e')).toBe(false);
    expect(() => applyKeymap({ next: ['j', 'j'] })).toThrow('Key j is bound to both next and next');
    expect(commandById('archive')?.keys).toEqual(['Mod+e']);
    expect(() => applyKeymap({ archive: ['g'] })).toThrow(/Key g is bound to archive and starts g i of go-inbox/);
    applyKeymap({});
    expect(commandById('archive')?.keys).toEqual(['e']);
    expect(bindings.get('e')?.id).toBe('archive');
  });

  it('sanitizes stored values entry by entry', () => {
    expect(sanitizeKeymap(null)).toEqual({});
    expect(sanitizeKeymap([['next', ['x']]])).toEqual({});
    expect(sanitizeKeymap('x')).toEqual({});
    expect(sanitizeKeymap({ next: ['q'], bogus: ['w'], prev: [], archive: 'e', trash: ['', 'd'], undo: [3] }))
      .toEqual({ next: ['q'] });
  });
});

describe('keymapWithKey and rebindProblem', () => {
  it('stores the whole list, and drops an entry that equals the defaults', () => {
    const m = keymapWithKey({}, 'next', 0, 'Mod+j');
    expect(m).toEqual({ next: ['Mod+j', 'ArrowDown'] });
    applyKeymap(m);
    expect(keymapWithKey(m, 'next', 0, 'j')).toEqual({});
  });

  it.each([
    ['send', 0, 's', 'Send works while typing, so it needs a Ctrl chord. Press one, or Esc to cancel.'],
    ['back', 0, 'Alt+x', 'Back to the list works while typing, so it needs a Ctrl chord. Press one, or Esc to cancel.'],
    ['archive', 0, 'k', 'K clashes with K, Previous thread. Change that one first, or press another key.'],
    ['archive', 0, 'g', 'G clashes with G I, Go to inbox. Change that one first, or press another key.'],
    ['next', 0, 'x', 'X clashes with X, Select thread. Change that one first, or press another key.'],
    ['next', 0, 'ArrowDown', 'Down clashes with Down, Next thread. Change that one first, or press another key.'],
    ['undo', 0, 'e j', 'E J clashes with E, Archive. Change that one first, or press another key.'],
    ['archive', 0, 'g e', null],
    ['archive', 0, 'e j', null],
    ['next', 0, 'Mod+j', null],
    ['go-inbox', 0, 'g q', null],
  ])('%s slot %d to %s', (id, slot, key, want) => expect(rebindProblem(id, slot, key)).toBe(want));
});
