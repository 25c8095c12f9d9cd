// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installDispatcher } from './dispatch';
import type { Command } from '../../shared/commands/registry';

let ran: string[];
let overlay: boolean;
let closed: number;
let remove: () => void;
let starts: number[];

function press(key: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) {
  const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(e);
  return e;
}

beforeEach(() => {
  vi.useFakeTimers();
  ran = [];
  overlay = false;
  closed = 0;
  starts = [];
  remove = installDispatcher(window, {
    overlayOpen: () => overlay,
    closeOverlay: () => { closed++; },
    run: (c: Command, start: number) => { ran.push(c.id); starts.push(start); },
  });
});

describe('timing', () => {
  it("a command's start is on performance.now()'s clock, whatever the event's timeStamp says", () => {
    const e = new KeyboardEvent('keydown', { key: 'j', bubbles: true, cancelable: true });
    Object.defineProperty(e, 'timeStamp', { value: performance.now() + 24 });
    const before = performance.now();
    document.body.dispatchEvent(e);
    expect(ran).toEqual(['next']);
    expect(starts[0]).toBeGreaterThanOrEqual(before);
    expect(starts[0]).toBeLessThanOrEqual(performance.now());
  });
});
afterEach(() => {
  remove();
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('sequences', () => {
  it('g then i within 1.5 s goes to the inbox; after it, i alone shows images', () => {
    expect(press('g').defaultPrevented).toBe(true);
    vi.advanceTimersByTime(1400);
    press('i');
    expect(ran).toEqual(['go-inbox']);
    press('g');
    vi.advanceTimersByTime(1600);
    press('i');
    expect(ran).toEqual(['go-inbox', 'images']);
  });

  it('an unbound second key runs nothing and is not tried alone; a modifier keeps the start', () => {
    press('g');
    press('j');
    press('g');
    press('g');
    press('j');
    expect(ran).toEqual(['next']);
    press('g');
    press('Shift', { shiftKey: true });
    press('I', { shiftKey: true });
    expect(ran).toEqual(['next']); // g Shift+i is unbound
  });
});

describe('typing fields and buttons', () => {
  it('in an input only the typing commands fire, by Escape or a Mod chord', () => {
    const input = document.createElement('input');
    document.body.append(input);
    const j = press('j', {}, input);
    expect(j.defaultPrevented).toBe(false);
    press('g', {}, input);
    press('i', {}, input);
    press('a', { metaKey: true, code: 'KeyA' }, input);
    press('Enter', { ctrlKey: true }, input);
    press('k', { ctrlKey: true, code: 'KeyK' }, input);
    press('Escape', {}, input);
    expect(ran).toEqual(['send', 'palette', 'back']);
  });

  it('Enter and Space on a button are left to the button', () => {
    const b = document.createElement('button');
    document.body.append(b);
    press('Enter', {}, b);
    press(' ', {}, b);
    press('Enter', { metaKey: true }, b);
    expect(ran).toEqual(['send']);
  });

  it('ignores composing and already handled keys', () => {
    press('j', { isComposing: true });
    const e = new KeyboardEvent('keydown', { key: 'j', bubbles: true, cancelable: true });
    e.preventDefault();
    document.body.dispatchEvent(e);
    expect(ran).toEqual([]);
  });
});

describe('overlays', () => {
  it('no command runs while an overlay is open; Escape closes it', () => {
    overlay = true;
    press('j');
    press('k', { metaKey: true });
    press('Escape');
    expect(ran).toEqual([]);
    expect(closed).toBe(1);
  });
});

describe('key hint uses', () => {
  it('counts a command run by its key in the context of the moment, and none without a context', () => {
    remove();
    const counted: string[] = [];
    let context: 'list' | 'thread' | null = 'list';
    remove = installDispatcher(window, {
      overlayOpen: () => false,
      closeOverlay: () => {},
      run: (c: Command) => { ran.push(c.id); },
      hintContext: () => context,
      recordHintUse: (ctx, id) => counted.push(`${ctx} ${id}`),
    });
    press('x');
    context = 'thread';
    press('g');
    press('i');
    context = null;
    press('e');
    expect(ran).toEqual(['select', 'go-inbox', 'archive']);
    expect(counted).toEqual(['list select', 'thread go-inbox']);
  });
});
