// The page root: start-up, the page-side state, settings and status, and the window layout.
import {
  type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, useCallback, useEffect, useLayoutEffect,
  useMemo, useReducer, useRef, useState,
} from 'react';
import { ipc, listenCoreEvents, openUrl } from './ipc/client';
import { createCoreEventHandler } from './ipc/events';
import type { Account, Label, MessageBody, Split, SyncStatus, ThreadDetail, View } from './ipc/types';
import { ActivityLog } from './app/activity';
import { FirstRunScreen } from './app/FirstRun';
import { Icon } from './app/icons';
import type { AppState, Overlay, RootApi, Toast } from './app/rootApi';
import { DEFAULT_SETTINGS, SETTINGS_FIELD_KEYS, SETTINGS_KEYS, applyReading, readSettings, type SettingsValues } from './app/settings';
import { slots, type ListModel } from './app/slots';
import { accountHints } from './list/dates';
import { statusLine, syncStatusText } from './app/status';
import { ToastHost } from './app/Toasts';
import { createToaster } from './app/toaster';
import { createKeyCapTracker, isDigitChord, isTypingTarget } from './app/capTracker';
import { KeyTutorial, type TutorialStep, tutorialSteps } from './app/Tutorial';
import { SplitTabs } from './app/SplitTabs';
import { isShown, nextControl, tabbables } from './app/focus';
import { displayKey, keyFromEvent } from './keys/registry';

const SYNC_POLL_MS = 15_000;
const PREFETCH_MS = 80;
const EXPLAIN_MS = 60;
const TUTORIAL_END_MS = 10_000;
const DAY_MS = 86_400_000;

const EMPTY_MODEL = slots.fixedListModel([]);

function viewTitle(view: View, searching: boolean, splits: Split[], labels: Label[]): string {
  if (searching) return 'Search';
  if (view.kind === 'split') return splits.find((s) => s.id === view.id)?.name ?? 'Split';
  if (view.kind === 'label') return labels.find((l) => l.id === view.id)?.name ?? view.id;
  return view.kind[0].toUpperCase() + view.kind.slice(1);
}

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

/** A function whose identity never changes but which always runs the latest body. */
function useStable<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback((...args: A) => ref.current(...args), []);
}

