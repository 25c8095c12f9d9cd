import { afterEach, expect, it } from 'vitest';
import { applyKeymap } from '../../shared/commands/registry';
import { splitKeysText } from './KeysSheet';

afterEach(() => applyKeymap({}));

it('the keys sheet sums up the split keys, or lists them once one is changed', () => {
  expect(splitKeysText()).toBe('1–9');
  applyKeymap({ 'split-3': ['q', 'Mod+3'] });
  expect(splitKeysText()).toBe('1 2 Q 4 5 6 7 8 9');
});
