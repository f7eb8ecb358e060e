// Chromium headless through playwright-core, with the flags every run here gives it; `testFlags`
// adds the test-only ones that allow loopback candidates and grant a fake camera without asking.
import { createRequire } from 'node:module';
import path from 'node:path';

export function launchChromium({ toolsDir, executablePath = '/usr/bin/chromium', testFlags = true }) {
  const require = createRequire(path.join(path.resolve(toolsDir), 'package.json'));
  const { chromium } = require('playwright-core');
  const args = [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    ...(testFlags ? ['--allow-loopback-in-peer-connection',
                     '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] : []),
  ];
  // A fresh temporary profile per launch.
  return chromium.launch({ executablePath, headless: true, args });
}
