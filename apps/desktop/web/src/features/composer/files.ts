// Files attached from the system's chooser or dropped on the composer.
import type { AttachmentUpload } from '../../shared/ipc/types';

/** An upload from a file's name, type, size and its content read as a data: URL. */
export function uploadOf(file: { name: string; type: string; size: number }, dataUrl: string): AttachmentUpload {
  const comma = dataUrl.indexOf(',');
  return {
    filename: file.name,
    mimeType: file.type || 'application/octet-stream',
    size: file.size,
    contentBase64: comma < 0 ? '' : dataUrl.slice(comma + 1),
  };
}

/** "12 KB": whole kilobytes, at least 1. */
export const sizeText = (bytes: number): string => `${Math.max(1, Math.round(bytes / 1024))} KB`;

function readFile(file: File): Promise<AttachmentUpload> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(uploadOf(file, typeof r.result === 'string' ? r.result : ''));
    r.onerror = () => reject(r.error?.message ?? 'the file could not be read');
    r.readAsDataURL(file);
  });
}

/** Every file read in full; one that cannot be read fails them all. */
export const readFiles = (files: readonly File[]): Promise<AttachmentUpload[]> => Promise.all(files.map(readFile));
