// Line icons drawn with the current colour (16 × 16, stroke 1.5); an empty or unknown name draws nothing.
import type { IconName } from '../commands/registry';

const PATHS: Record<IconName, string> = {
  search: 'M7 2.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 0 0 0-9zM10.5 10.5L14 14',
  archive: 'M2 3h12v3H2zM3 6v7h10V6M6.5 9h3',
  move: 'M2 4h4l1.5 1.5H14V13H2z',
  clock: 'M8 2.5a5.5 5.5 0 1 0 0 11 5.5 5.5 0 0 0 0-11zM8 5v3l2 1.5',
  reply: 'M6 4L2.5 7.5 6 11M2.5 7.5H10a3.5 3.5 0 0 1 3.5 3.5V13',
  pen: 'M3 13l1-3 7-7 2 2-7 7zM9.5 4.5l2 2',
  key: 'M2 5h12v7H2zM4.5 7.5h1M7.5 7.5h1M10.5 7.5h1M5 10h6',
  tray: 'M2 9h3.5l1 2h3l1-2H14M2 9l2-6h8l2 6v4H2z',
  trash: 'M3 4h10M6 4V2.5h4V4M4.5 4l.5 9.5h6l.5-9.5',
  tag: 'M2 2h6l6 6-6 6-6-6zM5 5h.01',
  undo: 'M5 3L2 6l3 3M2 6h7.5a4 4 0 0 1 0 8H6',
  forward: 'M10 4l3.5 3.5L10 11M13.5 7.5H6A3.5 3.5 0 0 0 2.5 11V13',
  send: 'M2 8l12-5-5 12-2-5zM7 10l7-7',
  eye: 'M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8zM8 6a2 2 0 1 0 0 4 2 2 0 0 0 0-4z',
  gear: 'M8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5zM8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4',
  split: 'M2.5 4h11M2.5 8h11M2.5 12h6',
  gauge: 'M2 11a6 6 0 0 1 12 0M8 11l3-4',
  check: 'M3 8.5l3 3 7-7',
  mail: 'M2 4h12v8H2zM2 4l6 5 6-5',
  paperclip: 'M10.5 5L5.8 9.7a1.3 1.3 0 0 0 1.8 1.8l5-5a2.6 2.6 0 0 0-3.7-3.7l-5 5a3.9 3.9 0 0 0 5.5 5.5L14 8.7',
  sync: 'M13 6.5A5 5 0 0 0 3.6 5M3 9.5A5 5 0 0 0 12.4 11M3.5 2.5V5H6M12.5 13.5V11H10',
  block: 'M8 2.5a5.5 5.5 0 1 0 0 11 5.5 5.5 0 0 0 0-11zM4.1 4.1l7.8 7.8',
};

export function Icon({ name }: { name?: IconName | string }) {
  const d = name ? (PATHS as Record<string, string>)[name] : undefined;
  if (!d) return null;
  return (
    <svg className="ic" viewBox="0 0 16 16" aria-hidden="true">
      <path d={d} />
    </svg>
  );
}
