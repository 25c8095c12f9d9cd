// "Latency.": how fast commands answered, from the core's report.
import type { Feature } from '../../shared/commands/features';
import { closeOverlay } from '../../shared/state/overlays';
import { LatencySheet } from './LatencySheet';

export const latencyFeature: Feature = {
  name: 'latency',
  overlays: { latency: () => <LatencySheet onClose={closeOverlay} /> },
};
