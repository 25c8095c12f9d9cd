// @vitest-environment jsdom
import { act, createElement } from 'react';
import { beforeEach, expect, it, vi } from 'vitest';
import { testRoot } from '../../shared/testing/reactRoot';

const { ipcMock, openUrl } = vi.hoisted(() => ({
  ipcMock: { beginSignIn: vi.fn() },
  openUrl: vi.fn(),
}));
vi.mock('../../shared/ipc/client', () => ({ ipc: ipcMock, openUrl }));

import { FirstRun } from './FirstRun';
import { settle } from '../../shared/testing/settle';

const AUTH_URL = 'https://accounts.example/auth?client_id=x&state=y';

const t = testRoot();
beforeEach(() => {
  ipcMock.beginSignIn.mockReset();
  openUrl.mockReset();
});

const draw = (startError: string | null = null) => act(() => t.root.render(createElement(FirstRun, { startError })));
const addAccount = () => act(() => [...t.host.querySelectorAll('button')].find((b) => b.textContent === 'Add Gmail account')!.click());
const alert = () => t.host.querySelector('[role=alert]')?.textContent ?? null;

it('"Add Gmail account" opens the URL the core answered, only once it has answered, and shows nothing', async () => {
  let answer!: (url: string) => void;
  ipcMock.beginSignIn.mockReturnValue(new Promise((r) => { answer = r; }));
  openUrl.mockResolvedValue(undefined);
  draw();
  expect(document.activeElement?.textContent).toBe('Add Gmail account');
  addAccount();
  expect(ipcMock.beginSignIn).toHaveBeenCalledTimes(1);
  await settle();
  expect(openUrl).not.toHaveBeenCalled();
  answer(AUTH_URL);
  await settle();
  expect(openUrl.mock.calls).toEqual([[AUTH_URL]]);
  expect(alert()).toBeNull();
});

it.each([
  ['the core refuses', () => ipcMock.beginSignIn.mockRejectedValue('sign-in required: no client id'),
    'sign-in required: no client id'],
  ['the browser does not open', () => {
    ipcMock.beginSignIn.mockResolvedValue(AUTH_URL);
    openUrl.mockRejectedValue('not allowed to open the AUTH_URL');
  }, 'not allowed to open the AUTH_URL'],
])('when %s, the screen says sign-in did not start, in place of the error it showed', async (_, arrange, why) => {
  arrange();
  draw('Mail did not load: database error: locked. Restart the app.');
  addAccount();
  await settle();
  // The screen has no command keys to name.
  expect(alert()).toBe(`Sign-in did not start: ${why}`);
});
