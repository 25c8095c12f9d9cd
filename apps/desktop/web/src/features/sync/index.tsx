// How far the copying of each Gmail account has come: the rail's ring, the first-sync banner, the
// progress sheet and the activity log.
import type { Feature } from '../../shared/commands/features';
import { ActivityLogSheet } from './ActivityLogSheet';
import { SyncProgressSheet } from './SyncProgressSheet';

export { FirstSyncBanner } from './FirstSyncBanner';
export { SyncRing } from './SyncRing';

export const syncFeature: Feature = {
  name: 'sync',
  overlays: { progress: SyncProgressSheet, log: ActivityLogSheet },
};
