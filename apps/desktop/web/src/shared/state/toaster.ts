// The page's one channel for notices: one toast at a time, replaced at once by the next, each
// entering the activity log.

export interface Toast {
  text: string;
  error?: boolean;
  /** A key to show beside the text. */
  hint?: string | null;
}

export const TOAST_MS = 5_000;
export const ERROR_TOAST_MS = 15_000;

export function createToaster(show: (toast: Toast | null) => void, log: (text: string, error: boolean) => void) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const showToast = (toast: Toast, ms: number = TOAST_MS) => {
    if (timer !== null) clearTimeout(timer);
    show(toast);
    log(toast.text, toast.error === true);
    timer = setTimeout(() => {
      timer = null;
      show(null);
    }, ms);
  };
  /** An error toast carries the key of the activity log, where the error stays. */
  const showError = (text: string, logKey: string | null) => showToast({ text, error: true, hint: logKey }, ERROR_TOAST_MS);
  return { showToast, showError };
}
