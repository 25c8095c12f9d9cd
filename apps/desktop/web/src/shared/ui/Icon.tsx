// Line icons drawn with the current colour (16 × 16, stroke 1.5).
const PATHS: Record<string, string> = {
  tray: 'M2 9h3.5l1 2h3l1-2H14M2 9l2-6h8l2 6v4H2z',
  pen: 'M3 13l1-3 7-7 2 2-7 7zM9.5 4.5l2 2',
  send: 'M2 8l12-5-5 12-2-5zM7 10l7-7',
  clock: 'M8 2.5a5.5 5.5 0 1 0 0 11 5.5 5.5 0 0 0 0-11zM8 5v3l2 1.5',
  tag: 'M2 2h6l6 6-6 6-6-6zM5 5h.01',
  search: 'M7 2.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 0 0 0-9zM10.5 10.5L14 14',
  key: 'M2 5h12v7H2zM4.5 7.5h1M7.5 7.5h1M10.5 7.5h1M5 10h6',
  gear: 'M8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5zM8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4',
  mail: 'M2 4h12v8H2zM2 4l6 5 6-5',
  trash: 'M3 4h10M6 4V2.5h4V4M4.5 4l.5 9.5h6l.5-9.5',
};

export function Icon({ name }: { name: string }) {
  return (
    <svg className="ic" viewBox="0 0 16 16" aria-hidden="true">
      <path d={PATHS[name] ?? PATHS.mail} />
    </svg>
  );
}
