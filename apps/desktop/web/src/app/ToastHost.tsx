import { toast as notice } from '../shared/state/notices';
import { useStore } from '../shared/store';

/** A polite live region that is always present, so screen readers announce each new toast. */
export function ToastHost() {
  const toast = useStore(notice);
  return (
    <div role="status" aria-live="polite">
      {toast ? (
        <div className={`toast${toast.error ? ' error' : ''}`}>
          <span className="text">{toast.text}</span>
          {toast.hint ? <kbd>{toast.hint}</kbd> : null}
        </div>
      ) : null}
    </div>
  );
}
