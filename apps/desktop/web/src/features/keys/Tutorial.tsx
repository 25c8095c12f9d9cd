// The strip that asks for the first keys one after another.
import type { KeyboardEvent as ReactKeyboardEvent } from 'react';
import { displayKey, keyText, keysVersion } from '../../shared/commands/registry';
import { overlays } from '../../shared/state/overlays';
import { useStore } from '../../shared/store';
import { endTutorial, tutorial } from '../../shared/state/tutorial';

export interface TutorialStep {
  command: string;
  /** The step's text, given the display form of a command's first key. */
  text(key: (commandId: string) => string): string;
}

export const TUTORIAL_STEPS: TutorialStep[] = [
  { command: 'next', text: (k) => `Press ${k('next')}. The next thread takes focus.` },
  { command: 'prev', text: (k) => `Press ${k('prev')}. Back up one.` },
  { command: 'archive', text: (k) => `Press ${k('archive')}. Archived.` },
  { command: 'undo', text: (k) => `Press ${k('undo')}. It comes back.` },
  { command: 'palette', text: (k) => `Press ${k('palette')}. Every command is in there. ${displayKey('Escape')} closes it.` },
  { command: 'search', text: (k) => `Press ${k('search')}. Type to search. ${k('back')} to come back.` },
];

/** The steps whose command does something yet: the tutorial never asks for a key that does nothing. */
export function tutorialSteps(works: (commandId: string) => boolean): TutorialStep[] {
  return TUTORIAL_STEPS.filter((s) => works(s.command));
}

export interface KeyTutorialProps {
  steps: TutorialStep[];
  step: number;
  keyOf(commandId: string): string;
  onSkip(): void;
  /** Tab (Shift+Tab: `back`) on the strip: the window moves the focus on; false leaves the key to it. */
  onTab(back: boolean): boolean;
}

export function KeyTutorial({ steps, step, keyOf, onSkip, onTab }: KeyTutorialProps) {
  const done = step >= steps.length;
  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      onSkip();
    } else if (e.key === 'Tab' && onTab(e.shiftKey)) {
      e.preventDefault();
    }
  };
  return (
    <div className="tutor" role="status" aria-live="polite" onKeyDown={onKeyDown}>
      {done ? (
        <>
          <span>That is all of it. Press {keyOf('help')} for every key.</span>
          <span className="muted">Sample mail.</span>
          <button className="link" type="button" onClick={onSkip}>Close</button>
        </>
      ) : (
        <>
          <span>{steps[step].text(keyOf)}</span>
          <span className="muted">{step + 1} of {steps.length}</span>
          <button className="link" type="button" onClick={onSkip}>Skip</button>
        </>
      )}
    </div>
  );
}

/** The strip of the running tutorial, while no overlay is open. */
export function TutorialStrip({ onTab }: Pick<KeyTutorialProps, 'onTab'>) {
  const { step, commands } = useStore(tutorial);
  const overlayOpen = useStore(overlays, (o) => o !== null);
  useStore(keysVersion);
  if (step === null || overlayOpen) return null;
  const steps = commands.map((c) => TUTORIAL_STEPS.find((s) => s.command === c)!);
  return <KeyTutorial steps={steps} step={step} keyOf={keyText} onSkip={endTutorial} onTab={onTab} />;
}
