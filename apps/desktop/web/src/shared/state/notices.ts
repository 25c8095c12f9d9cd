// The toast shown now, and the page's two ways to tell the user something.
import { commandWorks } from '../commands/features';
import { keyOf } from '../commands/registry';
import { logActivity } from './activity';
import { createStore } from '../store';
import { type Toast, createToaster } from './toaster';

export type { Toast };

/** The toast shown now. */
export const toast = createStore<Toast | null>(null);
const toaster = createToaster(toast.set, logActivity);

/** Shows a notice for `ms` (5 s unless given); it enters the activity log. */
export const showToast: (toast: Toast, ms?: number) => void = toaster.showToast;

/** Shows an error for 15 s, with the key of the activity log once there is one to open. */
export function showError(text: string): void {
  toaster.showError(text, commandWorks('log') ? keyOf('log') : null);
}
