// The one busy indicator: a ring with a turning arc.

export function Spinner({ label }: { label?: string }) {
  return (
    <svg className="spin" viewBox="0 0 20 20" role={label ? 'img' : undefined} aria-label={label}
      aria-hidden={label ? undefined : true}>
      <circle className="track" cx="10" cy="10" r="8" />
      <circle className="arc" cx="10" cy="10" r="8" strokeDasharray="14 51" />
    </svg>
  );
}
