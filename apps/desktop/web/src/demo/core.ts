// The in-page core that answers the page's commands outside the desktop shell, from generated
// sample mail plus the user's changes held in memory; settings live in local storage. Each module
// beside this file answers the commands of the core module it imitates, over one shared Mailbox.
import { actionCommands } from './actions';
import { DemoEventBus } from './bus';
import { type ChosenFiles, chooseFiles, composeCommands } from './compose';
import { ScriptedGmail, gmailStepFromUrl } from './gmail';
import { latencyCommands } from './latency';
import { type Args, type Commands, Mailbox } from './mailbox';
import { searchCommands } from './search';
import { storeCommands } from './store';
import { syncCommands } from './sync';
import { triageCommands } from './triage';

export const MAX_THREADS = 1_000_000;

/** The number of sample threads the page URL asks for (`?threads=N`), else 2000. */
export function threadsFromUrl(search?: string): number {
  let raw: string | null = null;
  try {
    const s = search ?? (typeof location !== 'undefined' ? location.search : '');
    raw = new URLSearchParams(s).get('threads');
  } catch {
    raw = null;
  }
  const n = raw === null || raw.trim() === '' ? NaN : Number(raw);
  if (!(n > 0)) return 2000;
  return Math.min(Math.floor(n), MAX_THREADS) || 2000;
}

export class DemoCore {
  readonly size: number;
  readonly bus: DemoEventBus;
  /** tallies[account - 1][split index]: generated threads per sample account and built-in split. */
  readonly tallies: number[][];
  private handlers: Commands;
  private mailbox: Mailbox;

  /** `gmailStep`: the step in ms of a scripted Gmail account's first sync, or null for none. */
  constructor(size: number = threadsFromUrl(), bus: DemoEventBus = new DemoEventBus(), gmailStep: number | null = gmailStepFromUrl()) {
    const mailbox = new Mailbox(size, bus);
    const gmail = gmailStep === null ? null : new ScriptedGmail(gmailStep, (e) => bus.emit(e));
    this.size = size;
    this.bus = bus;
    this.tallies = mailbox.tallies;
    this.mailbox = mailbox;
    this.handlers = {
      ...storeCommands(mailbox),
      ...searchCommands(mailbox),
      ...actionCommands(mailbox),
      ...composeCommands(mailbox),
      ...triageCommands(mailbox),
      ...syncCommands(mailbox, gmail),
      ...latencyCommands(),
    };
  }

  // eslint-disable-next-line @typescript-eslint/no-explicit-any -- callers read the JSON of the command's result
  call(name: string, args?: Args | null): Promise<any> {
    const h = this.handlers[name];
    if (!h) return Promise.reject(`not implemented yet: ${name}`);
    try {
      return Promise.resolve(h(args ?? {}));
    } catch (e) {
      return Promise.reject(typeof e === 'string' ? e : String(e));
    }
  }

  /** Handles for files the user gave the page, which `attach_file` takes as the shell's. */
  choose(files: readonly { name: string; size: number }[]): ChosenFiles {
    return chooseFiles(this.mailbox, files);
  }

  /** Names of the commands this core answers. */
  commandNames(): string[] {
    return Object.keys(this.handlers);
  }
}
