// The shell as the window tests drive it: the tests' own page and a few commands that exercise the frame.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "commands.h"
#include "context/ctx.h"
#include "drop.h"
#include "lifecycle.h"
#include "profile.h"
#include "shell.h"
#include "windows.h"

using namespace vorlane;
using namespace vorlane::desktop;

int main(int argc, char** argv) {
  Commands table = commands();
  table.push_back(command<Shell>("echo", {"value"}, [](Shell&, json value) -> Result<json> { return value; }));
  table.push_back(command<Shell>("fail", {"threadId"}, [](Shell&, std::int64_t id) -> Status {
    return fail(Error::not_found("thread " + std::to_string(id)));
  }));
  table.push_back(command<Shell>("crash", {}, [](Shell&) -> Status { throw std::runtime_error("boom"); }));
  table.push_back(command<Shell>("slow", {"ms"}, [](Shell&, std::uint32_t ms) -> Result<std::uint32_t> {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ms;
  }));
  // Publishes `count` events on the active core ("test 0", "test 1", ..., told apart from the demo's own);
  // the shell's forwarder carries them to the page.
  table.push_back(command<Shell>("emit_events", {"count"}, [](Core core, std::uint32_t n) -> Status {
    for (std::uint32_t i = 0; i < n; ++i) core.ctx()->emit(CoreEvent::error("test " + std::to_string(i)));
    return {};
  }));
  // Gives the active core a background thread that takes `ms` to stop.
  table.push_back(command<Shell>("hold_shutdown", {"ms"}, [](Core core, std::uint32_t ms) -> Status {
    core.ctx()->handles()->emplace_back([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    return {};
  }));
  // Hands a text/uri-list to what the main view's drop handler calls with a drop that names files.
  table.push_back(command<Shell>("drop_uri_list", {"uriList"}, [](Shell&, std::string list) -> Status {
    drop_uri_list(std::move(list));
    return {};
  }));
  // Who asked for each reveal of main, in order (see reveals()).
  table.push_back(command<Shell>("reveals", {}, [](Shell&) -> Result<json> { return json(reveals()); }));
  // With VL_TEST_SETUP_GATE set, the profile opens only once that file exists: a test holds the start there.
  auto gated = [](App& app) {
    if (const char* gate = std::getenv("VL_TEST_SETUP_GATE"))
      while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return open(app);
  };
  return run(argc, argv, gated, std::move(table));
}
