// What the reading pane shows: the focused thread's detail, and which of its messages.
import type { MessageBody, ThreadDetail } from '../ipc/types';
import { details } from '../mail/loaded';
import { focusedThread } from './navigation';
import { createStore } from '../store';

export interface Reading {
  /** Another message of the thread, shown in place of the thread's own body. */
  bodyOverride: MessageBody | null;
  /** "Why here" of one message. */
  explanation: { messageId: number; text: string } | null;
}

export const reading = createStore<Reading>({ bodyOverride: null, explanation: null });

export function setBodyOverride(bodyOverride: MessageBody | null): void {
  reading.update((r) => (r.bodyOverride === bodyOverride ? r : { ...r, bodyOverride }));
}

export function setExplanation(explanation: Reading['explanation']): void {
  reading.update((r) => ({ ...r, explanation }));
}

export interface Shown {
  detail: ThreadDetail | null;
  body: MessageBody | null;
  /** The load failure of the focused thread. */
  error?: string;
}

// A thread that reloads (marked read, changed by sync) goes on showing its last detail until the
// new one arrives, so that the pane does not blank out in between.
let lastDetail: ThreadDetail | null = null;

/** The detail and the body shown for the focused thread. */
export function shown(): Shown {
  const row = focusedThread();
  const entry = row ? details.peek(row.id) : undefined;
  if (entry?.value) lastDetail = entry.value;
  const stale = lastDetail;
  const detail = entry?.value ?? (entry?.error === undefined && stale && stale.thread.id === row?.id ? stale : null);
  const override = reading.get().bodyOverride;
  const body = detail && override && detail.messages.some((m) => m.id === override.messageId) ? override : detail?.body ?? null;
  return { detail, body, error: entry?.error };
}
