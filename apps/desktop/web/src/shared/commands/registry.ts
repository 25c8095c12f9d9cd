// The one table of commands, the key-string grammar and the key overrides.
import { createStore } from '../store';

export type IconName =
  | 'mail' | 'archive' | 'trash' | 'move' | 'clock' | 'tag' | 'check' | 'undo' | 'reply'
  | 'forward' | 'pen' | 'send' | 'paperclip' | 'search' | 'eye' | 'key' | 'gear' | 'gauge'
  | 'tray' | 'split' | 'block' | 'sync';

export type ReplyMode = 'reply' | 'all' | 'forward';
export type SheetKind = 'help' | 'settings' | 'latency' | 'progress' | 'log';
export type GoKind = 'inbox' | 'sent' | 'drafts' | 'snoozed';

/** The page operations that commands run; the installed features supply them (./features.ts). */
export interface CommandHandlers {
  move(step: number): void;
  open(): void;
  back(): void;
  archive(): void;
  trash(): void;
  pickSplit(): void;
  pickSnooze(): void;
  pickLabel(add: boolean): void;
  /** Moves the given threads to a split, as a row of the move picker does (the palette's move rows). */
  moveTo(splitId: string, ids: readonly number[]): void;
  /** Snoozes the given threads until a time, as a row of the snooze picker does (the palette's snooze rows). */
  snoozeUntil(until: number, ids: readonly number[]): void;
  toggleRead(): void;
  setRead(read: boolean): void;
  toggleSelect(): void;
  extendSelection(step: number): void;
  selectAll(): void;
  undo(): void;
  reply(mode: ReplyMode): void;
  compose(): void;
  send(later: boolean): void;
  showField(field: 'cc' | 'bcc'): void;
  attach(): void;
  pickSnippet(): void;
  search(): void;
  searchGmail(): void;
  moreLikeThis(): void;
  messageStep(step: number): void;
  showImages(always: boolean): void;
  palette(): void;
  sheet(kind: SheetKind): void;
  readSize(step: number): void;
  go(kind: GoKind): void;
  pickLabelView(): void;
  splitStep(step: number): void;
  splitAt(index: number): void;
  newSplit(): void;
  renameSplit(): void;
  deleteSplit(): void;
  unsubscribe(): void;
  blockSender(): void;
  syncNow(): void;
  tutorial(): void;
  /** Closes the composer, saving a changed draft. */
  closeComposer(): void;
}

export interface Command {
  id: string;
  title: string;
  keys: string[];
  icon?: IconName;
  inInput: boolean;
  hidden: boolean;
  run: (h: CommandHandlers) => void;
}

type Run = (h: CommandHandlers) => void;

function cmd(id: string, title: string, keys: string[], run: Run, icon?: IconName,
  flags: { typing?: boolean; hidden?: boolean } = {}): Command {
  return { id, title, keys, icon, inInput: !!flags.typing, hidden: !!flags.hidden, run };
}
const T = { typing: true };

const splitCommands: Command[] = Array.from({ length: 9 }, (_, i) =>
  cmd(`split-${i + 1}`, `Go to split ${i + 1}`, [`${i + 1}`, `Mod+${i + 1}`], h => h.splitAt(i),
    undefined, { hidden: true }));

