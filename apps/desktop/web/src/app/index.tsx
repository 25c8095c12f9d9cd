// The page's composition: its features installed, its root mounted.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { installPageFeatures } from './features';

export function mountPage(container: HTMLElement): void {
  installPageFeatures();
  createRoot(container).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
