/*
 * Holds the page-side script as one template and fills in the token and the renderer's name. In
 * the page, calls go out through `send`, which posts [token, kind, name, body] and unwraps the
 * answer; events come in through `__VL_SHELL_EMIT__`, which hands the payload to the listeners
 * registered for that event's name. A plain click on a link that asks for a new window becomes an
 * `open` message instead of a navigation.
 */
#include "shim.h"

#include "frame.h"

namespace vorlane::desktop {

namespace {
// window.__VL_SHELL__: call, listen, openUrl, startDrag. Answers arrive as one JSON envelope text,
// {"ok":true,"v":...} or {"ok":false,"e":"text"}, so that a rejection is the plain error string.
constexpr std::string_view kShim = R"JS((() => {
  if (location.protocol !== 'vorlane:' || location.host !== 'app' || window.top !== window) return;
  const handler = window.webkit.messageHandlers.vorlane;
  const token = '@TOKEN@';
  const send = (kind, name, body) =>
    handler.postMessage([token, kind, name, body]).then((text) => {
      const r = JSON.parse(text);
      if (r.ok) return r.v;
      throw r.e;
    });
  const listeners = new Map();
  let nextId = 1;
  const shell = Object.freeze({
    call: (name, args) => send('call', String(name), JSON.stringify(args === undefined ? {} : args)),
    listen: (event, fn) => {
      const id = nextId++;
      listeners.set(id, { event: String(event), fn });
      return Promise.resolve(() => { listeners.delete(id); });
    },
    openUrl: (url) => send('open', '', String(url)).then(() => undefined),
    startDrag: () => { handler.postMessage([token, 'drag', '', '']).catch(() => {}); },
    glRenderer: @RENDERER@,
  });
  Object.defineProperty(window, '__VL_SHELL__', { value: shell, enumerable: false });
  // The shell delivers events by calling this, in the order they were published.
  Object.defineProperty(window, '__VL_SHELL_EMIT__', {
    value: (event, payload) => {
      for (const l of [...listeners.values()]) {
        if (l.event !== event) continue;
        try { l.fn(payload); } catch (e) { console.error(e); }
      }
    },
  });
  const allowed = (href) => /^(https?:\/\/|mailto:|tel:)/i.test(href);
  const onClick = (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a) return;
    const base = document.querySelector('base[target]');
    const target = a.getAttribute('target') || (base ? base.getAttribute('target') : '');
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    if (!allowed(a.href)) return;
    e.preventDefault();
    shell.openUrl(a.href).catch(() => {});
  };
  window.addEventListener('click', onClick);
})();
)JS";
}  // namespace

std::string shim_source(std::string_view token, std::string_view gl_renderer) {
  std::string s(kShim);
  static constexpr std::string_view kToken = "@TOKEN@";
  // The token lands between the script's single quotes without escaping, so it has to be text with
  // no quote, backslash or line break, such as hex digits.
  s.replace(s.find(kToken), kToken.size(), token);
  static constexpr std::string_view kRenderer = "@RENDERER@";
  // The renderer's placeholder stands without quotes because json_string supplies them: the
  // default empty view becomes "" in the script, not a gap after `glRenderer:`.
  s.replace(s.find(kRenderer), kRenderer.size(), json_string(gl_renderer));
  return s;
}

}  // namespace vorlane::desktop
