// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { keyedScroll } from './keyedScroll';

describe('the list while the keys drive it', () => {
  let stop = () => {};
  afterEach(() => stop());
  const setup = () => {
    const list = document.createElement('div');
    document.body.append(list);
    stop = keyedScroll(list, window);
    const keyed = () => 'keyed' in list.dataset;
    const key = (k: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k }));
    const move = (x: number, y: number) => window.dispatchEvent(new MouseEvent('mousemove', { screenX: x, screenY: y }));
    return { list, keyed, key, move };
  };

  it('is no scroller from a key to a move of the mouse, which WebKit\'s own move in place is not', () => {
    const { keyed, key, move } = setup();
    expect(keyed()).toBe(false);
    move(10, 10);
    key('j');
    expect(keyed()).toBe(true);
    move(10, 10);
    expect(keyed()).toBe(true);
    move(11, 10);
    expect(keyed()).toBe(false);
    key('e');
    window.dispatchEvent(new MouseEvent('mousedown'));
    expect(keyed()).toBe(false);
  });

  it('scrolls again for the keys that scroll natively', () => {
    const { keyed, key } = setup();
    for (const k of ['PageDown', 'PageUp', 'Home', 'End', ' ']) {
      key('j');
      key(k);
      expect(keyed(), k).toBe(false);
    }
  });

  it('scrolls itself by a wheel turned before any move, once, in lines, pages or pixels', () => {
    const { list, keyed, key } = setup();
    Object.defineProperty(list, 'clientHeight', { value: 600 });
    for (const [mode, delta, by] of [[0, 90, 90], [1, 3, 120], [2, 1, 600]]) {
      list.scrollTop = 0;
      key('j');
      const wheel = new WheelEvent('wheel', { deltaY: delta, deltaMode: mode, cancelable: true });
      list.dispatchEvent(wheel);
      expect(list.scrollTop, `mode ${mode}`).toBe(by);
      expect(wheel.defaultPrevented).toBe(true);
      expect(keyed()).toBe(false);
      // Scrollable again, the next turn scrolls natively.
      const next = new WheelEvent('wheel', { deltaY: delta, deltaMode: mode, cancelable: true });
      list.dispatchEvent(next);
      expect(next.defaultPrevented).toBe(false);
      expect(list.scrollTop).toBe(by);
    }
  });
});
