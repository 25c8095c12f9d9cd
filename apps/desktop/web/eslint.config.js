// The page's lint, run by `npm test`: TypeScript's recommended rules, the rules of hooks, and which
// folder of src/ may import which.
//
//   shared/    the ipc transport, client, events and records; the stores; ui pieces; formatting.
//              Imports only shared/.
//   features/  one folder per feature. Imports shared/ and its own folder, never another feature:
//              features talk through shared/ stores, or app/ wires them together.
//   demo/      the in-page demo core and its transport. Imports only shared/.
//   app/       the composition: installs the features, lays out the window. Imports shared/ and
//              features/, never demo/.
//   main.tsx   chooses the transport (the shell's bridge or the demo) and mounts app/.
import { readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import importX, { createNodeResolver } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

const here = fileURLToPath(new URL('.', import.meta.url));
const features = readdirSync(new URL('./src/features', import.meta.url), { withFileTypes: true })
  .filter((d) => d.isDirectory()).map((d) => d.name);

const zones = [
  { target: './src/shared', from: ['./src/features', './src/app', './src/demo', './src/main.tsx'],
    message: 'shared/ imports only shared/.' },
  ...features.map((f) => ({
    target: `./src/features/${f}`, from: './src/features', except: [`./${f}`],
    message: 'A feature never imports another: share through a shared/ store, or wire them in app/.',
  })),
  { target: './src/features', from: ['./src/app', './src/demo', './src/main.tsx'],
    message: 'A feature imports only shared/ and its own folder.' },
  { target: './src/demo', from: ['./src/features', './src/app', './src/main.tsx'],
    message: 'demo/ imports only shared/.' },
  { target: './src/app', from: ['./src/demo', './src/main.tsx'],
    message: 'app/ never imports demo/: main.tsx chooses the transport.' },
];

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  {
    files: ['**/*.{ts,tsx,js,mjs}'],
    extends: [tseslint.configs.recommended],
    plugins: { 'import-x': importX, 'react-hooks': reactHooks },
    settings: {
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.mjs', '.json'] })],
      // The files whose imports the import rules follow (no-cycle reads none beyond these).
      'import-x/extensions': ['.ts', '.tsx', '.js', '.mjs'],
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'import-x/no-restricted-paths': ['error', { basePath: here, zones }],
      'import-x/no-cycle': 'error',
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true }],
    },
  },
  {
    // Browser tests hand functions to the page, where its globals are untyped.
    files: ['tests/e2e/**'],
    rules: { '@typescript-eslint/no-explicit-any': 'off' },
  },
);
