// The scripts drawing from this program's own random source.
// Kept apart from the state so that the scripts' module, which is handed the program's draws
// instead, holds no copy of the source.
#include "base/random.h"
#include "script/script.h"

namespace kestrun::script {

std::unique_ptr<ScriptState> createScriptState(ClientOptions options) {
  return createScriptState(std::move(options), RandomDraws{&randBelow, &seedRandom});
}

}  // namespace kestrun::script
