// The settings sheet's General tab: one line per setting, each choice a button pressed when it
// matches the value; then the storage and the accounts.
import type { ReactNode } from 'react';
import { keyText } from '../../shared/commands/registry';
import { ReadingFonts, READING_SIZES } from '../../shared/format/readingFonts';
import { accounts, confirmRemoveAccount, defaultAccount, saveDefaultAccount, startSignIn } from '../../shared/state/accounts';
import { navigation, setScope } from '../../shared/state/navigation';
import { closeOverlay } from '../../shared/state/overlays';
import { type SettingsValues, changeSettings, settings } from '../../shared/state/settings';
import { sync } from '../../shared/state/sync';
import { useStore } from '../../shared/store';
import { AccountsSection } from './AccountsSection';
import { StorageSection } from './StorageSection';

type Choice = [label: string, change: Partial<SettingsValues>];

interface Line {
  label: ReactNode;
  choices: Choice[];
}

type Row = { heading: string } | { note: string } | Line;

const onOff = (field: 'hints' | 'learnedTriage' | 'headersFirst'): Choice[] => [['On', { [field]: true }], ['Off', { [field]: false }]];

function rows(): Row[] {
  return [
    { heading: 'Density' },
    { label: <span className="muted">Rows stay 40 px. Compact drops the preview.</span>, choices: [['Comfortable', { density: 'comfortable' }], ['Compact', { density: 'compact' }]] },
    { label: 'Key hints at the bottom', choices: onOff('hints') },
    { heading: 'Reading' },
    { label: 'Font for messages and drafts', choices: ReadingFonts.map((f) => [f.title, { readingFont: f.id }]) },
    {
      label: <>Size <span className="muted">{`${keyText('read-larger')} and ${keyText('read-smaller')} change it, ${keyText('read-reset')} puts it back.`}</span></>,
      choices: READING_SIZES.map((n) => [String(n), { readingSize: n }]),
    },
    { note: 'The font that reads fastest differs from person to person. Try each one on a long message.' },
    { heading: 'Color' },
    { note: 'One focus color: ice in dark, deep blue in light. Both follow the system; the design has no second accent. Dark text on a light ground is the easier one for long reading.' },
    { heading: 'Sorting' },
    { label: 'Learn from my moves', choices: onOff('learnedTriage') },
    { label: 'Index mail for search by meaning', choices: [['Running', { embedPaused: false }], ['Paused', { embedPaused: true }]] },
    { heading: 'Sync' },
    { label: 'List mail back to', choices: [['1 year', { listDays: 365 }], ['3 years', { listDays: 1095 }], ['All', { listDays: 0 }]] },
    {
      label: 'Keep message text for',
      choices: [['30 days', { bodyDays: 30 }], ['90 days', { bodyDays: 90 }], ['1 year', { bodyDays: 365 }], ['All', { bodyDays: 0 }]],
    },
    { note: 'Older mail is still listed with its sender, subject and preview; its text is fetched when you open it. Mail further back than the list reaches is found with Search all mail on Gmail. Narrowing the text window removes older text after the next sync. Narrowing the list does not remove mail already listed.' },
    { label: 'Copy senders and subjects first, message text after', choices: onOff('headersFirst') },
    { note: 'On: the inbox fills about three times faster; a message shows its preview until its text arrives. Off: each message arrives whole, more slowly.' },
  ];
}

const matches = (values: SettingsValues, change: Partial<SettingsValues>) =>
  Object.entries(change).every(([k, v]) => values[k as keyof SettingsValues] === v);

export function GeneralSettings() {
  const values = useStore(settings);
  const list = useStore(accounts, (a) => a.accounts);
  const stored = useStore(accounts, (a) => a.defaultAccount);
  const status = useStore(sync, (s) => s.accounts);
  const scope = useStore(navigation, (n) => n.scope);
  return (
    <>
      {rows().map((r, i) => {
        if ('heading' in r) return <h3 key={i}>{r.heading}</h3>;
        if ('note' in r) return <p key={i} className="muted">{r.note}</p>;
        return (
          <div className="line" key={i}>
            <span>{r.label}</span>
            <span className="opts">
              {r.choices.map(([label, change]) => (
                <button key={label} type="button" className="btn" aria-pressed={matches(values, change)}
                  onClick={() => changeSettings(change)}>{label}</button>
              ))}
            </span>
          </div>
        );
      })}
      <StorageSection />
      <AccountsSection accounts={list} status={status} scope={scope} defaultId={defaultAccount(list, null, stored)}
        onScope={(id) => { closeOverlay(); setScope(id); }} onDefault={saveDefaultAccount}
        onAdd={startSignIn} onRemove={confirmRemoveAccount} />
    </>
  );
}
