// The tests' page: never calls app_ready; gathers what sandboxed frames report.
window.frameReports = [];
window.addEventListener('message', (e) => window.frameReports.push(e.data));
