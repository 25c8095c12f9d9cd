// The thread list: its window, its tabs, and the commands that move through it and between views.
import type { Feature } from '../../shared/commands/features';
import { listCommands } from './commands';

export { ListPane, ViewTabs } from './ListPane';

export const listFeature: Feature = { name: 'list', commands: listCommands };
