// Runs inside a sandboxed frame of the tests' page: tries to reach the shell and reports to the page.
(async () => {
  const report = (what, outcome) => parent.postMessage({ what, outcome }, '*');
  try {
    report('bridge', typeof parent.__VL_SHELL__);
  } catch (e) {
    report('bridge', 'blocked');
  }
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorlane;
    if (!h) return report('handler', 'absent');
    const text = await h.postMessage(['', 'call', 'echo', '{"value":1}']);
    report('handler', text);
  } catch (e) {
    report('handler', 'rejected: ' + e);
  }
})();
