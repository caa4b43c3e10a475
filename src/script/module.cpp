// The scripts' module: its entry point, the one symbol it exports.
#include "script/module.h"

namespace kestrun::script {
namespace {

class ModuleScripts final : public Scripts {
 public:
  explicit ModuleScripts(RandomDraws random) : state_(clientOptionsFromEnvironment(), random) {}
  LuaOutcome run(const scenario::LuaInfo& info, std::FILE* out) override {
    return DoLua(state_.L(), info, out);
  }

 private:
  ScriptState state_;
};

}  // namespace
}  // namespace kestrun::script

extern "C" kestrun::script::MakeScripts kestrun_scripts_v1;

extern "C" [[gnu::visibility("default")]] kestrun::script::Scripts* kestrun_scripts_v1(
    kestrun::script::RandomDraws random) {
  return new kestrun::script::ModuleScripts(random);
}
