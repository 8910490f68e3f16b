// The built module as the service sees it: one exported function, loadable
// with dlopen, registering through the test host.
#include "testHost.h"

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <sstream>

namespace pttest {
namespace {

// the entries the toolchain adds to every shared object
bool IsToolchainEntry(const std::string &name) {
  return name == "_init" || name == "_fini";
}

// nm -D prints the dynamic symbol table, the names that dlsym can find, and --defined-only leaves
// out what the module imports. A function missing from the module's hidden set shows up here by
// name.
TEST(Module, ExportsOnlyToolsOnLoad) {
  std::string command = std::string(PT_NM) + " -D --defined-only '" PT_MODULE_PATH "'";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    out.append(buf, n);
  }
  // Checking nm's own exit status reports a failed run with its command, rather than as a puzzling
  // empty export list.
  ASSERT_EQ(pclose(pipe), 0) << command;

  std::set<std::string> functions;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A symbol line has three fields, as in "0000000000001139 T ToolsOnLoad". Blank lines and
    // lines with fewer fields are passed over.
    if (!(fields >> address >> type >> name)) {
      continue;
    }
    // text symbols: global, weak and indirect functions
    if ((type == "T" || type == "W" || type == "i") && !IsToolchainEntry(name)) {
      functions.insert(name);
    }
  }
  EXPECT_EQ(functions, std::set<std::string>{"ToolsOnLoad"}) << out;
}

class ModuleHandle {
public:
  // RTLD_NOW resolves all function references at once, so an unresolved symbol fails the load here
  // and not at the first call. RTLD_LOCAL keeps the module's names out of the lookup for other
  // libraries.
  ModuleHandle() : handle_(dlopen(PT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~ModuleHandle() {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }
  void *get() const { return handle_; }

private:
  void *handle_;
};

TEST(Module, LoadsThroughTheTestHost) {
  ModuleHandle module; // outlives the host, which shuts the module down
  ASSERT_NE(module.get(), nullptr) << dlerror();
  auto onLoad = reinterpret_cast<ToolsOnLoadFunc>(dlsym(module.get(), TOOLS_ON_LOAD_SYMBOL));
  ASSERT_NE(onLoad, nullptr) << dlerror();
  // Internal functions and data must stay hidden. The export test looks at functions, so the
  // lookup of gPluginData covers a variable.
  EXPECT_EQ(dlsym(module.get(), "InitPluginData"), nullptr);
  EXPECT_EQ(dlsym(module.get(), "gPluginData"), nullptr);

  // Locals are destroyed in reverse order, so the host goes first, while the module's handlers are
  // still mapped.
  TestHost host;
  PluginRegistration *reg = host.Load(LoadOptions{}, onLoad);
  ASSERT_NE(reg, nullptr);
  EXPECT_STREQ(reg->name, "pantrelUpgrade");
  EXPECT_NE(reg->privateData, nullptr);
  std::vector<std::string> commands;
  for (const RpcHandlerEntry &e : host.RpcEntries()) {
    commands.push_back(e.command);
    // The handlers get the plugin's state through this pointer, so it must be the one in the
    // registration.
    EXPECT_EQ(e.handlerData, reg->privateData);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"pantrelUpgrade.start", "pantrelUpgrade.cancel"}));
  std::vector<std::string> signals;
  for (const SignalHandlerEntry &e : host.SignalEntries()) {
    signals.push_back(e.signalName);
  }
  EXPECT_EQ(signals, (std::vector<std::string>{"tcs_shutdown", "tcs_capabilities",
                                               "tcs_conf_reload", "tcs_reset",
                                               "tcs_pantrel_state"}));
  EXPECT_EQ(TestHost::PluginLogCount("Entering InitPluginData.\n", G_LOG_LEVEL_DEBUG), 1u);

  // the module's command answers through the registration as the service calls it
  RpcReply reply = host.Rpc("pantrelUpgrade.start");
  EXPECT_TRUE(reply.replied);
  EXPECT_FALSE(reply.ok);

  host.EmitShutdown();
  EXPECT_EQ(TestHost::PluginLogCount("Entering PTUpgradeShutdown.\n", G_LOG_LEVEL_DEBUG), 1u);
}

TEST(Module, RefusesOutsideTheServiceContainer) {
  ModuleHandle module;
  ASSERT_NE(module.get(), nullptr) << dlerror();
  auto onLoad = reinterpret_cast<ToolsOnLoadFunc>(dlsym(module.get(), TOOLS_ON_LOAD_SYMBOL));
  ASSERT_NE(onLoad, nullptr);
  TestHost host;
  LoadOptions opts;
  opts.containerName = "brenuser";
  EXPECT_EQ(host.Load(opts, onLoad), nullptr);
  // The whole log is compared: the refusal must come before InitPluginData, which would add its
  // own "Entering" line.
  EXPECT_EQ(TestHost::PluginLog(), std::vector<std::string>{
                                       "Not running in brensvc daemon: container name='brenuser'.\n"});
}

} // namespace
} // namespace pttest