export const CommandRegistry: Command[] = [
  cmd('next', 'Next thread', ['j', 'ArrowDown'], h => h.move(1)),
  cmd('prev', 'Previous thread', ['k', 'ArrowUp'], h => h.move(-1)),
  cmd('open', 'Open thread', ['Enter', 'o'], h => h.open(), 'mail'),
  cmd('back', 'Back to the list', ['Escape'], h => h.back(), undefined, T),
  cmd('archive', 'Archive', ['e'], h => h.archive(), 'archive'),
  cmd('trash', 'Delete', ['#'], h => h.trash(), 'trash'),
  cmd('move', 'Move to split', ['v'], h => h.pickSplit(), 'move'),
  cmd('snooze', 'Snooze', ['h'], h => h.pickSnooze(), 'clock'),
  cmd('label', 'Add label', ['l'], h => h.pickLabel(true), 'tag'),
  cmd('unlabel', 'Remove label', ['y'], h => h.pickLabel(false), 'tag'),
  cmd('toggle-read', 'Mark read or unread', ['u'], h => h.toggleRead(), 'mail'),
  cmd('unread', 'Mark unread', ['Shift+u'], h => h.setRead(false), 'mail'),
  cmd('read', 'Mark read', ['Shift+i'], h => h.setRead(true), 'check'),
  cmd('select', 'Select thread', ['x'], h => h.toggleSelect(), 'check'),
  cmd('select-next', 'Add the next thread to the selection', ['Shift+j', 'Shift+ArrowDown'],
    h => h.extendSelection(1), 'check'),
  cmd('select-prev', 'Add the previous thread to the selection', ['Shift+k', 'Shift+ArrowUp'],
    h => h.extendSelection(-1), 'check'),
  cmd('select-all', 'Select all in this view', ['Mod+a'], h => h.selectAll(), 'check'),
  cmd('undo', 'Undo', ['z', 'Mod+z'], h => h.undo(), 'undo'),
  cmd('reply', 'Reply', ['r'], h => h.reply('reply'), 'reply'),
  cmd('reply-all', 'Reply all', ['a'], h => h.reply('all'), 'reply'),
  cmd('forward', 'Forward', ['f'], h => h.reply('forward'), 'forward'),
  cmd('compose', 'New message', ['c'], h => h.compose(), 'pen'),
  cmd('send', 'Send', ['Mod+Enter'], h => h.send(false), 'send', T),
  cmd('send-later', 'Send later', ['Mod+Shift+l'], h => h.send(true), 'clock', T),
  cmd('cc', 'Add Cc', ['Mod+Shift+c'], h => h.showField('cc'), undefined, T),
  cmd('bcc', 'Add Bcc', ['Mod+Shift+b'], h => h.showField('bcc'), undefined, T),
  cmd('attach', 'Attach a file', ['Mod+Shift+a'], h => h.attach(), 'paperclip', T),
  cmd('snippet', 'Insert snippet', ['Mod+;'], h => h.pickSnippet(), 'pen', T),
  cmd('search', 'Search', ['/', 'Mod+Shift+6'], h => h.search(), 'search'),
  cmd('search-gmail', 'Search all mail on Gmail', ['Mod+Shift+g'], h => h.searchGmail(), 'search', T),
  cmd('more-like-this', 'More like this', ['Shift+m'], h => h.moreLikeThis(), 'search'),
  cmd('next-message', 'Next message in thread', ['n'], h => h.messageStep(1), 'mail'),
  cmd('prev-message', 'Earlier message in thread', ['p'], h => h.messageStep(-1), 'mail'),
  cmd('images', 'Show images', ['i'], h => h.showImages(false), 'eye'),
  cmd('images-always', 'Always show images from this sender', ['Shift+o'], h => h.showImages(true), 'eye'),
  cmd('palette', 'Command palette', ['Mod+k'], h => h.palette(), 'search', { typing: true, hidden: true }),
  cmd('help', 'Keyboard shortcuts', ['?', 'Mod+Shift+8'], h => h.sheet('help'), 'key'),
  cmd('settings', 'Settings', ['Mod+,', 'Mod+Shift+9'], h => h.sheet('settings'), 'gear'),
  cmd('read-larger', 'Larger reading text', ['Mod+='], h => h.readSize(1), 'eye', T),
  cmd('read-smaller', 'Smaller reading text', ['Mod+-'], h => h.readSize(-1), 'eye', T),
  cmd('read-reset', 'Reading text at its usual size', ['Mod+0'], h => h.readSize(0), 'eye', T),
  cmd('latency', 'Latency', ['Shift+l'], h => h.sheet('latency'), 'gauge'),
  cmd('go-inbox', 'Go to inbox', ['g i', 'Mod+Shift+1'], h => h.go('inbox'), 'tray'),
  cmd('go-sent', 'Go to sent', ['g t', 'Mod+Shift+3'], h => h.go('sent'), 'send'),
  cmd('go-drafts', 'Go to drafts', ['g d', 'Mod+Shift+2'], h => h.go('drafts'), 'pen'),
  cmd('go-snoozed', 'Go to snoozed', ['g h', 'Mod+Shift+4'], h => h.go('snoozed'), 'clock'),
  cmd('go-label', 'Go to label', ['g l', 'Mod+Shift+5'], h => h.pickLabelView(), 'tag'),
  cmd('next-split', 'Next split', ['Tab'], h => h.splitStep(1), 'split'),
  cmd('prev-split', 'Previous split', ['Shift+Tab'], h => h.splitStep(-1), 'split'),
  ...splitCommands,
  cmd('new-split', 'New split', ['g n'], h => h.newSplit(), 'split'),
  cmd('rename-split', 'Rename split', ['g r'], h => h.renameSplit(), 'split'),
  cmd('delete-split', 'Delete split', ['g x'], h => h.deleteSplit(), 'trash'),
  cmd('unsubscribe', 'Unsubscribe', ['Mod+u'], h => h.unsubscribe(), 'block'),
  cmd('block', 'Block sender', ['Shift+b'], h => h.blockSender(), 'block'),
  cmd('sync', 'Sync now', ['g y'], h => h.syncNow(), 'sync'),
  cmd('progress', 'Sync progress', ['g p', 'Mod+Shift+7'], h => h.sheet('progress'), 'sync'),
  cmd('log', 'Activity log', ['g a'], h => h.sheet('log'), 'sync'),
  cmd('tutorial', 'Learn the keys', ['g k'], h => h.tutorial(), 'key'),
];

