// "Settings.": the General tab and the tabs other features add, chosen with the arrow keys.

import { useState } from 'react';
import { type SettingsTab, settingsTabs } from '../../shared/commands/features';
import { closeOverlay } from '../../shared/state/overlays';
import { SheetFrame } from '../../shared/ui/SheetFrame';
import { GeneralSettings } from './GeneralSettings';

const GENERAL: SettingsTab = { id: 'general', title: 'General', Panel: GeneralSettings };

export function SettingsSheet() {
  const tabs = [GENERAL, ...settingsTabs()];
  const [tab, setTab] = useState(GENERAL.id);
  const select = (i: number) => {
    const t = tabs[(i + tabs.length) % tabs.length];
    setTab(t.id);
    document.getElementById(`settings-tab-${t.id}`)?.focus();
  };
  const at = tabs.findIndex(t => t.id === tab);
  const Panel = tabs[at].Panel;
  return (
    <SheetFrame title="Settings." onClose={closeOverlay}>
      <div className="tabs" role="tablist" aria-label="Settings sections"
        onKeyDown={e => {
          if (e.key === 'ArrowRight') select(at + 1);
          else if (e.key === 'ArrowLeft') select(at - 1);
        }}>
        {tabs.map(t => (
          <button key={t.id} id={`settings-tab-${t.id}`} type="button" className="tab" role="tab"
            aria-selected={tab === t.id} tabIndex={tab === t.id ? 0 : -1} onClick={() => setTab(t.id)}>
            {t.title}
          </button>
        ))}
      </div>
      <div id="settings-panel" className="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${tab}`}>
        <Panel />
      </div>
    </SheetFrame>
  );
}
