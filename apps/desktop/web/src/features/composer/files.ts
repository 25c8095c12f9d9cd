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

const isUpload = (f: unknown): f is { filename: string; mimeType?: unknown; size: number; contentBase64: string } => {
  if (typeof f !== 'object' || f === null) return false;
  const o = f as Record<string, unknown>;
  return typeof o.filename === 'string' && typeof o.contentBase64 === 'string'
    && typeof o.size === 'number' && Number.isFinite(o.size) && o.size >= 0;
};

/**
 * The uploads of files the desktop shell read when they were dropped, or the error it reported:
 * all of them or none, like files picked.
 */
export function uploadsOfDrop(drop: unknown): { uploads: AttachmentUpload[] } | { error: string } {
  const d = (typeof drop === 'object' && drop !== null ? drop : {}) as Record<string, unknown>;
  if (typeof d.error === 'string' && d.error !== '') return { error: d.error };
  const files = Array.isArray(d.files) ? d.files : null;
  if (!files || !files.every(isUpload)) return { error: 'the dropped files came without their contents' };
  return {
    uploads: files.map((f) => ({
      filename: f.filename,
      mimeType: typeof f.mimeType === 'string' && f.mimeType !== '' ? f.mimeType : 'application/octet-stream',
      size: f.size,
      contentBase64: f.contentBase64,
    })),
  };
}
