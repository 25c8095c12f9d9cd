// The page's features, in the order their command operations are assembled (a later one wins).
import { type Feature, commandWorks, installFeatures } from '../shared/commands/features';
import { setTutorialCommands } from '../shared/state/tutorial';
import { actionsFeature } from '../features/actions';
import { composerFeature } from '../features/composer';
import { keysFeature, tutorialSteps } from '../features/keys';
import { latencyFeature } from '../features/latency';
import { listFeature } from '../features/list';
import { paletteFeature } from '../features/palette';
import { readingFeature } from '../features/reading';
import { searchFeature } from '../features/search';
import { settingsFeature } from '../features/settings';
import { syncFeature } from '../features/sync';
import { windowCommands } from './commands';

export const FEATURES: readonly Feature[] = [
  { name: 'window', commands: windowCommands },
  listFeature,
  readingFeature,
  searchFeature,
  actionsFeature,
  composerFeature,
  keysFeature,
  latencyFeature,
  settingsFeature,
  syncFeature,
  paletteFeature,
];

/** Installs the features; the tutorial then asks only for keys that do something. */
export function installPageFeatures(): void {
  installFeatures(FEATURES);
  setTutorialCommands(tutorialSteps(commandWorks).map((s) => s.command));
}
