// The key tutorial's progress: the commands it asks for, in order, and the step it is at.
import { onCommandRun } from '../commands/features';
import { createStore } from '../store';

export const TUTORIAL_END_MS = 10_000;

export interface Tutorial {
  /** The command each step waits for. */
  commands: readonly string[];
  /** The step shown, or null when the tutorial is not running; `commands.length` once every step is done. */
  step: number | null;
}

export const tutorial = createStore<Tutorial>({ commands: [], step: null });

let endTimer: ReturnType<typeof setTimeout> | null = null;

function setStep(step: number | null): void {
  if (step === tutorial.get().step) return;
  if (endTimer !== null) clearTimeout(endTimer);
  endTimer = null;
  tutorial.update((t) => ({ ...t, step }));
  // The last strip closes on its own.
  if (step !== null && step >= tutorial.get().commands.length) {
    endTimer = setTimeout(() => setStep(null), TUTORIAL_END_MS);
  }
}

/** The commands the tutorial asks for (only those that do something yet). */
export function setTutorialCommands(commands: readonly string[]): void {
  tutorial.update((t) => ({ ...t, commands }));
}

export const startTutorial = () => setStep(0);
export const endTutorial = () => setStep(null);

// The command asked for moves the tutorial on, however it was run.
onCommandRun((commandId) => {
  const { step, commands } = tutorial.get();
  if (step !== null && step < commands.length && commands[step] === commandId) setStep(step + 1);
});
