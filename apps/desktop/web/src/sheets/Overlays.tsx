// The open overlay, by kind. Each overlay component registers itself here.

import { type ComponentType, useState } from 'react';
import type { Overlay, RootApi } from '../app/rootApi';
import { ipc } from '../ipc/client';
import { KeyRebinder } from '../keys/KeyRebinder';
import { KeysSheet } from '../keys/KeysSheet';
import { type Keymap, keyOf } from '../keys/registry';
import { LatencySheet } from '../latency/LatencySheet';
import { SheetFrame } from './SheetFrame';

export type OverlayComponent = ComponentType<{ root: RootApi; overlay: Overlay }>;

const overlays = new Map<Overlay['kind'], OverlayComponent>();

export function addOverlay(kind: Overlay['kind'], c: OverlayComponent): void {
  overlays.set(kind, c);
}

/** Whether an overlay of that kind is built; the root opens no other. */
export function hasOverlay(kind: Overlay['kind']): boolean {
  return overlays.has(kind);
}

/** The General tab's content; another module supplies it. */
let General: ComponentType<{ root: RootApi }> = () => null;
export function setGeneralSettings(c: ComponentType<{ root: RootApi }>): void {
  General = c;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Stores changed key overrides, as the Keyboard tab hands them over. */
export function saveKeymap(root: RootApi, next: Keymap): void {
  root.setKeymapOverrides(next);
  ipc.setSetting('keymap', next).catch(e =>
    root.showError(`The keys did not save: ${errorText(e)}. Press ${keyOf('settings')} to try again.`));
}

const TABS = [{ id: 'general', title: 'General' }, { id: 'keyboard', title: 'Keyboard' }] as const;

export function SettingsSheet({ root }: { root: RootApi }) {
  const [tab, setTab] = useState<'general' | 'keyboard'>('general');
  const select = (i: number) => {
    const t = TABS[(i + TABS.length) % TABS.length];
    setTab(t.id);
    document.getElementById(`settings-tab-${t.id}`)?.focus();
  };
  const at = TABS.findIndex(t => t.id === tab);
  return (
    <SheetFrame title="Settings." onClose={root.closeOverlay}>
      <div className="tabs" role="tablist" aria-label="Settings sections"
        onKeyDown={e => {
          if (e.key === 'ArrowRight') select(at + 1);
          else if (e.key === 'ArrowLeft') select(at - 1);
        }}>
        {TABS.map(t => (
          <button key={t.id} id={`settings-tab-${t.id}`} type="button" className="tab" role="tab"
            aria-selected={tab === t.id} tabIndex={tab === t.id ? 0 : -1} onClick={() => setTab(t.id)}>
            {t.title}
          </button>
        ))}
      </div>
      <div id="settings-panel" className="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${tab}`}>
        {tab === 'general' ? <General root={root} />
          : <KeyRebinder overrides={root.keymapOverrides} onChange={next => saveKeymap(root, next)} />}
      </div>
    </SheetFrame>
  );
}

addOverlay('help', ({ root }) => <KeysSheet onClose={root.closeOverlay} />);
addOverlay('latency', ({ root }) => <LatencySheet onClose={root.closeOverlay} />);
addOverlay('settings', SettingsSheet);

export function Overlays({ root }: { root: RootApi }) {
  const o = root.overlay;
  if (!o) return null;
  const C = overlays.get(o.kind);
  return C ? <C key={o.serial} root={root} overlay={o} /> : null;
}
