// The Keyboard tab: change any key slot of any command.

import { useEffect, useRef, useState } from 'react';
import {
  CommandRegistry, type Keymap, applyKeymap, commandById, defaultKeys, displayKey, keyFromEvent,
  keymapWithKey, rebindProblem,
} from '../../shared/commands/registry';

export const SECOND_KEY_MS = 1000;

interface Capture { id: string; slot: number; first: string | null }

export function KeyRebinder({ overrides, onChange }: { overrides: Keymap; onChange(next: Keymap): void }) {
  const [capture, setCapture] = useState<Capture | null>(null);
  const [status, setStatus] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stopTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => stopTimer, []);

  const cancel = () => {
    stopTimer();
    setCapture(null);
    setStatus('Not changed.');
  };

  const propose = (id: string, slot: number, key: string) => {
    stopTimer();
    setCapture(null);
    const title = commandById(id)!.title;
    const problem = rebindProblem(id, slot, key);
    if (problem) { setStatus(problem); return; }
    const next = keymapWithKey(overrides, id, slot, key);
    try {
      applyKeymap(next);
    } catch (e) {
      setStatus(e instanceof Error ? e.message : String(e));
      return;
    }
    onChange(next);
    setStatus(`${title}: ${displayKey(key)}.`);
  };

  const reset = (id: string) => {
    const { [id]: _gone, ...rest } = overrides;
    const c = commandById(id)!;
    try {
      applyKeymap(rest);
    } catch {
      const defaults = defaultKeys[id];
      const holder = CommandRegistry.find(o => o.id !== id && o.keys.some(k => defaults.includes(k)));
      setStatus(`Its default key is in use${holder ? ` by ${holder.title}` : ''}. Change that one first.`);
      return;
    }
    onChange(rest);
    setStatus(`${c.title}: back to ${defaultKeys[id].map(displayKey).join(' and ')}.`);
  };

  const resetAll = () => {
    applyKeymap({});
    onChange({});
    setStatus('All keys are the defaults.');
  };

  const onKey = (e: React.KeyboardEvent, cap: Capture) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Escape') { cancel(); return; }
    const key = keyFromEvent(e.nativeEvent);
    if (key === null) return;
    if (cap.first !== null) { propose(cap.id, cap.slot, `${cap.first} ${key}`); return; }
    if (key.startsWith('Mod+') || key.startsWith('Alt+')) { propose(cap.id, cap.slot, key); return; }
    setCapture({ ...cap, first: key });
    setStatus(`${displayKey(key)}. Press a second key for a sequence, or wait.`);
    stopTimer();
    timer.current = setTimeout(() => propose(cap.id, cap.slot, key), SECOND_KEY_MS);
  };

  const changed = Object.keys(overrides).length;
  return (
    <div>
      <p className="muted">Choose a key, then press the new one. Two keys in a row make a sequence, like {displayKey('g i')}. {displayKey('Escape')} cancels.</p>
      <p className="kb-note" role="status" aria-live="polite">{status}</p>
      {CommandRegistry.map(c => (
        <div className="line" role="group" aria-label={c.title} key={c.id}>
          <span>{c.title}</span>
          <span className="kb-keys">
            {c.keys.map((k, slot) => {
              const here = capture?.id === c.id && capture.slot === slot;
              return (
                <button key={slot} type="button" className="link kb-key" aria-pressed={here}
                  aria-label={here ? `Press the new key for ${c.title}` : `Change ${displayKey(k)} for ${c.title}`}
                  onClick={e => {
                    if (capture) return;
                    e.currentTarget.focus();
                    setCapture({ id: c.id, slot, first: null });
                    setStatus(`Press the new key for ${c.title}. ${displayKey('Escape')} cancels.`);
                  }}
                  onKeyDown={here ? e => onKey(e, capture!) : undefined}
                  onBlur={here ? cancel : undefined}>
                  {here ? (capture!.first ? `${displayKey(capture!.first)} …` : 'Press a key.') : displayKey(k)}
                </button>
              );
            })}
            {overrides[c.id] ? (
              <button type="button" className="link" aria-label={`Reset ${c.title}`} onClick={() => reset(c.id)}>
                Reset
              </button>
            ) : null}
          </span>
        </div>
      ))}
      <div className="line">
        <span className="muted">{changed ? `${changed} changed.` : 'All keys are the defaults.'}</span>
        <button type="button" className="btn" onClick={resetAll}>Reset all to defaults</button>
      </div>
    </div>
  );
}
