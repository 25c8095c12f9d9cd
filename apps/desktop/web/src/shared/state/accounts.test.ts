import { beforeEach, expect, it, vi } from 'vitest';

const { ipcMock, openUrl, errors } = vi.hoisted(() => ({
  ipcMock: { beginSignIn: vi.fn() },
  openUrl: vi.fn(),
  errors: [] as string[],
}));
vi.mock('../ipc/client', () => ({ ipc: ipcMock, openUrl }));
vi.mock('./notices', () => ({ showError: (t: string) => errors.push(t), showToast: () => {} }));

import { startSignIn } from './accounts';
import { settle } from '../testing/settle';


beforeEach(() => {
  errors.length = 0;
  ipcMock.beginSignIn.mockReset();
  openUrl.mockReset();
});

it('"Add Gmail account" hands the consent URL to the system browser', async () => {
  ipcMock.beginSignIn.mockResolvedValue('https://accounts.example/auth?x=1');
  openUrl.mockResolvedValue(undefined);
  startSignIn();
  await settle();
  expect(openUrl).toHaveBeenCalledWith('https://accounts.example/auth?x=1');
  expect(errors).toEqual([]);
});

it.each([
  ['the core refuses', () => ipcMock.beginSignIn.mockRejectedValue('sign-in required: no client id'), 'sign-in required: no client id'],
  ['the browser does not open', () => {
    ipcMock.beginSignIn.mockResolvedValue('https://accounts.example/auth');
    openUrl.mockRejectedValue('not allowed to open https://accounts.example/auth');
  }, 'not allowed to open https://accounts.example/auth'],
])('when %s, says sign-in did not start', async (_, arrange, why) => {
  arrange();
  startSignIn();
  await settle();
  expect(errors).toEqual([`Sign-in did not start: ${why}. Press Ctrl+K to try again.`]);
});
