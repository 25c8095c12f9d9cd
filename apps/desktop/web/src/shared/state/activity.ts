// The in-memory log of the last notices and sync changes.
export interface ActivityEntry {
  at: number;
  text: string;
  error: boolean;
}

export const ACTIVITY_LIMIT = 300;

export class ActivityLog {
  entries: ActivityEntry[] = [];
  private listeners = new Set<() => void>();

  add(text: string, error = false, at = Date.now()) {
    this.entries = [...this.entries, { at, text, error }].slice(-ACTIVITY_LIMIT);
    for (const l of [...this.listeners]) l();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }
}

/** The page's log: notices and sync changes since the page loaded. */
export const activity = new ActivityLog();

export function logActivity(text: string, error = false): void {
  activity.add(text, error);
}
