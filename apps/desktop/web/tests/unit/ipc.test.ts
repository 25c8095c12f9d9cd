import { afterEach, describe, expect, it, vi } from 'vitest';
import { DemoCore } from '../../src/demo/core';
import { createDemoTransport } from '../../src/demo/transport';
import { installTransport, ipc, openUrl } from '../../src/shared/ipc/client';

const demo = createDemoTransport();
installTransport(demo);

describe('IPC client outside the shell', () => {
  afterEach(() => vi.restoreAllMocks());

  // The commands and keys themselves are held to the shell's table by the commands contract test.
  it('creates the demo core on the first call and hands it the arguments by key', async () => {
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
