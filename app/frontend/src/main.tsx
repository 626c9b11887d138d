import '@fontsource/quicksand/300.css';
import '@fontsource/quicksand/400.css';
import '@fontsource/quicksand/500.css';
import '@fontsource/quicksand/600.css';
import '@fontsource/quicksand/700.css';
import './styles/app.css';

import { createRoot } from 'react-dom/client';
import { App } from './App';
import { loadApiBaseUrl } from './servers/flags';
import { startUsageEvents } from './usage/usageEvents';

startUsageEvents();
loadApiBaseUrl();

const root = document.getElementById('root');
if (root) createRoot(root).render(<App />);
