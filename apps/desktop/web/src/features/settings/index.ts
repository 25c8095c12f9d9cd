// The settings sheet.
import type { Feature } from '../../shared/commands/features';
import { SettingsSheet } from './SettingsSheet';

export const settingsFeature: Feature = { name: 'settings', overlays: { settings: SettingsSheet } };
