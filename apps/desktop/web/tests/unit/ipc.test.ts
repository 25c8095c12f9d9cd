import { afterEach, describe, expect, it, vi } from 'vitest';
import { DemoCore } from '../../src/demo/core';
import { createDemoTransport } from '../../src/demo/transport';
import { installTransport, ipc, openUrl } from '../../src/shared/ipc/client';

const demo = createDemoTransport();
installTransport(demo);

// The commands the page calls, in the order of the wrappers.
const COMMANDS = [
  'list_threads', 'thread_count', 'thread_counts', 'app_ready', 'get_thread', 'get_message_body', 'search',
  'search_semantic', 'search_server', 'more_like_this', 'list_saved_searches', 'save_saved_search',
  'delete_saved_search', 'list_splits', 'list_labels', 'list_accounts',
  'list_snippets', 'explain_triage', 'latency_report', 'list_drafts', 'archive', 'trash', 'mark_read',
  'add_label', 'remove_label', 'snooze', 'move_to_split', 'block_sender', 'unsubscribe', 'undo', 'save_draft',
  'delete_draft', 'attach_file', 'change_draft_account', 'reply', 'forward', 'send', 'cancel_send', 'send_again', 'discard_send', 'allow_remote_images',
  'get_setting', 'get_settings', 'set_setting', 'save_split', 'delete_split', 'record_latencies', 'begin_sign_in',
  'sync_now', 'sync_status', 'storage', 'free_space', 'clear_attachments', 'open_attachment', 'remove_account',
];

const camel = (s: string) => s.replace(/_(\w)/g, (_, c: string) => c.toUpperCase());

describe('IPC client outside the shell', () => {
  afterEach(() => vi.restoreAllMocks());

  it('has one wrapper per command the page calls, and creates the demo core on the first call', async () => {
    expect(Object.keys(ipc)).toEqual(COMMANDS.map(camel));
    ipc.appReady(); // never sent outside the shell
    expect(demo.coreCreated()).toBe(false);
    const spy = vi.spyOn(DemoCore.prototype, 'call');
    await ipc.listThreads({ kind: 'inbox' }, null, 5);
    expect(demo.coreCreated()).toBe(true);
    await ipc.getMessageBody(10);
    await ipc.search('x', 3);
    await ipc.send(1000, null).catch(() => {});
    await ipc.setSetting('density', null);
    expect(spy.mock.calls).toEqual([
      ['list_threads', { view: { kind: 'inbox' }, cursor: null, limit: 5, accountId: null }],
      ['get_message_body', { messageId: 10, allowRemote: false }],
      ['search', { query: 'x', limit: 3, accountId: null }],
      ['send', { draftId: 1000, sendAt: null }],
      ['set_setting', { key: 'density', value: null }],
    ]);
  });
});

describe('opening links', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('opens only mail, telephone and web addresses', async () => {
    const open = vi.fn();
    vi.stubGlobal('window', { open });
    for (const url of ['https://a.example/x', 'http://a.example', 'mailto:a@b.example', 'tel:+3312', 'HTTPS://A.EXAMPLE']) await openUrl(url);
    for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'ftp://a.example', 'http:a.example', 'data:text/html,x']) await openUrl(url);
    expect(open.mock.calls.map((c) => c[0])).toEqual(['https://a.example/x', 'http://a.example', 'mailto:a@b.example', 'tel:+3312', 'HTTPS://A.EXAMPLE']);
    expect(open.mock.calls[0].slice(1)).toEqual(['_blank', 'noopener']);
  });
});
