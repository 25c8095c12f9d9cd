#pragma once
// A second process on the same store, killed with SIGKILL at the moment it reports: how tests leave work
// half done the way a crash does.
//
//   char said = support::kill_when_told(ctx, [&](int tell) {
//     auto other = Ctx::open(t.db_path, t.secrets, t.embedder);   // in the child
//     ...claim a row, or block inside a provider call after writing one byte to `tell`...
//   });
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "context/ctx.h"

namespace vorlane::support {

// Forks; the child runs `body` with a descriptor to write one byte to, then (if body returns) writes 'n'
// and waits. The parent reads that byte, kills and reaps the child, and answers the byte (0 when none came).
// No background checkpoint of `ctx` is inside SQLite while the process is copied.
inline char kill_when_told(Ctx& ctx, const std::function<void(int tell)>& body) {
  int ready[2];
  if (pipe(ready) != 0) return 0;
  auto no_checkpoint = ctx.hold_checkpoints();
  const pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    body(ready[1]);
    const char c = 'n';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  char c = 0;
  if (read(ready[0], &c, 1) != 1) c = 0;
  if (no_checkpoint.owns_lock()) no_checkpoint.unlock();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  return c;
}

}  // namespace vorlane::support
