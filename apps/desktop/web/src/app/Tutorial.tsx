// The six-step strip that asks for the first keys one after another.
export const TUTORIAL_STEPS = [
  { command: 'next', text: 'Press J. The next thread takes focus.' },
  { command: 'prev', text: 'Press K. Back up one.' },
  { command: 'archive', text: 'Press E. Archived.' },
  { command: 'undo', text: 'Press Z. It comes back.' },
  { command: 'palette', text: 'Press ⌘K. Every command is in there. Esc closes it.' },
  { command: 'search', text: 'Press /. Type to search. Esc to come back.' },
];

export function KeyTutorial({ step, onSkip }: { step: number; onSkip(): void }) {
  const done = step >= TUTORIAL_STEPS.length;
  return (
    <div className="tutor" role="status" aria-live="polite">
      {done ? (
        <>
          <span>That is all of it. Press ? for every key.</span>
          <span className="muted">Sample mail.</span>
          <button className="link" type="button" onClick={onSkip}>Close</button>
        </>
      ) : (
        <>
          <span>{TUTORIAL_STEPS[step].text}</span>
          <span className="muted">{step + 1} of {TUTORIAL_STEPS.length}</span>
          <button className="link" type="button" onClick={onSkip}>Skip</button>
        </>
      )}
    </div>
  );
}