const byId = new Map(CommandRegistry.map(c => [c.id, c]));

export function commandById(id: string): Command | undefined {
  return byId.get(id);
}

/** Default keys per command id, taken once at load. */
export const defaultKeys: Readonly<Record<string, readonly string[]>> = Object.freeze(
  Object.fromEntries(CommandRegistry.map(c => [c.id, Object.freeze([...c.keys])])));

// ---- key strings ----

const SHIFTABLE = new Set(['Enter', 'Escape', 'Tab', 'ArrowUp', 'ArrowDown', 'ArrowLeft',
  'ArrowRight', 'Backspace', 'Delete', ' ']);
const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Shift', 'Alt', 'CapsLock']);

export interface KeyEventLike {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function keyFromEvent(e: KeyEventLike): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  let name = e.key;
  const mod = e.metaKey || e.ctrlKey;
  let digit = false;
  if (mod) {
    const m = /^Digit([0-9])$/.exec(e.code);
    if (m) { name = m[1]; digit = true; } else if (/^[0-9]$/.test(name)) digit = true;
  }
  const letter = /^[a-zA-Z]$/.test(name);
  const shift = e.shiftKey && (letter || SHIFTABLE.has(name) || digit);
  if (letter) name = name.toLowerCase();
  if (name === ' ') name = 'Space';
  return (mod ? 'Mod+' : '') + (e.altKey ? 'Alt+' : '') + (shift ? 'Shift+' : '') + name;
}

/** Splits one key into its modifier tokens and its name; the name may itself be "+". */
function keyTokens(key: string): string[] {
  const m = /^((?:Mod\+)?(?:Alt\+)?(?:Shift\+)?)(.+)$/.exec(key);
  if (!m) return key.split('+');
  const mods = m[1] ? m[1].slice(0, -1).split('+') : [];
  return [...mods, m[2]];
}

// Keys read as they are pressed on a PC keyboard: Ctrl for Mod, modifiers joined with "+".
const TOKEN_SHOWN: Record<string, string> = {
  Mod: 'Ctrl', Escape: 'Esc', ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
};

/** The one text form of a key string, wherever a key is shown. */
export function displayKey(keyString: string): string {
  return keyString.split(' ').map(k => keyTokens(k).map(t =>
    TOKEN_SHOWN[t] ?? ([...t].length === 1 ? t.toUpperCase() : t)).join('+')).join(' ');
}

/** The display form of a command's first key, or null for an unknown command. */
export function keyOf(id: string): string | null {
  const k = byId.get(id)?.keys[0];
  return k === undefined ? null : displayKey(k);
}

/** The display form of a command's first key, or its id: for texts that tell the user what to press. */
export function keyText(id: string): string {
  return keyOf(id) ?? id;
}

