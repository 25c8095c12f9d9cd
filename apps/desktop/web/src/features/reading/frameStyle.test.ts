import { describe, expect, it } from 'vitest';
import { buildReadingStyle } from './frameStyle';

describe('reading settings', () => {
  it('embeds the font files of a font that has them, and none otherwise', async () => {
    const load = async (url: string) => `data:font/woff2;base64,${url.length}`;
    const hyper = await buildReadingStyle({ font: 'hyperlegible', size: 18 }, load);
    expect(hyper.match(/@font-face/g)).toHaveLength(2);
    expect(hyper).toContain('font-weight:700;src:url("data:font/woff2');
    expect(hyper).toContain('.vl-plain{font-weight:400;font-size:18px;line-height:1.5;font-family:"VL Read", -apple-system');
    for (const font of ['system', 'serif'] as const) {
      const css = await buildReadingStyle({ font, size: 15 }, () => Promise.reject(new Error('no fetch')));
      expect(css).not.toContain('@font-face');
      expect(css).toMatch(/font-size:15px.*\.vl-plain \.vl-col\{max-width:65ch\}$/);
    }
    await expect(buildReadingStyle({ font: 'onest', size: 16 }, () => Promise.reject(new Error('csp'))))
      .rejects.toThrow('csp');
  });
});
