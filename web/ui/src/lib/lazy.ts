// Pages are separate chunks. When one cannot be loaded (the server now has a
// newer build than this page knows), the failure is raised as an unhandled
// rejection named ChunkLoadError, which the desktop shell answers with one
// reload, and the page shows a recovery notice meanwhile.

import type { ComponentType } from 'preact';

export class ChunkLoadError extends Error {
  constructor(cause: unknown) {
    super(`ChunkLoadError: ${cause instanceof Error ? cause.message : String(cause)}`);
    this.name = 'ChunkLoadError';
  }
}

export function loadChunk<T>(loader: () => Promise<T>): () => Promise<T> {
  return () =>
    loader().catch((cause: unknown) => {
      const error = new ChunkLoadError(cause);
      // Left unhandled on purpose: the shell listens for it.
      void Promise.reject(error);
      throw error;
    });
}

export type PageModule = { default: ComponentType<any> };