/** A command's key of the form Mod+Shift+digit, in display form (the key cap shown on the rail), or null. */
export function capKey(id: string): string | null {
  const k = byId.get(id)?.keys.find(x => /^Mod\+Shift\+[0-9]$/.test(x));
  return k ? displayKey(k) : null;
}

export function sequenceStart(keyString: string): string {
  const i = keyString.indexOf(' ');
  return i < 0 ? keyString : keyString.slice(0, i);
}

export function firesWhileTyping(keyString: string, c: Command): boolean {
  return c.inInput && (keyString === 'Escape' || keyString.startsWith('Mod+'));
}

// ---- bindings ----

export function buildBindings(cmds: ReadonlyArray<Pick<Command, 'id' | 'keys'>> = CommandRegistry):
  Map<string, string> {
  const table = new Map<string, string>();
  for (const c of cmds) {
    for (const k of c.keys) {
      const had = table.get(k);
      if (had !== undefined) throw new Error(`Key ${k} is bound to both ${had} and ${c.id}`);
      table.set(k, c.id);
    }
  }
  for (const [k, id] of table) {
    if (!k.includes(' ')) continue;
    const first = sequenceStart(k);
    const holder = table.get(first);
    if (holder !== undefined) {
      throw new Error(`Key ${first} is bound to ${holder} and starts ${k} of ${id}`);
    }
  }
  return table;
}

/** Key string to command, from the current keys. */
export let bindings = new Map<string, Command>();
/** First keys of every bound sequence. */
export let prefixKeys = new Set<string>();

/** Counts the changes of the keys in force, so that what shows keys can render again. */
export const keysVersion = createStore(0);

function rebuild(table: Map<string, string>) {
  bindings = new Map([...table].map(([k, id]) => [k, byId.get(id)!]));
  prefixKeys = new Set([...table.keys()].filter(k => k.includes(' ')).map(sequenceStart));
  keysVersion.update(n => n + 1);
}
rebuild(buildBindings());

export type Keymap = Record<string, string[]>;

export function sanitizeKeymap(value: unknown): Keymap {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return {};
  const out: Keymap = {};
  for (const [id, keys] of Object.entries(value as Record<string, unknown>)) {
    if (!byId.has(id) || !Array.isArray(keys) || keys.length === 0) continue;
    if (!keys.every(k => typeof k === 'string' && k.length > 0)) continue;
    out[id] = [...keys];
  }
  return out;
}

/** Gives every command its override or its defaults, all or nothing; throws on a clash. */
export function applyKeymap(overrides: Keymap): void {
  const next = CommandRegistry.map(c => ({
    id: c.id, keys: [...(overrides[c.id] ?? defaultKeys[c.id])],
  }));
  const table = buildBindings(next);
  next.forEach((n, i) => { CommandRegistry[i].keys = n.keys; });
  rebuild(table);
}

function sameList(a: readonly string[], b: readonly string[]) {
  return a.length === b.length && a.every((k, i) => k === b[i]);
}

export function keymapWithKey(overrides: Keymap, id: string, slot: number, key: string): Keymap {
  const c = byId.get(id);
  if (!c) return overrides;
  const list = [...c.keys];
  list[slot] = key;
  const { [id]: _dropped, ...rest } = overrides;
  return sameList(list, defaultKeys[id]) ? rest : { ...rest, [id]: list };
}

export function rebindProblem(id: string, slot: number, key: string): string | null {
  const c = byId.get(id);
  if (!c) return null;
  if (c.inInput && !key.startsWith('Mod+')) {
    return `${c.title} works while typing, so it needs a ${displayKey('Mod')} chord. ` +
      `Press one, or ${displayKey('Escape')} to cancel.`;
  }
  const isSeq = key.includes(' ');
  const first = sequenceStart(key);
  for (const other of CommandRegistry) {
    for (let s = 0; s < other.keys.length; s++) {
      if (other.id === id && s === slot) continue;
      const k = other.keys[s];
      if (k === key || (k.includes(' ') && sequenceStart(k) === key) || (isSeq && first === k)) {
        return `${displayKey(key)} clashes with ${displayKey(k)}, ${other.title}. ` +
          'Change that one first, or press another key.';
      }
    }
  }
  return null;
}