export function App() {
  const [appState, setAppState] = useState<AppState>('loading');
  const [firstError, setFirstError] = useState<string | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [scope, setScopeState] = useState<number | null>(null);
  const [defaultAccount, setDefaultAccount] = useState<number | null>(null);
  const [syncStatus, setSyncStatus] = useState<SyncStatus | null>(null);
  const [splits, setSplits] = useState<Split[]>([]);
  const [labels, setLabels] = useState<Label[]>([]);
  const [view, setView] = useState<View>({ kind: 'split', id: 'people' });
  const [search, setSearch] = useState<unknown>(null);
  const [splitCounts, setSplitCounts] = useState<Map<string, number>>(new Map());
  const [changeCount, setChangeCount] = useState(0);
  const [focus, setFocusState] = useState(0);
  const [opened, setOpened] = useState(false);
  const [selection, setSelectionState] = useState<Set<number>>(new Set());
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const [composerInit, setComposerInit] = useState<unknown>(null);
  const [toast, setToast] = useState<Toast | null>(null);
  const [tutorialStep, setTutorialStep] = useState<number | null>(null);
  const [settings, setSettings] = useState<SettingsValues>(DEFAULT_SETTINGS);
  const [keymapOverrides, setKeymapOverrides] = useState<Record<string, string[]>>({});
  const [bodyOverride, setBodyOverride] = useState<MessageBody | null>(null);
  const [explanation, setExplanation] = useState<{ messageId: number; text: string } | null>(null);
  const [modelReady, setModelReady] = useState(true);
  const [uncertainDrafts, setUncertainDrafts] = useState<unknown[]>([]);
  const [syncText, setSyncText] = useState<string | null>(null);
  const [caps, setCaps] = useState(false);
  const [, rerender] = useReducer((n: number) => n + 1, 0);

  // Kept for the page's life.
  const activity = useMemo(() => new ActivityLog(), []);
  const models = useRef(new Map<string, ListModel>());
  const focusedIdByModel = useRef(new WeakMap<ListModel, number>());
  const anchor = useRef<{ model: ListModel; index: number; base: Set<number> } | null>(null);
  const allSelectedModel = useRef<ListModel | null>(null);
  const detailCache = useMemo(() => slots.createDetailCache((id) => ipc.getThread(id), () => rerender()), []);
  const overlaySerial = useRef(0);
  const pendingSends = useRef(new Map<number, unknown>());
  const lastSyncError = useRef(new Map<number, string>());
  const hadSyncError = useRef(false);
  const paneRef = useRef<HTMLElement | null>(null);
  const tutorial = useRef<TutorialStep[]>([]);
  const listHost = useRef<HTMLElement | null>(null);

  // ---- notices ----

  const logActivity = useStable((text: string, error?: boolean) => activity.add(text, error === true));

  const toaster = useMemo(() => createToaster(setToast, (text, error) => activity.add(text, error)), []);
  const showToast = toaster.showToast;
  // The hint names the key of the activity log, once there is one to open.
  const showError = useStable((text: string) =>
    toaster.showError(text, slots.commandWorks(rootRef.current, 'log') ? slots.keyHint('log') : null));
  /** The display form of a command's first key, for texts that tell the user what to press. */
  const keyText = (id: string) => slots.keyHint(id) ?? id;

  // ---- models ----

  const modelFor = useStable((v: View, s: number | null): ListModel => {
    const key = slots.listCacheKey(v, s);
    let m = models.current.get(key);
    if (!m) {
      m = slots.createListModel(
        v,
        (vv, cursor, limit) => ipc.listThreads(vv, cursor, limit, s),
        (vv) => ipc.threadCount(vv, s),
      );
      models.current.set(key, m);
      m.start();
    }
    return m;
  });

  const searchModel = (search as { model?: ListModel } | null)?.model ?? null;
  const currentModel: ListModel = searchModel ?? (appState === 'ready' ? modelFor(view, scope) : EMPTY_MODEL);

  // ---- accounts, settings, status ----

  const reloadAccounts = useStable(async (): Promise<Account[]> => {
    const [accs, sp] = await Promise.all([ipc.listAccounts(), ipc.listSplits()]);
    setAccounts(accs);
    setSplits([...sp].sort((a, b) => a.position - b.position));
    ipc.listLabels().then((ls) => setLabels(ls.filter((l) => l.kind === 'user')), () => {});
    return accs;
  });

  const refreshSyncStatus = useStable(() => {
    ipc.syncStatus().then((s) => {
      const anyError = s.accounts.some((a) => a.error);
      if (anyError && !hadSyncError.current) {
        showToast({ text: 'Sync stopped. It tries again on its own.', hint: slots.keyHint('sync') });
      }
      hadSyncError.current = anyError;
      for (const a of s.accounts) {
        const text = a.error ?? '';
        if (text === (lastSyncError.current.get(a.accountId) ?? '')) continue;
        lastSyncError.current.set(a.accountId, text);
        const who = accounts.find((x) => x.id === a.accountId)?.email ?? `account ${a.accountId}`;
        if (a.error) logActivity(`${who}: sync stopped: ${a.error}`, true);
        else logActivity(`${who}: sync is running again.`, false);
      }
      setModelReady(!s.embedModel.startsWith('hash-'));
      setSyncStatus(s);
      if (s.uncertainSends > 0) {
        ipc.listDrafts().then((ds) => setUncertainDrafts(ds.filter((d) => d.state === 'uncertain')), () => {});
      } else {
        setUncertainDrafts([]);
      }
      setSyncText(syncStatusText(s));
    }, () => {});
  });

  const changeSettings = useStable((change: Partial<SettingsValues>, options: { quiet?: boolean } = {}) => {
    setSettings((cur) => ({ ...cur, ...change }));
    for (const [field, key] of SETTINGS_FIELD_KEYS) {
      if (!(field in change)) continue;
      const value = change[field];
      if ((field === 'density' || field === 'readingFont') && !value) continue;
      if (field === 'readingSize' && !value) continue;
      const saved = ipc.setSetting(key, value);
      saved.catch((e) => {
        if (!options.quiet) showError(`The setting did not save: ${errorText(e)}. Press ${keyText('settings')} to try again.`);
      });
      if (field === 'listDays' || field === 'bodyDays') {
        saved.finally(() => ipc.syncNow().catch(() => {})).catch(() => {});
      }
    }
  });

  const startSignIn = useStable(() => {
    ipc.beginSignIn()
      .then((url) => openUrl(url))
      .catch((e) => showError(`Sign-in did not start: ${errorText(e)}. Press ${keyText('palette')} to try again.`));
  });

  const saveDefaultAccount = useStable((id: number) => {
    ipc.setSetting('accounts.default', id).then(
      () => {
        setDefaultAccount(id);
        showToast({ text: 'Saved.' });
      },
      (e) => showError(`The default account did not save: ${errorText(e)}. Press ${keyText('palette')} to try again.`),
    );
  });

  const openOverlay = useStable((kind: Overlay['kind'], fields: Record<string, unknown> = {}) => {
    // An overlay that is not built yet would only dim the window and hold every key.
    if (!slots.hasOverlay(kind)) return;
    overlaySerial.current += 1;
    setOverlay({ ...fields, kind, serial: overlaySerial.current });
  });
  const closeOverlay = useStable(() => setOverlay(null));

  const confirmRemoveAccount = useStable((account: Account) => {
    openOverlay('pick', {
      placeholder: `Remove ${account.email} from this computer? Gmail keeps its mail.`,
      items: [
        {
          id: 'remove',
          title: `Remove ${account.email}`,
          icon: 'trash',
          danger: true,
          run: () =>
            ipc.removeAccount(account.id).then(
              () => window.location.reload(),
              (e) => showError(`Remove failed: ${errorText(e)}. Press ${keyText('palette')} to try again.`),
            ),
        },
        { id: 'keep', title: 'Keep it', icon: 'mail', run: () => {} },
      ],
    });
  });

  // ---- selection and focus ----

  // An element cannot take the focus while it is hidden, and the list or the pane asked for is
  // often shown only by the render that the same change starts: the request waits for the commit.
  const focusWanted = useRef<'list' | 'pane' | null>(null);
  const [focusAsks, askFocus] = useReducer((n: number) => n + 1, 0);
  const focusList = useStable(() => {
    focusWanted.current = 'list';
    askFocus();
  });
  const focusPane = useStable(() => {
    focusWanted.current = 'pane';
    askFocus();
  });
  const listElement = () => listHost.current?.querySelector<HTMLElement>('.list') ?? null;

  const setSelection = useStable((ids: Set<number>) => {
    anchor.current = null;
    allSelectedModel.current = null;
    setSelectionState(ids);
  });

  const toggleSelect = useStable((id: number) => {
    const next = new Set(selection);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelection(next);
  });

  const rangeSelect = useStable((index: number) => {
    const model = currentModel;
    if (!anchor.current || anchor.current.model !== model) {
      anchor.current = { model, index: Math.max(focus, 0), base: new Set(selection) };
    }
    const { index: from, base } = anchor.current;
    const next = new Set(base);
    for (let i = Math.min(from, index); i <= Math.max(from, index); i++) {
      const row = model.rows[i];
      if (row) next.add(row.id);
    }
    allSelectedModel.current = null;
    setSelectionState(next);
  });

  const selectAll = useStable(() => {
    anchor.current = null;
    allSelectedModel.current = currentModel;
    setSelectionState(new Set(currentModel.rows.map((r) => r.id)));
  });

  const setFocus = useStable((index: number) => setFocusState(index));

  const goToView = useStable((v: View) => {
    setSearch(null);
    setView(v);
    setFocusState(0);
    setOpened(false);
    setSelection(new Set());
    focusList();
  });

  const setScope = useStable((id: number | null) => {
    setScopeState(id);
    setFocusState(0);
    setSelection(new Set());
    setOpened(false);
    focusList();
  });

  const startTutorial = useStable(() => setTutorialStep(0));
  const endTutorial = useStable(() => setTutorialStep(null));
  const noteCommandRun = useStable((id: string) => {
    const steps = tutorial.current;
    setTutorialStep((step) => (step !== null && step < steps.length && steps[step].command === id ? step + 1 : step));
  });

  // ---- core events ----

  const applyThreadsChanged = useStable((all: boolean, ids: number[]) => {
    detailCache.invalidate(all ? null : ids);
    rerender();
    setChangeCount((n) => n + 1);
    const keep = searchModel ? null : slots.listCacheKey(view, scope);
    for (const key of [...models.current.keys()]) if (key !== keep) models.current.delete(key);
    if (keep) models.current.get(keep)?.refresh();
    reloadAccounts().then((accs) => {
      if (accs.length > 0) setAppState((s) => (s === 'first' ? 'ready' : s));
    }, () => {});
  });

  useEffect(() => {
    const handler = createCoreEventHandler({
      applyThreadsChanged,
      sendSent: (id) => pendingSends.current.delete(id),
      sendFailed: (id) => {
        // Only a send started in this page reopens its composer.
        if (!pendingSends.current.has(id)) return;
        const init = pendingSends.current.get(id);
        pendingSends.current.delete(id);
        setComposerInit(init);
      },
      sendUncertain: (id) => pendingSends.current.delete(id),
      showToast: (text) => showToast({ text }),
      showError,
      refreshSyncStatus,
      reloadPage: () => window.location.reload(),
      accounts: () => accountsRef.current,
      logActivity,
      mergeProgress: () => {},
      reloadLabels: () => ipc.listLabels().then((ls) => setLabels(ls.filter((l) => l.kind === 'user')), () => {}),
    });
    let unsubscribe: (() => void) | null = null;
    let gone = false;
    listenCoreEvents(handler.handle).then((u) => {
      if (gone) u();
      else unsubscribe = u;
    }, () => {});
    return () => {
      gone = true;
      unsubscribe?.();
      handler.dispose();
    };
  }, []);

  const accountsRef = useRef(accounts);
  accountsRef.current = accounts;

  // ---- start-up ----

  useEffect(() => {
    reloadAccounts().then(
      (accs) => setAppState(accs.length > 0 ? 'ready' : 'first'),
      (e) => {
        setFirstError(`Mail did not load: ${errorText(e)}. Restart the app.`);
        setAppState('first');
      },
    );
    ipc.getSetting('accounts.default').then((v) => setDefaultAccount(typeof v === 'number' ? v : null), () => {});
    ipc.getSettings([...SETTINGS_KEYS]).then((vals) => setSettings(readSettings(vals)), () => {});
    ipc.getSetting('keymap').then((v) => {
      try {
        setKeymapOverrides(slots.applyStoredKeymap(v));
      } catch {
        showError(`Your changed keys clash with each other. The default keys are in use. Press ${keyText('settings')} to change them.`);
      }
    }, () => {});
    refreshSyncStatus();
    const poll = setInterval(refreshSyncStatus, SYNC_POLL_MS);
    return () => clearInterval(poll);
  }, []);

  useEffect(() => {
    if (appState !== 'loading') ipc.appReady();
  }, [appState]);

  useLayoutEffect(() => {
    applyReading(document, settings.readingFont, settings.readingSize);
  }, [settings.readingFont, settings.readingSize]);

  // The scope falls back to every account when its account is gone.
  useEffect(() => {
    if (scope !== null && !accounts.some((a) => a.id === scope)) setScopeState(null);
  }, [accounts, scope]);

  // Split counts: one thread_counts call per change of splits, scope or mail.
  useEffect(() => {
    if (appState !== 'ready' || splits.length === 0) return;
    let current = true;
    ipc.threadCounts(splits.map((s) => ({ kind: 'split', id: s.id }) as View), scope).then((counts) => {
      if (!current) return;
      setSplitCounts(new Map(splits.map((s, i) => [s.id, counts[i]?.total ?? 0])));
    }, () => {});
    return () => {
      current = false;
    };
  }, [appState, splits, scope, changeCount]);

  // Focus follows the remembered thread of the current model; select-all takes rows loaded later.
  useEffect(() => {
    const model = currentModel;
    const place = () => {
      const id = focusedIdByModel.current.get(model);
      const at = id === undefined ? -1 : model.indexOf(id);
      setFocusState((f) => (at >= 0 ? at : Math.max(Math.min(f, model.count() - 1), 0)));
      if (allSelectedModel.current === model) setSelectionState(new Set(model.rows.map((r) => r.id)));
      rerender();
    };
    place();
    return model.subscribe(place);
  }, [currentModel]);

  const focusedThread = currentModel.rows[focus] ?? null;

  useEffect(() => {
    if (focusedThread) focusedIdByModel.current.set(currentModel, focusedThread.id);
  }, [focusedThread?.id, currentModel]);

  // Load the focused thread, then its neighbours a moment later.
  const focusedEntry = focusedThread ? detailCache.peek(focusedThread.id) : undefined;
  useEffect(() => {
    if (!focusedThread) return;
    if (!detailCache.peek(focusedThread.id)) detailCache.load(focusedThread.id).catch(() => {});
    const model = currentModel;
    const at = focus;
    const t = setTimeout(() => {
      for (const i of [at + 1, at - 1]) {
        const row = model.rows[i];
        if (row && !row.bodyPending) detailCache.load(row.id).catch(() => {});
      }
    }, PREFETCH_MS);
    return () => clearTimeout(t);
  }, [focusedThread?.id, focusedEntry === undefined]);

  // Another message picked in the thread stays in view while the thread reloads.
  useEffect(() => setBodyOverride(null), [focusedThread?.id]);

  // A thread that reloads (marked read, changed by sync) goes on showing its last detail until the
  // new one arrives, so that the pane does not blank out in between.
  const lastDetail = useRef<ThreadDetail | null>(null);
  if (focusedEntry?.value) lastDetail.current = focusedEntry.value;
  const stale = lastDetail.current;
  const detailShown =
    focusedEntry?.value ??
    (focusedEntry?.error === undefined && stale && stale.thread.id === focusedThread?.id ? stale : null);
  const bodyShown =
    detailShown && bodyOverride && detailShown.messages.some((m) => m.id === bodyOverride.messageId)
      ? bodyOverride
      : detailShown?.body ?? null;

  // "Why here", only in split views.
  useEffect(() => {
    if (view.kind !== 'split' || search || !bodyShown) return;
    if (explanation?.messageId === bodyShown.messageId) return;
    const id = bodyShown.messageId;
    const t = setTimeout(() => {
      ipc.explainTriage(id).then((text) => setExplanation({ messageId: id, text }), () => {});
    }, EXPLAIN_MS);
    return () => clearTimeout(t);
  }, [bodyShown?.messageId, view, search]);

  // The last tutorial step closes on its own.
  useEffect(() => {
    if (tutorialStep === null || tutorialStep < tutorial.current.length) return;
    const t = setTimeout(() => setTutorialStep(null), TUTORIAL_END_MS);
    return () => clearTimeout(t);
  }, [tutorialStep]);

  // Command-hold key caps, while the page is ready and no overlay is open.
  useEffect(() => {
    if (appState !== 'ready' || overlay) return;
    const tracker = createKeyCapTracker(setCaps, (fn, ms) => setTimeout(fn, ms), (h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    const down = (e: KeyboardEvent) => tracker.keyDown(e.key, e.repeat, isTypingTarget(e.target), isDigitChord(e));
    const up = (e: KeyboardEvent) => tracker.keyUp(e.key);
    // A mouse press ends the hold too: Ctrl held for a click selects rows, and must not dim the window.
    const cancel = () => tracker.cancel();
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    window.addEventListener('blur', cancel);
    window.addEventListener('mousedown', cancel, true);
    return () => {
      tracker.cancel();
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      window.removeEventListener('blur', cancel);
      window.removeEventListener('mousedown', cancel, true);
    };
  }, [appState, overlay !== null]);

  // ---- first run ----

  const trySample = useStable(async () => {
    try {
      await ipc.setSetting('sampleMail', true);
      const accs = await reloadAccounts();
      if (accs.length > 0) {
        setAppState('ready');
        setTutorialStep(0);
      } else {
        setFirstError('Sample mail is loading. It appears here in a moment.');
      }
    } catch (e) {
      setFirstError(`Sample mail did not load: ${errorText(e)}. Restart the app.`);
    }
  });

  const signInFromFirstRun = useStable(() => {
    ipc.beginSignIn()
      .then((url) => openUrl(url))
      .catch((e) => setFirstError(`Sign-in did not start: ${errorText(e)}`));
  });

  // ---- the root's offer to the plugged-in pieces ----

  const root: RootApi = {
    appState, accounts, splits, labels, view, scope, defaultAccount, search, setSearch, splitCounts,
    focus, setFocus, opened, setOpened, selection, setSelection, toggleSelect, rangeSelect, selectAll,
    overlay, openOverlay, closeOverlay, composerInit, setComposerInit, pendingSends: pendingSends.current, settings, changeSettings,
    keymapOverrides, setKeymapOverrides, syncStatus, modelReady, uncertainDrafts, currentModel, modelFor,
    focusedThread, detailCache, detailShown, bodyShown, setBodyOverride, activity, tutorialStep, startTutorial,
    endTutorial, noteCommandRun, goToView, setScope, reloadAccounts, refreshSyncStatus, saveDefaultAccount,
    startSignIn, confirmRemoveAccount, showToast, showError, logActivity, focusList, focusPane,
  };
  // Worked out when the window changes, so that the list does not render again on every change.
  const bodySince = useMemo(() => (settings.bodyDays === 0 ? 0 : Date.now() - settings.bodyDays * DAY_MS), [settings.bodyDays]);
  const rootRef = useRef(root);
  rootRef.current = root;
  slots.useCommands(root);

  // The tutorial asks only for keys that do something yet.
  tutorial.current = useMemo(
    () => (appState === 'ready' ? tutorialSteps((id) => slots.commandWorks(root, id)) : []),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [appState],
  );

  // After each change the focus goes where it was asked to; focus that was lost (on the body, or on
  // an element that the change hid) comes back to the composer, the open thread or the list. Only a
  // change that may hide the focused element asks whether it is still shown, so that moving through
  // the list forces no layout here.
  const shownKey = `${opened}|${composerInit !== null}|${overlay?.serial ?? ''}|${focusAsks}`;
  const lastShownKey = useRef('');
  useLayoutEffect(() => {
    if (appState !== 'ready' || overlay) return;
    const want = focusWanted.current;
    const active = document.activeElement;
    const changed = shownKey !== lastShownKey.current;
    lastShownKey.current = shownKey;
    const lost = !active || active === document.body || !active.isConnected || (changed && !isShown(active));
    if (!want && !lost) return;
    focusWanted.current = null;
    const text = composerInit !== null ? document.querySelector<HTMLElement>('.compose textarea') : null;
    const surface = opened ? paneRef.current : listElement();
    for (const el of [want === 'list' ? listElement() : want === 'pane' ? paneRef.current : null, text, surface]) {
      el?.focus({ preventScroll: true });
      if (el && document.activeElement === el) break;
    }
  });

  // A press on something that takes no focus (the header, a gap) leaves it on the body.
  useEffect(() => {
    if (appState !== 'ready') return;
    const onFocusOut = () => setTimeout(() => {
      if (document.activeElement === document.body) askFocus();
    }, 0);
    document.addEventListener('focusout', onFocusOut);
    return () => document.removeEventListener('focusout', onFocusOut);
  }, [appState]);

  /**
   * Tab and Shift+Tab go through the buttons of the open thread and of the tutorial strip; past
   * the last one (and before the list or the pane) they are left to the split commands. Answers
   * whether the focus moved.
   */
  const tabThrough = useStable((back: boolean): boolean => {
    const order = [opened ? paneRef.current : listElement(), ...(opened ? tabbables(paneRef.current) : []),
      ...tabbables(document.querySelector('.tutor'))].filter((el): el is HTMLElement => el !== null);
    const next = nextControl(order, document.activeElement, back);
    next?.focus({ preventScroll: true });
    return next !== null;
  });
  const onAppKeyDown = (e: ReactKeyboardEvent) => {
    const key = keyFromEvent(e.nativeEvent);
    if (key !== 'Tab' && key !== 'Shift+Tab') return;
    if (composerInit !== null || isTypingTarget(e.target)) return;
    if (tabThrough(key === 'Shift+Tab')) e.preventDefault();
  };

  if (appState === 'loading') return <div className="blank" />;
  if (appState === 'first') {
    return <FirstRunScreen error={firstError} onSignIn={signInFromFirstRun} onSample={trySample} />;
  }

  const title = viewTitle(view, !!search, splits, labels);
  const status = statusLine(accounts, scope, selection.size, syncText);
  const viewTool = view.kind === 'split' ? 'inbox' : view.kind;
  const run = (id: string, t: number) => slots.runCommand(rootRef.current, id, t);
  const entryError = focusedEntry?.error;
  const hints = accountHints(accounts);
  const ThreadList = slots.ThreadList;
  const ReadingPane = slots.ReadingPane;
  const Overlays = slots.Overlays;
  const Footer = slots.Footer;
  const groups = slots.railGroups();

  // Clicks on the rail and the tabs leave the keyboard focus where it is (in the list, mostly).
  const keepFocus = (e: ReactMouseEvent) => e.preventDefault();
  const capOfTab = (i: number) => displayKey(`Mod+${i + 1}`);
  const selectSplit = (id: string) => goToView({ kind: 'split', id });

  const railButton = (c: { id: string; title: string; icon: string }) => {
    const key = slots.keyHint(c.id);
    const cap = slots.capKey(c.id);
    return (
      <button
        key={c.id}
        type="button"
        className="tool"
        tabIndex={-1}
        aria-label={c.title}
        title={key ? `${c.title}  ${key}` : c.title}
        aria-current={!search && viewTool === c.id.replace(/^go-/, '') ? 'page' : undefined}
        onMouseDown={keepFocus}
        onClick={(e) => run(c.id, e.timeStamp)}
      >
        <Icon name={c.icon} />
        {cap ? <kbd className="cap">{cap}</kbd> : null}
      </button>
    );
  };

  return (
    <>
      <div className={`app${overlay ? ' dim' : ''}${caps ? ' cmd' : ''}`} aria-hidden={overlay ? true : undefined}
        inert={overlay ? true : undefined} onKeyDown={onAppKeyDown}>
        <nav className="rail" aria-label="Views and tools">
          {groups.map((g, i) => (
            <div key={i} className={`seg${i === groups.length - 1 ? ' end' : ''}`}>{g.map(railButton)}</div>
          ))}
        </nav>
        <header className="top">
          <div className="bar">
            <span className="app-name">Vorlane</span>
            <span className="status">{status}</span>
            <button type="button" className="tool" tabIndex={-1} aria-label="New message" onMouseDown={keepFocus}
              onClick={(e) => run('compose', e.timeStamp)}>
              <Icon name="pen" />
            </button>
          </div>
          <div className="nav">
            <SplitTabs
              splits={splits}
              counts={splitCounts}
              selected={!search && view.kind === 'split' ? view.id : null}
              cap={capOfTab}
              onSelect={selectSplit}
            />
            {view.kind !== 'split' ? <span className="view-title">{title}.</span> : null}
          </div>
        </header>
        <main className={`panes${opened || composerInit ? ' opened' : ''}`} ref={listHost}>
          <h1 className="vh">{title}</h1>
          <ThreadList
            model={currentModel}
            focus={focus}
            selection={selection}
            marks={(search as { marks?: Map<number, string> } | null)?.marks ?? new Map()}
            hints={scope === null ? hints : new Map()}
            compact={settings.density === 'compact'}
            grouped={!search}
            label={`${title} threads`}
            bodySince={bodySince}
            onFocusRow={(i) => {
              setFocusState(i);
              focusList();
            }}
            onSelectRow={(i, extend) => {
              const row = currentModel.rows[i];
              if (extend) rangeSelect(i);
              else if (row) toggleSelect(row.id);
              setFocusState(i);
              focusList();
            }}
            onOpenRow={(i) => {
              setFocusState(i);
              setTimeout(() => run('open', performance.now()), 0);
            }}
          />
          <section className="pane" tabIndex={-1} aria-label="Reading view" ref={(el) => { paneRef.current = el; }}>
            <ReadingPane
              detail={detailShown}
              body={bodyShown}
              why={explanation && bodyShown && explanation.messageId === bodyShown.messageId && view.kind === 'split' && !search ? `Why here: ${explanation.text}` : null}
              error={entryError !== undefined ? `The thread did not load: ${entryError}. Press ${keyText('next')} then ${keyText('prev')} to try again.` : null}
              paneRef={paneRef}
              reading={{ font: settings.readingFont, size: settings.readingSize }}
              onShowMessage={(id) =>
                ipc.getMessageBody(id).then(setBodyOverride, (e) => showError(`The message did not load: ${errorText(e)}. Click it again.`))
              }
              onOpenAttachment={(messageId, a) => {
                showToast({ text: `Opening ${a.filename}.` });
                ipc.openAttachment(messageId, a.id).catch((e) =>
                  showError(`${a.filename} did not open: ${errorText(e)}. Click it to try again.`),
                );
              }}
            />
          </section>
        </main>
        {settings.hints ? <Footer root={root} /> : null}
      </div>
      <Overlays root={root} />
      {tutorialStep !== null && !overlay ? (
        <KeyTutorial steps={tutorial.current} step={tutorialStep} keyOf={keyText} onSkip={endTutorial} onTab={tabThrough} />
      ) : null}
      <ToastHost toast={toast} />
    </>
  );
}
