// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createDemoTransport } from './demo/transport';
import { installTransport, ipc } from './shared/ipc/client';
import { mailChanges } from './shared/mail/loaded';
import { accounts, reloadAccounts, setAppState } from './shared/state/accounts';
import { currentModel } from './shared/state/navigation';
import { listenToCore } from './app/coreEvents';

const until = (check: () => void) => vi.waitFor(check, { timeout: 60_000, interval: 20 });
let stop = () => {};
afterEach(() => stop());

describe('the page after a change of mail', () => {
  it('one archive costs the action and the view count: no list, account, split or label reads', async () => {
    const demo = createDemoTransport();
    const calls: string[] = [];
    installTransport({ ...demo, call: (name, args) => { calls.push(name); return demo.call(name, args); } });
    stop = listenToCore();
    setAppState('ready');
    await reloadAccounts();
    const model = currentModel();
    model.ensure(600);
    await until(() => expect(model.rows.length).toBeGreaterThan(600));
    const splits = accounts.get().splits;
    const changes = mailChanges.get();
    calls.length = 0;

    // What E does: the row leaves at once, the core is told.
    const id = model.rows[600].id;
    model.remove([id]);
    await model.whileChanging(() => ipc.archive([id]));
    await until(() => expect(mailChanges.get()).toBe(changes + 1));
    await until(() => expect(calls).toContain('thread_count'));

    expect(calls).toEqual(['archive', 'thread_count']);
    expect(model.rows.some((r) => r.id === id)).toBe(false);
    // The split counts are read once per change, and not again for an equal list of splits.
    await reloadAccounts();
    expect(accounts.get().splits).toBe(splits);
  });
});
