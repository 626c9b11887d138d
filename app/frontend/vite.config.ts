import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import { landDotsModule, worldModule } from './scripts/mapData.ts';

const here = dirname(fileURLToPath(import.meta.url));

// The website's address when the program cannot tell one: the product's
// main domain from the deployment file the build uses.
function firstBaseDomain(): string {
  const file = process.env.CORVANE_DEPLOYMENT_FILE ?? resolve(here, '../../corvane-core/deployment/deployment.json');
  const doc = JSON.parse(readFileSync(file, 'utf8')) as { own_base_domains?: unknown[] };
  const domain = doc.own_base_domains?.[0];
  if (typeof domain !== 'string' || !/^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$/i.test(domain)) {
    throw new Error(`${file}: own_base_domains[0] is not a domain name`);
  }
  return domain;
}

// The globe's map modules, generated from the npm packages at build time
// and loaded by the page on first need.
export function globeMapData(): Plugin {
  const modules: Record<string, () => string> = {
    'corvane:globe/land-dots': () => landDotsModule(),
    'corvane:globe/world': () => worldModule(),
  };
  return {
    name: 'corvane-globe-map-data',
    resolveId: (id) => (Object.hasOwn(modules, id) ? `\0${id}` : null),
    load: (id) => (id.startsWith('\0') && Object.hasOwn(modules, id.slice(1)) ? modules[id.slice(1)]() : null),
  };
}

export default defineConfig({
  base: '/',
  plugins: [globeMapData()],
  define: {
    __CORVANE_WEBSITE_URL__: JSON.stringify(`https://${firstBaseDomain()}`),
    // The API's first built-in address, as the program's own list starts.
    __CORVANE_API_BASE_URL__: JSON.stringify(`https://api.${firstBaseDomain()}`),
  },
  build: {
    outDir: process.env.CORVANE_FRONTEND_DIST ?? resolve(here, 'dist'),
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    sourcemap: false,
    rollupOptions: {
      onwarn(warning, warn) {
        // The router marks its modules for server components, which this
        // single-page bundle does not use.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
});
