// While the keys drive the list, it is no scroller to the pointer resting over it. WebKit shows the
// overlay scrollbar of the scroller under a resting pointer after every layout (each j, each archive),
// repainting the whole list, then fades the bar over the next 40 frames: a j repainted 15 times the two
// rows it changed. The list still scrolls from script (the focus is kept in sight); the mouse moving or
// its wheel, and the keys that scroll natively, make it a scroller again.

/** Keys whose default action scrolls the focused list. */
const SCROLL_KEYS = new Set(['PageUp', 'PageDown', 'Home', 'End', ' ']);

const LINE_PX = 40;

/** Keeps `list` marked `data-keyed` (styled not to scroll by the user) from a key to the next mouse use;
 * answers the function that stops it. */
export function keyedScroll(list: HTMLElement, win: Window): () => void {
  const scrollable = () => { delete list.dataset.keyed; };
  // Marked once: setting the attribute again at every key would restyle the list for nothing.
  const onKey = (e: KeyboardEvent) => {
    if (SCROLL_KEYS.has(e.key)) scrollable();
    else if (!('keyed' in list.dataset)) list.dataset.keyed = '';
  };
  // A wheel turned over the list with no move before it scrolls it here, this once.
  const onWheel = (e: WheelEvent) => {
    if (!('keyed' in list.dataset)) return;
    scrollable();
    e.preventDefault();
    const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? list.clientHeight : 1;
    list.scrollTop += e.deltaY * unit;
  };
  // WebKit sends a move of its own, where the pointer already was, after the list scrolls: not a mouse use.
  let at = '';
  const onMove = (e: MouseEvent) => {
    const here = `${e.screenX},${e.screenY}`;
    if (here === at) return;
    at = here;
    scrollable();
  };
  win.addEventListener('keydown', onKey, true);
  win.addEventListener('mousemove', onMove, true);
  win.addEventListener('mousedown', scrollable, true);
  list.addEventListener('wheel', onWheel, { passive: false });
  return () => {
    win.removeEventListener('keydown', onKey, true);
    win.removeEventListener('mousemove', onMove, true);
    win.removeEventListener('mousedown', scrollable, true);
    list.removeEventListener('wheel', onWheel);
    scrollable();
  };
}
