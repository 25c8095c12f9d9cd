// "Keys.": every command with its current keys.

import { SheetFrame } from '../../shared/ui/SheetFrame';
import { CommandRegistry, displayKey } from '../../shared/commands/registry';

const isSplit = (id: string) => /^split-[1-9]$/.test(id);

export function splitKeysText(): string {
  const firsts = CommandRegistry.filter(c => isSplit(c.id)).map(c => c.keys[0]);
  return firsts.every((k, i) => k === String(i + 1)) ? '1–9' : firsts.map(displayKey).join(' ');
}

export function KeysSheet({ onClose }: { onClose(): void }) {
  return (
    <SheetFrame title="Keys." onClose={onClose}>
      <div className="grid2">
        {CommandRegistry.filter(c => !isSplit(c.id)).map(c => (
          <div className="line" key={c.id}>
            <span>{c.title}</span>
            <kbd>{c.keys.map(displayKey).join('  ')}</kbd>
          </div>
        ))}
        <div className="line">
          <span>Go to split 1 to 9</span>
          <kbd>{splitKeysText()}</kbd>
        </div>
      </div>
    </SheetFrame>
  );
}
