// Search: the query bar, and the commands that open a search and ask Gmail.
import type { Feature } from '../../shared/commands/features';
import { openSearch, searchGmail } from '../../shared/state/search';

export { QueryBar } from './QueryBar';

export const searchFeature: Feature = {
  name: 'search',
  commands: () => ({ search: openSearch, searchGmail }),
};
