import { expect, it } from 'vitest';
import { sharePercent } from './LatencySheet';

it.each([[1 / 3, '33.3'], [1, '100'], [0, '0'], [0.5, '50'], [0.1234, '12.3']])('share %d shows as %s%%',
  (s, want) => expect(sharePercent(s)).toBe(want));
