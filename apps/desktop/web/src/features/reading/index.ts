// The reading pane: the focused thread, its messages and their frames, and the reading size.
import type { Feature } from '../../shared/commands/features';
import { readingCommands } from './commands';

export { ReadingView } from './ReadingView';

export const readingFeature: Feature = { name: 'reading', commands: readingCommands };
