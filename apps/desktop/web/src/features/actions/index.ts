// Mailbox actions: shown in the list at once, carried out by the core, undone with the undo command.
import type { Feature } from '../../shared/commands/features';
import { actionCommands } from './commands';

export const actionsFeature: Feature = { name: 'actions', commands: actionCommands };
